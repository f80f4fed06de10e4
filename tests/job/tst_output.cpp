/*
 * Covers the end of a job: naming the mosaic's file, scoring the selection, saving, and reporting
 * to the host. The first tests call OutputFileName, Score and saveAndReport directly with a
 * FakeHost, which records the statuses and counts the reports. The later ones run whole jobs
 * through QuickJob, in this process or in child processes where two jobs must overlap or memory
 * must be limited. As the fake clock stands still, repeated jobs compete for the same dated name.
 */
#include "imaging/pictureformat.h"
#include "imaging/surface.h"
#include "job/output.h"
#include "job/selection.h"
#include "platform/joberror.h"
#include "support/childjob.h"
#include "support/fakehost.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"
#include "support/sanitizers.h"

#include <QDir>
#include <QImageReader>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

namespace {

/// The name the fake host's clock gives the mosaic.
const QString OutputName = QStringLiteral("200835749.bmp");

/// A quick job: a 20 x 10 main picture and two solid source pictures.
struct QuickJob : JobFixture
{
    // The second source has the very colour of the main picture. Tests that need another main
    // picture write over main.bmp afterwards.
    QuickJob()
    {
        writeImage(solidImage(20, 10, Qt::darkCyan), path(QStringLiteral("main.bmp")));
        writeSolidPicture(path(QStringLiteral("sources/red.bmp")), 10, 10, Qt::red);
        writeSolidPicture(path(QStringLiteral("sources/cyan.bmp")), 10, 10, Qt::darkCyan);
        useSmallTiles();
    }
};

} // namespace

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class TstOutput : public QObject
{
    Q_OBJECT

private slots:
    // Year, month, day, hour, minute and second are joined without leading zeros: 2008, 3, 5, 7,
    // 4, 9 gives 200835749. Different times can therefore share a name, as the last two rows show:
    // 1 then 11 and 11 then 1 both read 111.
    void fileNameHasNoPadding_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("expected");
        QTest::newRow("single digits")
            << QDateTime(QDate(2008, 3, 5), QTime(7, 4, 9)) << "200835749.bmp";
        QTest::newRow("midnight") << QDateTime(QDate(2026, 12, 22), QTime(0, 0, 0))
                                  << "20261222000.bmp";
        QTest::newRow("11 January")
            << QDateTime(QDate(2026, 1, 11), QTime(13, 5, 7)) << "20261111357.bmp";
        QTest::newRow("1 November")
            << QDateTime(QDate(2026, 11, 1), QTime(13, 5, 7)) << "20261111357.bmp";
    }

    void fileNameHasNoPadding()
    {
        QFETCH(QDateTime, now);
        QFETCH(QString, expected);
        QCOMPARE(OutputFileName(now), expected);
    }

    // The score is 100 less the mean difference a cell, to one decimal. 300 / 10 = 30 gives 70,
    // and 12.66 gives 87.34, so 87.3. It is not cut off at 0: 255 / 2 = 127.5 gives -27.5.
    void score_data()
    {
        QTest::addColumn<double>("sum");
        QTest::addColumn<qint32>("cells");
        QTest::addColumn<double>("expected");
        QTest::newRow("perfect") << 0.0 << 7 << 100.0;
        QTest::newRow("300 over 10") << 300.0 << 10 << 70.0;
        QTest::newRow("255 over 2") << 255.0 << 2 << -27.5;
        QTest::newRow("one decimal") << 12.66 << 1 << 87.3;
    }

    void score()
    {
        QFETCH(double, sum);
        QFETCH(qint32, cells);
        QFETCH(double, expected);
        QCOMPARE(Score(sum, cells), expected);
    }

    void savesAndReports_data()
    {
        QTest::addColumn<QString>("folder"); // relative to the temporary folder
        QTest::addColumn<QString>("written");
        QTest::newRow("folder with slash") << "out/"
                                           << "out/200835749.bmp";
        // The folder and the file name are joined as they are, with no separator added. Without
        // its slash "out" becomes the start of the file's name, and the file lands beside the
        // folder.
        QTest::newRow("folder without slash") << "out"
                                              << "out200835749.bmp";
    }

    void savesAndReports()
    {
        QFETCH(QString, folder);
        QFETCH(QString, written);
        const QLocale saved;
        // The score in the status follows the default locale; a German one would show -27,5%.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("out")));
        Surface output;
        output.setSize(6, 4);
        SelectionResult selection;
        selection.DifferenceSum = 255;
        selection.DecidedCells = 2;
        FakeHost host;
        const QString outputFolder = dir.path() + u'/' + folder;
        QCOMPARE(saveAndReport(host, JobOptions(), outputFolder, output, selection),
                 dir.filePath(written));
        QCOMPARE(QImage(dir.filePath(written)).size(), QSize(6, 4));
        QCOMPARE(host.statuses,
                 (QStringList{"Saving output...",
                              "Done!\r\nScore: -27.5%\r\nOutput file: " + dir.filePath(written)}));
        // saveAndReport itself does not pump the host, and it reports once, after the save.
        QCOMPARE(host.pumps, 0);
        QCOMPARE(host.reports, 1);
        QLocale::setDefault(saved);
    }

    void noCellIsReportedWithoutDividingByZero()
    {
        QTemporaryDir dir;
        Surface output;
        output.setSize(3, 3);
        FakeHost host;
        // A default SelectionResult has no decided cell to divide the sum by, so the status says
        // so in words in place of a percentage.
        saveAndReport(host, JobOptions(), dir.path() + u'/', output, SelectionResult{});
        QVERIFY(host.statuses.last().startsWith(
            QStringLiteral("Done!\r\nScore: none, no cell was covered\r\nOutput file: ")));
    }

    void aFailedSaveReportsNothing()
    {
        Surface output;
        output.setSize(3, 3);
        FakeHost host;
        try {
            saveAndReport(host, JobOptions(), QStringLiteral("/nonexistent-folder-of-mosark/"),
                          output, SelectionResult{});
            QFAIL("the save succeeded");
        } catch (const JobError &error) {
            QCOMPARE(error.code(), ErrorCode::PathFileAccess);
        }
        // The status is shown before the save is tried, so it is there even though the error left
        // saveAndReport before "Done!" and the report.
        QCOMPARE(host.statuses, QStringList{"Saving output..."});
        QCOMPARE(host.reports, 0);
    }

    /// The second job with the same date and time keeps the first one's mosaic and names the
    /// file it wrote.
    void aTakenDatedNameGetsTheNextFreeOne()
    {
        QuickJob job;
        QVERIFY(job.run());
        // Read before the second job runs, so that the comparison at the end shows an overwritten
        // file.
        const QByteArray first = contentOf(job.path("out/" + OutputName));
        const JobResult second = job.run();
        QVERIFY(second);
        const QString secondPath = job.path(QStringLiteral("out/200835749-2.bmp"));
        QCOMPARE(second.outcome().outputPath, secondPath);
        QVERIFY(job.host.statuses.last().endsWith("Output file: " + secondPath));
        // The numbered name comes first because "-" sorts before ".".
        QCOMPARE(job.outputFiles(), (QStringList{"200835749-2.bmp", OutputName}));
        QCOMPARE(contentOf(job.path("out/" + OutputName)), first);
    }

    /// Two processes run the same job at the same time of the fake clock: both mosaics stay.
    void twoJobsSavingAtOnceKeepTwoFiles()
    {
        QuickJob job;
        const ChildJob request{job.request};
        ChildRun runs[2];
        // Each side writes its own element of runs, so no lock is needed. The array is read only
        // after join, which also comes before the checks: a failed check returns, and destroying a
        // thread not yet joined would end the process.
        std::thread other([&] { runs[1] = runJobsInChild({request}, {}); });
        runs[0] = runJobsInChild({request}, {});
        other.join();
        QStringList reported;
        for (const ChildRun &run : runs) {
            QVERIFY2(run.endedNormally, qPrintable(run.errorOutput));
            QVERIFY(run.jobs.front().succeeded);
            reported << run.jobs.front().statuses.last().section(QStringLiteral("Output file: "),
                                                                 1);
        }
        // Either process may get the plain name first, so the order of the two paths is not fixed.
        reported.sort();
        QCOMPARE(reported, (QStringList{job.path(QStringLiteral("out/200835749-2.bmp")),
                                        job.path("out/" + OutputName)}));
        for (const QString &path : reported)
            QCOMPARE(QImage(path).size(), QSize(20, 10));
    }

    void theOutputFilesSuffixPicksTheFormat()
    {
        QuickJob job;
        job.request.options.outputFile = job.path(QStringLiteral("mosaic.png"));
        QVERIFY(job.run());
        QCOMPARE(QImageReader(*job.request.options.outputFile).format(), "png");
        // With outputFile set, nothing is written to the output folder.
        QVERIFY(job.outputFiles().isEmpty());
    }

    void anOutputTheFileCannotHoldIsRefusedBeforeTheExamination_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("error");
        // The main picture is 1000 x 1 here, so a factor of 65.6 gives 65600 pixels by 65.6,
        // rounded to 66. Only the width breaks the limit.
        QTest::newRow("JPEG wider than 65500")
            << "mosaic.jpg"
            << "65.6"
            << "The output picture of 65600 x 66 pixels is too large for a JPEG file, which holds "
               "at most 65500 pixels a side. Decrease the output size factor.";
        QTest::newRow("unknown suffix")
            << "mosaic.gif"
            << "1"
            << "Cannot write %1: its suffix names no picture format written here (%2).";
    }

    void anOutputTheFileCannotHoldIsRefusedBeforeTheExamination()
    {
        QFETCH(QString, file);
        QFETCH(QString, size);
        QFETCH(QString, error);
        QuickJob job;
        writeImage(solidImage(1000, 1, Qt::darkCyan), job.path(QStringLiteral("main.bmp")));
        job.set(JobField::OutputSizeFactor, size);
        job.request.options.outputFile = job.path(file);
        // The path is known only at run time, so this row's text has markers for it and for the
        // list of suffixes. Both are filled in one call; in two, a "%2" within the path would be
        // taken for a marker.
        if (error.contains(QStringLiteral("%1")))
            error = error.arg(job.path(file), writableSuffixes().join(QStringLiteral(", ")));
        QVERIFY(!job.run());
        QCOMPARE(job.host.statuses.last(), "Error: " + error);
        // No status about the examination shows that the refusal came before that work began.
        QVERIFY(job.host.statuses.filter(QStringLiteral("Examining")).isEmpty());
        QVERIFY(job.host.messages.front().text == error);
        QVERIFY(!QFileInfo::exists(job.path(file)));
    }

    /// A 30000 x 30000 mosaic, 3.6 GB in memory, is too large for its BMP file: refused with
    /// that reason in a job that has far less memory, since nothing of its size is allocated
    /// first.
    void anOutputTheFileCannotHoldTakesNoMemoryFirst()
    {
        if (UnderAddressSanitizer)
            QSKIP("AddressSanitizer cannot run under an address-space limit");
        QuickJob job;
        writeImage(solidImage(300, 300, Qt::darkCyan), job.path(QStringLiteral("main.bmp")));
        job.set(JobField::OutputSizeFactor, QStringLiteral("100"));
        ChildRestrictions restrictions;
        // 256 MiB, less than a tenth of what the mosaic would take. If its memory were asked for
        // first, that would fail and the job would end with another error than the one expected
        // below.
        restrictions.extraAddressSpace = qint64(256) << 20;
        const ChildRun run = runJobsInChild({{job.request}}, restrictions);
        QVERIFY2(run.endedNormally, qPrintable(run.errorOutput));
        // Without the limit the right message would prove nothing about the order of check and
        // allocation.
        QVERIFY2(!run.restrictionsRefused, "the address space cannot be limited here");
        QCOMPARE(run.jobs.size(), std::size_t(1));
        QCOMPARE(run.jobs[0].statuses.last(),
                 QStringLiteral("Error: The output picture of 30000 x 30000 pixels is too large "
                                "for a BMP file, which holds at most 2 GiB. Decrease the output "
                                "size factor."));
    }
};

QTEST_GUILESS_MAIN_WITH_CHILD_JOBS(TstOutput)
#include "tst_output.moc"
