#include "job/mosaicjob.h"
#include "platform/joberror.h"
#include "platform/parallel.h"
#include "support/fakehost.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"

#include <QDir>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QStringList LockEvents = {
    "disable Command1", "disable DefaultMenu", "disable Text1",   "disable Text2",
    "disable Text3",    "disable Text4",       "disable Text5",   "disable Text7",
    "disable Text8",    "disable Text9",       "disable Check1",  "disable Check2",
    "disable Check3",   "disable HScroll1",    "disable Option1", "disable Option2",
    "disable Option3",  "value Option1=0",     "value Option2=1", "value Option3=0",
    "reaction Check1",  "disable Text6",
};

const QStringList UnlockEvents = {
    "enable Command1", "enable DefaultMenu", "enable Text1",    "enable Text2",
    "enable Text3",    "enable Text4",       "enable Text5",    "enable Text6",
    "enable Text7",    "enable Text8",       "enable Text9",    "enable Check1",
    "enable Check2",   "enable Check3",      "enable Option1",  "enable Option2",
    "enable Option3",  "value Option1=0",    "value Option2=1", "value Option3=0",
    "reaction Check1", "reaction HScroll1",  "reaction Check2",
};

/// The slider comes back through the Check2 reaction, which the fake host does not run.
const QSet<int> OnlyTheSlider = {int(Control::HScroll1)};

/// A job's fixture: a main picture whose left 10 × 10 half is red and right half blue, and
/// solid 10 × 10 source pictures, so that every stretch is the identity.
struct JobCase : JobFixture
{
    JobCase()
    {
        QImage main = solidImage(20, 10, QColor(255, 0, 0));
        for (int y = 0; y < 10; ++y)
            for (int x = 10; x < 20; ++x)
                main.setPixel(x, y, qRgb(0, 0, 255));
        writeImage(main, path(QStringLiteral("main.bmp")));
        writeSolidPicture(path(QStringLiteral("sources/a-blue.bmp")), 10, 10, QColor(0, 0, 255));
        writeSolidPicture(path(QStringLiteral("sources/b-red.bmp")), 10, 10, QColor(255, 0, 0));
        writeSolidPicture(path(QStringLiteral("sources/c-grey.bmp")), 10, 10,
                          QColor(128, 128, 128));
        set(Control::Text3, QStringLiteral("10"));
        set(Control::Text4, QStringLiteral("10"));
        set(Control::Text5, QStringLiteral("1"));
        host.values[int(Control::Check1)] = 0; // the typed cheat factor, 0
        host.values[int(Control::Check2)] = 1;
    }
};

} // namespace

