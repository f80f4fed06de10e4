#include "job/output.h"
#include "job/selection.h"
#include "platform/joberror.h"
#include "platform/surface.h"
#include "support/fakehost.h"

#include <QDir>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

class TstOutput : public QObject
{
    Q_OBJECT

private slots:
    void fileNameHasNoPadding_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("expected");
        QTest::newRow("single digits") << QDateTime(QDate(2008, 3, 5), QTime(7, 4, 9)) << "200835749.bmp";
        QTest::newRow("midnight") << QDateTime(QDate(2026, 12, 22), QTime(0, 0, 0)) << "20261222000.bmp";
        QTest::newRow("11 January") << QDateTime(QDate(2026, 1, 11), QTime(13, 5, 7)) << "20261111357.bmp";
        QTest::newRow("1 November") << QDateTime(QDate(2026, 11, 1), QTime(13, 5, 7)) << "20261111357.bmp";
    }

    void fileNameHasNoPadding()
    {
        QFETCH(QDateTime, now);
        QFETCH(QString, expected);
        QCOMPARE(OutputFileName(now), expected);
    }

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
        QTest::newRow("folder with slash") << "out/" << "out/200835749.bmp";
        QTest::newRow("folder without slash") << "out" << "out200835749.bmp";
    }

    void savesAndReports()
    {
        QFETCH(QString, folder);
        QFETCH(QString, written);
        const QLocale saved;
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
        QCOMPARE(saveAndReport(host, outputFolder, output, selection), dir.filePath(written));
        QCOMPARE(QImage(dir.filePath(written)).size(), QSize(6, 4));
        QCOMPARE(host.statuses,
                 (QStringList{"Saving output...",
                              "Done!\r\nScore: -27.5%\r\nOutput file: " + dir.filePath(written)}));
        QCOMPARE(host.pumps, 0);
        QCOMPARE(host.beeps, 1);
        QLocale::setDefault(saved);
    }

    void noCellIsReportedWithoutDividingByZero()
    {
        QTemporaryDir dir;
        Surface output;
        output.setSize(3, 3);
        FakeHost host;
        saveAndReport(host, dir.path() + u'/', output, SelectionResult{});
        QVERIFY(host.statuses.last().startsWith(
            QStringLiteral("Done!\r\nScore: none, no cell was covered\r\nOutput file: ")));
    }

    void aFailedSaveReportsNothing()
    {
        Surface output;
        output.setSize(3, 3);
        FakeHost host;
        try {
            saveAndReport(host, QStringLiteral("/nonexistent-folder-of-mosark/"), output,
                          SelectionResult{});
            QFAIL("the save succeeded");
        } catch (const JobError &error) {
            QCOMPARE(error.code(), ErrorCode::PathFileAccess);
        }
        QCOMPARE(host.statuses, QStringList{"Saving output..."});
        QCOMPARE(host.beeps, 0);
    }
};

QTEST_GUILESS_MAIN(TstOutput)
#include "tst_output.moc"
