#include "job/mosaicjob.h"
#include "support/childjob.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"
#include "support/sanitizers.h"

#include <QTest>

namespace {

/// What each job may take beyond what the child holds when its jobs begin.
constexpr qint64 AddressSpace = qint64(300) << 20;

} // namespace

class TstResourceLimits : public QObject
{
    Q_OBJECT

private slots:
    void tooLargeForMemoryEndsTheJobOnly_data()
    {
        QTest::addColumn<QSize>("mainSize");
        QTest::addColumn<QString>("outputSizeFactor");
        QTest::addColumn<QString>("tileSize");
        QTest::addColumn<QString>("subgridFactor");
        QTest::addColumn<QString>("expectedBox");

        // 192 MB for the picture as loaded, as much again for its output.
        QTest::newRow("an 8000 x 6000 photo") << QSize(8000, 6000) << "1" << "50" << "5"
                                              << SurfaceTooLargeMessage;
        QTest::newRow("a 12000 x 9000 output") << QSize(1200, 900) << "10" << "50" << "5"
                                               << SurfaceTooLargeMessage;
        QTest::newRow("a 40000 x 30000 output") << QSize(400, 300) << "100" << "50" << "5"
                                                << SurfaceTooLargeMessage;
        // 4096² sub-grid cells of three channels of doubles for each picture: 400 MB for one.
        QTest::newRow("a signature table") << QSize(400, 300) << "1" << "4096" << "4096"
                                           << "Out of memory";
    }

    /// The failed job shows its error, the process lives on, and the next job on the same
    /// workspace makes its mosaic.
    void tooLargeForMemoryEndsTheJobOnly()
    {
        if (UnderAddressSanitizer)
            QSKIP("AddressSanitizer cannot run under an address-space limit");
        QFETCH(QSize, mainSize);
        QFETCH(QString, outputSizeFactor);
        QFETCH(QString, tileSize);
        QFETCH(QString, subgridFactor);
        QFETCH(QString, expectedBox);

        JobFixture job;
        writeImage(solidImage(mainSize.width(), mainSize.height(), Qt::darkCyan),
                   job.path(QStringLiteral("main.jpg")));
        writeImage(solidImage(40, 30, Qt::darkCyan), job.path(QStringLiteral("small.bmp")));
        writeSolidPicture(job.path(QStringLiteral("sources/red.bmp")), 10, 10, Qt::red);
        writeSolidPicture(job.path(QStringLiteral("sources/cyan.jpg")), 10, 10, Qt::darkCyan);

        job.set(Control::Text1, job.path(QStringLiteral("main.jpg")));
        job.set(Control::Text5, outputSizeFactor);
        job.set(Control::Text3, tileSize);
        job.set(Control::Text4, tileSize);
        job.set(Control::Text9, subgridFactor);
        const ChildJob tooLarge{job.host.texts, job.host.values};
        job.set(Control::Text1, job.path(QStringLiteral("small.bmp")));
        job.set(Control::Text5, QStringLiteral("1"));
        job.set(Control::Text3, QStringLiteral("10"));
        job.set(Control::Text4, QStringLiteral("10"));
        job.set(Control::Text9, QStringLiteral("1"));
        const ChildJob small{job.host.texts, job.host.values};

        ChildRestrictions restrictions;
        restrictions.extraAddressSpace = AddressSpace;
        const ChildRun run = runJobsInChild({tooLarge, small}, restrictions);
        QVERIFY2(run.endedNormally, qPrintable(run.errorOutput));
        QVERIFY2(!run.restrictionsRefused, "the address space cannot be limited here");
        QCOMPARE(run.jobs.size(), std::size_t(2));

        const ChildJobReport &failed = run.jobs[0];
        QVERIFY(!failed.succeeded);
        QVERIFY2(!failed.messages.isEmpty() && failed.messages.last().startsWith(expectedBox),
                 qPrintable(failed.messages.join(u'|')));
        QVERIFY2(failed.statuses.last().startsWith(QStringLiteral("Error: ")),
                 qPrintable(failed.statuses.last()));
        QVERIFY2(run.jobs[1].succeeded, qPrintable(run.jobs[1].statuses.last()));
        QCOMPARE(job.outputFiles().size(), 1);
    }

    /// Loading ahead and examining in parallel are only faster ways: a system that has no thread
    /// to spare gets the same mosaic, made on the job's own thread.
    void aJobWithoutSpareThreadsEndsWithItsMosaic()
    {
        JobFixture job;
        writeImage(solidImage(40, 30, Qt::darkCyan), job.path(QStringLiteral("main.bmp")));
        writeSolidPicture(job.path(QStringLiteral("sources/red.bmp")), 10, 10, Qt::red);
        writeSolidPicture(job.path(QStringLiteral("sources/cyan.jpg")), 10, 10, Qt::darkCyan);
        job.useSmallTiles();
        openToOrdinaryUser(job.dir.path());
        letOrdinaryUserWrite(job.path(QStringLiteral("out")));

        ChildRestrictions restrictions;
        restrictions.noSpareThreads = true;
        const ChildRun run = runJobsInChild({{job.host.texts, job.host.values}}, restrictions);
        if (run.restrictionsRefused)
            QSKIP("no ordinary user to run the job as here");
        QVERIFY2(run.endedNormally, qPrintable(run.errorOutput));
        QCOMPARE(run.jobs.size(), std::size_t(1));
        QVERIFY2(run.jobs[0].succeeded, qPrintable(run.jobs[0].statuses.last()));
        QCOMPARE(job.outputFiles().size(), 1);
    }
};

QTEST_GUILESS_MAIN_WITH_CHILD_JOBS(TstResourceLimits)
#include "tst_resourcelimits.moc"