class TstMosaicJob : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void locksAndUnlocksInOrder()
    {
        FakeHost host;
        host.texts[int(Control::Text3)] = QStringLiteral("x");
        JobWorkspace workspace;
        QVERIFY(!runMosaicJob(host, workspace));
        QCOMPARE(host.events, LockEvents + UnlockEvents);
        QCOMPARE(host.disabled, OnlyTheSlider);
    }

    void optionsComeBackAfterAFailure()
    {
        FakeHost host;
        host.values[int(Control::Option2)] = 0;
        host.values[int(Control::Option3)] = 1;
        host.texts[int(Control::Text5)] = QStringLiteral("0");
        JobWorkspace workspace;
        runMosaicJob(host, workspace);
        QCOMPARE(host.events.mid(host.events.size() - 6),
                 (QStringList{"value Option1=0", "value Option2=0", "value Option3=1",
                              "reaction Check1", "reaction HScroll1", "reaction Check2"}));
    }

    void failuresAreShown_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("boxText"); // "*" stands for the error's description
        QTest::addColumn<QString>("statusStart");
        QTest::addColumn<JobPhase>("reached");
        QTest::newRow("refused field")
            << "text3"
            << "Incorrect horizontal pixels of source pictures."
            << "Error: Incorrect horizontal pixels of source pictures." << JobPhase::Initializing;
        QTest::newRow("surface too large")
            << "size" << QString(SurfaceTooLargeMessage) << "Error: Cannot create a picture surface"
            << JobPhase::LoadingMainPicture;
        QTest::newRow("main picture not a picture") << "main"
                                                    << "*"
                                                    << "Error: " << JobPhase::LoadingMainPicture;
        QTest::newRow("no source pictures")
            << "sources"
            << "Cannot find any source pictures!"
            << "Error: Cannot find any source pictures!" << JobPhase::Scanning;
    }

    void failuresAreShown()
    {
        QFETCH(QString, failure);
        QFETCH(QString, boxText);
        QFETCH(QString, statusStart);
        QFETCH(JobPhase, reached);
        JobCase c;
        if (failure == u"text3")
            c.set(Control::Text3, QStringLiteral("0"));
        else if (failure == u"size")
            c.set(Control::Text5, QStringLiteral("100000"));
        else if (failure == u"main")
            writeTextFile(c.host.text(Control::Text1), "not a picture");
        else
            c.set(Control::Text2, c.path(QStringLiteral("nothing-here/")));

        const JobResult result = c.run();
        QVERIFY(!result);
        QCOMPARE(c.host.phases.back(), reached);
        QCOMPARE(c.host.messages.size(), std::size_t(1));
        const ShownMessage &box = c.host.messages.front();
        QCOMPARE(box.title, QStringLiteral("Error"));
        QCOMPARE(box.icon, MessageIcon::Critical);
        QCOMPARE(box.buttons, MessageButtons::Ok);
        const QString status = c.host.statuses.last();
        QVERIFY2(status.startsWith(statusStart), qPrintable(status));
        QCOMPARE(box.text, boxText == u"*" ? status.mid(7) : boxText);
        QCOMPARE("Error: " + result.error().description(), status);
        QVERIFY(c.outputFiles().isEmpty());
        QCOMPARE(c.host.disabled, OnlyTheSlider);
    }

    void reseedsEveryJob()
    {
        FakeHost host;
        host.texts[int(Control::Text3)] = QStringLiteral("x"); // every job fails at once
        JobWorkspace workspace;
        RandomSource expected;
        for (int job = 0; job < 2; ++job) {
            const float r = expected.nextFloat();
            expected.reseed(r * host.fakeClock.seconds);
            expected.next(); // the draw for the rare message at the finish
            runMosaicJob(host, workspace);
            RandomSource after = host.random();
            QCOMPARE(after.next(), RandomSource(expected).next());
        }
        host.jobOptions.fixedSeed = 42.0f;
        runMosaicJob(host, workspace);
        RandomSource seeded;
        seeded.reseed(42.0f);
        seeded.next();
        QCOMPARE(host.random().next(), seeded.next());
    }

    void wholeJobDrawsTheMosaic()
    {
        JobCase c;
        const JobResult result = c.run();
        QVERIFY(result);
        const QString path = c.path(QStringLiteral("out/200835749.bmp"));
        QCOMPARE(result.outcome().outputPath, path);
        QCOMPARE(result.outcome().placement.pictures, (std::vector<qint32>{2, 1}));
        const QImage saved(path);
        QCOMPARE(saved.size(), QSize(20, 10));
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x)
                QCOMPARE(saved.pixel(x, y), x < 10 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));

        const QString sources = c.path(QStringLiteral("sources/"));
        const QStringList expected = {
            "Initializing...",
            "Found: 0\r\nScanning: " + sources,
            "Found 3 pictures.",
            "Examining source pictures... 33%\r\n" + sources + "a-blue.bmp",
            "Examining source pictures... 67%\r\n" + sources + "b-red.bmp",
            "Examining source pictures... 100%\r\n" + sources + "c-grey.bmp",
            "Examining every part of the main picture... 0%",
            "Examining every part of the main picture... 50%",
            "Deciding where the source pictures will be put... 0%",
            "Deciding where the source pictures will be put... 100%",
            "Drawing the output picture... 0%",
            "Drawing the output picture... 50%",
            "Saving output...",
            "Done!\r\nScore: 100%\r\nOutput file: " + path,
        };
        QCOMPARE(c.host.statuses, expected);
        QCOMPARE(c.host.phases,
                 (std::vector<JobPhase>{JobPhase::Initializing, JobPhase::LoadingMainPicture,
                                        JobPhase::Scanning, JobPhase::PlanningTiles,
                                        JobPhase::ExaminingSources, JobPhase::ExaminingCells,
                                        JobPhase::Deciding, JobPhase::Drawing, JobPhase::Saving}));
        QCOMPARE(c.host.messages.size(), std::size_t(1)); // the dimensions question
        QCOMPARE(c.host.beeps, 1);
    }

    void threadsDoNotChangeTheMosaic_data()
    {
        QTest::addColumn<bool>("newOptions");
        QTest::newRow("as the window runs it") << false;
        QTest::newRow("CIELAB, both repetition rules, mirrors, edges filled") << true;
    }

    void threadsDoNotChangeTheMosaic()
    {
        QFETCH(bool, newOptions);
        // Pictures of many sizes, so that tiles are stretched and JPEGs decoded at reduced
        // scales, the random rule with a fixed seed, and a JPEG main picture decoded at half
        // its size into an output large enough for its rows to be stretched on many threads.
        QTemporaryDir dir;
        QImage main(1200, 900, QImage::Format_RGB32);
        for (int y = 0; y < main.height(); ++y)
            for (int x = 0; x < main.width(); ++x)
                main.setPixel(x, y, qRgb(x % 256, (y * 3) % 256, (x * y) % 256));
        writeImage(main, dir.filePath(QStringLiteral("main.jpg")));
        for (int k = 0; k < 24; ++k) {
            QImage picture(13 + 29 * k, 11 + 17 * k, QImage::Format_RGB32);
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x)
                    picture.setPixel(x, y,
                                     qRgb((x * 7 + k * 40) % 256, (y * 5 + k * 90) % 256,
                                          (x + y + k * 20) % 256));
            writeImage(
                picture,
                dir.filePath(QStringLiteral("sources/%1.%2").arg(k).arg(k % 3 ? "jpg" : "bmp")));
        }
        QDir(dir.path()).mkdir(QStringLiteral("out"));

        const auto run = [&](int threads, const QString &output) {
            setWorkerThreadCount(threads);
            FakeHost host;
            host.jobOptions.fixedSeed = 3.0f;
            if (newOptions) {
                host.jobOptions.metric = ColourMetric::Lab;
                host.jobOptions.repetition = {160, 2};
                host.jobOptions.mirroredTiles = true;
                host.jobOptions.fillEdges = true;
            }
            host.texts[int(Control::Text1)] = dir.filePath(QStringLiteral("main.jpg"));
            host.texts[int(Control::Text2)] = dir.filePath(QStringLiteral("sources/"));
            host.texts[int(Control::Text7)] = dir.filePath(output);
            host.texts[int(Control::Text3)] = QStringLiteral("10");
            host.texts[int(Control::Text4)] = QStringLiteral("8");
            host.texts[int(Control::Text9)] = QStringLiteral("2");
            host.texts[int(Control::Text5)] = QStringLiteral("0.5");
            JobWorkspace workspace;
            const JobResult result = runMosaicJob(host, workspace);
            setWorkerThreadCount(0);
            return std::make_pair(result, host.statuses);
        };
        const auto [single, singleStatuses] = run(1, QStringLiteral("out/one-"));
        const auto [many, manyStatuses] = run(8, QStringLiteral("out/many-"));
        QVERIFY(single && many);
        if (newOptions) {
            const Placement &placement = single.outcome().placement;
            QCOMPARE(placement.pictures.size(), std::size_t(60 * 57)); // a partial last row
            QVERIFY(std::any_of(placement.pictures.begin(), placement.pictures.end(),
                                [](qint32 candidate) { return candidate > 24; }));
        }
        QCOMPARE(many.outcome().placement.pictures, single.outcome().placement.pictures);
        QCOMPARE(many.outcome().placement.differences, single.outcome().placement.differences);
        QFile one(single.outcome().outputPath), other(many.outcome().outputPath);
        QVERIFY(one.open(QIODevice::ReadOnly) && other.open(QIODevice::ReadOnly));
        QVERIFY2(one.readAll() == other.readAll(), "the mosaics differ");
        QCOMPARE(manyStatuses.mid(0, manyStatuses.size() - 1),
                 singleStatuses.mid(0, singleStatuses.size() - 1));
    }

    void blendedJobScoresTheMeanDifference()
    {
        JobCase c;
        QFile::remove(c.path(QStringLiteral("sources/a-blue.bmp")));
        QFile::remove(c.path(QStringLiteral("sources/b-red.bmp")));
        c.set(Control::Text6, QStringLiteral("0.5"));
        QVERIFY(c.run());
        // Grey (128, 128, 128) against pure red differs by (127 + 128 + 128) / 3 = 127.67.
        QVERIFY(c.host.statuses.last().startsWith(QStringLiteral("Done!\r\nScore: -27.7%\r\n")));
        const QImage saved(c.path(QStringLiteral("out/200835749.bmp")));
        QCOMPARE(saved.pixel(0, 0), qRgb(192, 64, 64));
        QCOMPARE(saved.pixel(15, 5), qRgb(64, 64, 192));
    }
};

QTEST_GUILESS_MAIN(TstMosaicJob)
#include "tst_mosaicjob.moc"
