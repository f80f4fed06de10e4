/*
 * Runs whole mosaic jobs through runMosaicJob() with fake hosts and checks what comes out: the
 * saved picture, the placement, and the statuses, phases and messages the host recorded. Small
 * jobs with exact expected values start from JobCase, a ready request over solid pictures that a
 * test then alters field by field. The larger tests build their own picture trees and compare runs
 * with each other, over thread counts, search modes and the tile library, with one plain run as
 * the reference. Worker count, search mode and cache folder are settings of the process, so tests
 * that change them put them back.
 */
#include "job/mosaicjob.h"
#include "job/nearestcandidates.h"
#include "platform/joberror.h"
#include "platform/parallel.h"
#include "support/fakehost.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QLocale>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// Registers the enum with Qt's meta-type system, through which a column of a data table hands its
// values to QFETCH.
Q_DECLARE_METATYPE(ColourMetric)

namespace {

/// A job's fixture: a main picture whose left 10 × 10 half is red and right half blue, and
/// solid 10 × 10 source pictures, so that every stretch is the identity.
struct JobCase : JobFixture
{
    // Leaves a request that succeeds as it stands: factor 1 and 10 × 10 tiles cut the 20 × 10
    // picture into two cells, one red and one blue, each with a source picture of exactly its
    // colour. Tests change single fields or files after this and before run().
    JobCase()
    {
        QImage main = solidImage(20, 10, QColor(255, 0, 0));
        for (int y = 0; y < 10; ++y)
            for (int x = 10; x < 20; ++x)
                main.setPixel(x, y, qRgb(0, 0, 255));
        writeImage(main, path(QStringLiteral("main.bmp")));
        // The letters in front put the files in a known order, blue 1, red 2 and grey 3, which
        // wholeJobDrawsTheMosaic() relies on for its placement and its statuses.
        writeSolidPicture(path(QStringLiteral("sources/a-blue.bmp")), 10, 10, QColor(0, 0, 255));
        writeSolidPicture(path(QStringLiteral("sources/b-red.bmp")), 10, 10, QColor(255, 0, 0));
        writeSolidPicture(path(QStringLiteral("sources/c-grey.bmp")), 10, 10,
                          QColor(128, 128, 128));
        set(JobField::TileWidth, QStringLiteral("10"));
        set(JobField::TileHeight, QStringLiteral("10"));
        set(JobField::OutputSizeFactor, QStringLiteral("1"));
        request.autoCheat = false; // the typed cheat factor, 0
        request.deterministic = true;
    }
};

/// A host as mosark-batch is one: it pumps no events and knows its answers beforehand, so that
/// the job holds its output back while the main picture is stretched.
struct UnattendedHost : FakeHost
{
    bool pumpsEvents() const override { return false; }
    // Looks at the front answer without taking it off the queue, so asking beforehand does not use
    // up the answer. With No queued, a question gives No, while a box with only an OK button gives
    // Ok whatever is queued; with nothing queued, a question gives Yes.
    std::optional<MessageAnswer> presetAnswer(MessageButtons buttons) const override
    {
        // As showMessage() answers.
        if (buttons == MessageButtons::Ok)
            return MessageAnswer::Ok;
        return answers.empty() ? MessageAnswer::Yes : answers.front();
    }
};

} // namespace

// QTest runs the private slots as tests, initTestCase() once before the others. A slot whose name
// ends in _data fills the table for the slot of the same name, which then runs once for every row.
class TstMosaicJob : public QObject
{
    Q_OBJECT

private slots:
    // Statuses are compared as exact text, with numbers such as 67% and -27.7% in them, so the
    // default locale must not come from the machine the tests run on.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // Each row names one failure, which failuresAreShown() turns into a single change to a working
    // JobCase, and gives the last phase the host should have seen by then.
    void failuresAreShown_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("boxText"); // "*" stands for the error's description
        // Only a beginning is compared, so a row can leave out the part of the text that it does
        // not pin down, as the row for the main picture does with a bare "Error: ".
        QTest::addColumn<QString>("statusStart");
        QTest::addColumn<JobPhase>("reached");
        QTest::newRow("refused field")
            << "text3"
            << "Incorrect horizontal pixels of source pictures."
            << "Error: Incorrect horizontal pixels of source pictures." << JobPhase::Initializing;
        // Here the box and the status have different texts: the box shows SurfaceTooLargeMessage,
        // while the status carries the error's own description.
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

    // Checks that a failed job tells its error in three places that agree: one critical box, the
    // last status and the returned error. It must also leave no output file behind.
    void failuresAreShown()
    {
        QFETCH(QString, failure);
        QFETCH(QString, boxText);
        QFETCH(QString, statusStart);
        QFETCH(JobPhase, reached);
        JobCase c;
        // Exactly one thing is broken per row, so the error that is reported can only be that one.
        // The last branch serves the "sources" row and names a folder that was never created.
        if (failure == u"text3")
            c.set(JobField::TileWidth, QStringLiteral("0"));
        else if (failure == u"size")
            c.set(JobField::OutputSizeFactor, QStringLiteral("100000"));
        else if (failure == u"main")
            writeTextFile(c.request.text(JobField::MainPicture), "not a picture");
        else
            c.set(JobField::SourceFolder, c.path(QStringLiteral("nothing-here/")));

        const JobResult result = c.run();
        QVERIFY(!result);
        QCOMPARE(c.host.phases.back(), reached);
        // Must stay ahead of front() below: a failed QCOMPARE leaves the function, so an empty
        // list is never read.
        QCOMPARE(c.host.messages.size(), std::size_t(1));
        const ShownMessage &box = c.host.messages.front();
        QCOMPARE(box.title, QStringLiteral("Error"));
        QCOMPARE(box.icon, MessageIcon::Critical);
        QCOMPARE(box.buttons, MessageButtons::Ok);
        const QString status = c.host.statuses.last();
        QVERIFY2(status.startsWith(statusStart), qPrintable(status));
        // "Error: " is 7 characters long, so mid(7) is the description alone. For rows marked "*"
        // the box must show just that text.
        QCOMPARE(box.text, boxText == u"*" ? status.mid(7) : boxText);
        QCOMPARE("Error: " + result.error().description(), status);
        QVERIFY(c.outputFiles().isEmpty());
    }

    // The rows cover a job that succeeds and jobs that stop at different points. Two of them
    // combine a cut picture with a second failure, no source pictures or a declined layout, and
    // expect NotAPicture both times: the main picture's error has to win, however late its pixels
    // are found to be short.
    void heldOutputKeepsItsOrder_data()
    {
        QTest::addColumn<QString>("mainPicture");
        QTest::addColumn<QString>("sources");
        QTest::addColumn<bool>("declined");
        QTest::addColumn<qint32>("error"); // 0 for none
        QTest::newRow("a whole job") << "main.bmp"
                                     << "sources/" << false << 0;
        QTest::newRow("pixels cut short") << "cut.png"
                                          << "sources/" << false << ErrorCode::NotAPicture;
        QTest::newRow("pixels cut short, no source pictures")
            << "cut.png"
            << "nothing-here/" << false << ErrorCode::NotAPicture;
        QTest::newRow("no source pictures")
            << "main.bmp"
            << "nothing-here/" << false << ErrorCode::NoSourcePictures;
        QTest::newRow("layout declined") << "main.bmp"
                                         << "sources/" << true << ErrorCode::LayoutDeclined;
        QTest::newRow("pixels cut short, layout declined")
            << "cut.png"
            << "sources/" << true << ErrorCode::NotAPicture;
        QTest::newRow("every source picture corrupt")
            << "main.bmp"
            << "corrupt/" << false << ErrorCode::AllPicturesCorrupt;
    }

    /// The main picture is stretched while the job goes on, and what the job says meanwhile
    /// reaches a host that pumps events at once, or one that does not once the picture is
    /// there: both see the same, and a picture that fails in its pixels fails before the scan.
    void heldOutputKeepsItsOrder()
    {
        QFETCH(QString, mainPicture);
        QFETCH(QString, sources);
        QFETCH(bool, declined);
        QFETCH(qint32, error);
        JobCase c;
        QBuffer png;
        png.open(QIODevice::WriteOnly);
        // A PNG ends with a 12-byte IEND chunk. With the pixel data directly before it, dropping
        // 20 bytes also takes that chunk's 4-byte checksum and the last 4 bytes of compressed
        // pixels. The header with the picture's size stays whole, so the failure shows only once
        // the pixels are decoded.
        QVERIFY(solidImage(20, 10, Qt::red).save(&png, "PNG"));
        writeTextFile(c.path(QStringLiteral("cut.png")), png.data().left(png.data().size() - 20));
        writeTextFile(c.path(QStringLiteral("corrupt/a.bmp")), "not a picture");
        c.set(JobField::MainPicture, c.path(mainPicture));
        c.set(JobField::SourceFolder, c.path(sources));
        // The factor applies to each side, so 20 × 10 becomes 1200 × 600, which is 120 × 60 = 7200
        // cells of 10 × 10.
        c.set(JobField::OutputSizeFactor, QStringLiteral("60")); // a stretch that takes a while

        // Runs the same request against either host and checks the error code, with 0 for success.
        // A failed QCOMPARE in here returns from the lambda only: the row is marked as failed, but
        // the statements after the call still run.
        const auto run = [&](FakeHost &host) {
            // Each host has its own queue, so the refusal has to be queued again for each run.
            if (declined)
                host.answers.push_back(MessageAnswer::No);
            JobResult result = runMosaicJob(c.request, host, c.workspace);
            QCOMPARE(result ? 0 : result.error().code(), error);
        };
        UnattendedHost unattended;
        run(unattended);
        // The last status contains the output path. If the first run's file were still there, the
        // second run would save under another name and the status lists would differ for that
        // reason alone.
        for (const QString &name : c.outputFiles()) // so that the second takes the same name
            QVERIFY(QFile::remove(c.path(u"out/"_s + name)));
        run(c.host);
        QCOMPARE(unattended.statuses, c.host.statuses);
        QCOMPARE(unattended.phases, c.host.phases);
        // The sizes are compared first because the loop indexes both lists by the length of one.
        QCOMPARE(unattended.messages.size(), c.host.messages.size());
        for (std::size_t k = 0; k < c.host.messages.size(); ++k)
            QCOMPARE(unattended.messages[k].text, c.host.messages[k].text);
        if (error == ErrorCode::NotAPicture)
            QCOMPARE(c.host.phases.back(), JobPhase::LoadingMainPicture);
    }

    // Replays beside the job what it should do to its generator: draw a float, reseed with that
    // float times the clock, then draw once more at the finish. The workspace is kept between
    // jobs, so the second round starts from the state that the first one left, and a missing or
    // extra draw shows as a different next number.
    void reseedsEveryJob()
    {
        FakeHost host;
        JobRequest request;
        // A width that is no number stops the job before any picture is read, so the only draws
        // are those every job makes, failed ones included.
        request.text(JobField::TileWidth) = QStringLiteral("x"); // every job fails at once
        JobWorkspace workspace;
        RandomSource expected;
        for (int job = 0; job < 2; ++job) {
            const float r = expected.nextFloat();
            expected.reseed(r * host.fakeClock.seconds);
            expected.next(); // the draw for the rare message at the finish
            runMosaicJob(request, host, workspace);
            // The comparison draws from copies on both sides. Drawing from workspace.random itself
            // would move it on by one, and the next round would start from the wrong state.
            RandomSource after = workspace.random;
            QCOMPARE(after.next(), RandomSource(expected).next());
        }
        // With a fixed seed the result must not depend on earlier jobs: a new generator reseeded
        // with 42 has to match the workspace's, which has been through two jobs already.
        request.options.fixedSeed = 42.0f;
        runMosaicJob(request, host, workspace);
        RandomSource seeded;
        seeded.reseed(42.0f);
        seeded.next();
        QCOMPARE(workspace.random.next(), seeded.next());
    }

    void wholeJobDrawsTheMosaic()
    {
        JobCase c;
        const JobResult result = c.run();
        QVERIFY(result);
        const QString path = c.path(QStringLiteral("out/200835749.bmp"));
        QCOMPARE(result.outcome().outputPath, path);
        // Pictures are numbered from 1 in the order they were found, and cells run from left to
        // right: the red left cell takes b-red, number 2, and the blue right cell takes a-blue,
        // number 1.
        QCOMPARE(result.outcome().placement.pictures, (std::vector<qint32>{2, 1}));
        const QImage saved(path);
        QCOMPARE(saved.size(), QSize(20, 10));
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x)
                QCOMPARE(saved.pixel(x, y), x < 10 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));

        const QString sources = c.path(QStringLiteral("sources/"));
        // The list is compared as a whole, so order, wording and rounding all count. Source
        // pictures are reported as 1, 2 and 3 of 3, hence 33%, 67% and 100%, while the two cells
        // give 0% and 50%.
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
        // LoadingMainPicture and PlanningTiles appear here but have no status of their own in the
        // list above, so only this check covers their place in the order.
        QCOMPARE(c.host.phases,
                 (std::vector<JobPhase>{JobPhase::Initializing, JobPhase::LoadingMainPicture,
                                        JobPhase::Scanning, JobPhase::PlanningTiles,
                                        JobPhase::ExaminingSources, JobPhase::ExaminingCells,
                                        JobPhase::Deciding, JobPhase::Drawing, JobPhase::Saving}));
        QCOMPARE(c.host.messages.size(), std::size_t(1)); // the dimensions question
        QCOMPARE(c.host.reports, 1);
    }

    // Each row is one set of options under which the thread count, the candidate search and, where
    // it is on, the tile library must leave the mosaic unchanged.
    void threadsDoNotChangeTheMosaic_data()
    {
        QTest::addColumn<bool>("newOptions");
        QTest::addColumn<bool>("library");
        QTest::addColumn<QString>("sizeFactor");
        QTest::addColumn<bool>("bestAlone"); // deterministic, mirrors and a corrupt picture
        QTest::addColumn<ColourMetric>("metric");
        // The tile grows with the factor: 2 gives tiles of 10 × 8 and 4 gives tiles of 20 × 16, so
        // a sub-grid cell is 5 × 4 pixels in every row.
        QTest::addColumn<int>("subgrid"); // of tiles of 5 × 4 sub-grid cells
        constexpr ColourMetric Rgb = ColourMetric::Rgb;
        QTest::newRow("as the window runs it") << false << true << u"0.5"_s << false << Rgb << 2;
        QTest::newRow("as the window runs it, no tile library")
            << false << false << u"0.5"_s << false << Rgb << 2;
        QTest::newRow("CIELAB, both repetition rules, mirrors, edges filled")
            << true << true << u"0.5"_s << false << ColourMetric::Lab << 2;
        QTest::newRow("CIELAB, both repetition rules, mirrors, edges filled, no tile library")
            << true << false << u"0.5"_s << false << ColourMetric::Lab << 2;
        // Every pixel of the main picture repeated over a square of the output.
        QTest::newRow("the main picture enlarged by a whole factor")
            << false << true << u"2"_s << false << Rgb << 2;
        QTest::newRow("the main picture enlarged by a whole factor, no tile library")
            << false << false << u"2"_s << false << Rgb << 2;
        QTest::newRow("the best picture, mirrors, a corrupt picture")
            << false << true << u"0.5"_s << true << Rgb << 2;
        QTest::newRow("the best picture, mirrors, a corrupt picture, no tile library")
            << false << false << u"0.5"_s << true << Rgb << 2;
        QTest::newRow("YIQ") << false << true << u"0.5"_s << false << ColourMetric::Yiq << 2;
        QTest::newRow("YIQ, the best picture, mirrors, a corrupt picture, no tile library")
            << false << false << u"0.5"_s << true << ColourMetric::Yiq << 2;
        // Sub-grid cells finer than the blocks of the candidate search.
        QTest::newRow("sub-grid 4") << false << true << u"0.5"_s << false << Rgb << 4;
        QTest::newRow("YIQ, sub-grid 4, the best picture, mirrors, a corrupt picture")
            << false << false << u"0.5"_s << true << ColourMetric::Yiq << 4;
    }

    // The first run, on one thread, is the reference. Later runs with 2 and 8 threads, and one
    // with the candidate search off, must give the same placement, differences, file bytes and
    // statuses.
    void threadsDoNotChangeTheMosaic()
    {
        QFETCH(bool, newOptions);
        QFETCH(bool, library);
        QFETCH(QString, sizeFactor);
        QFETCH(bool, bestAlone);
        QFETCH(ColourMetric, metric);
        QFETCH(int, subgrid);
        // Pictures of many sizes and formats, so that tiles are stretched, JPEGs decoded at
        // reduced scales and files read in one go or in parts, the random rule with a fixed
        // seed, and a JPEG main picture decoded at half its size into an output large enough
        // for its rows to be stretched on many threads. The cells come in batches whose size
        // follows the thread count.
        QTemporaryDir dir;
        QImage main(1200, 900, QImage::Format_RGB32);
        for (int y = 0; y < main.height(); ++y)
            for (int x = 0; x < main.width(); ++x)
                main.setPixel(x, y, qRgb(x % 256, (y * 3) % 256, (x * y) % 256));
        writeImage(main, dir.filePath(QStringLiteral("main.jpg")));
        // Sizes go from 13 × 11 up to 680 × 402, and since 24 is three times the 8 suffixes, every
        // format occurs at three different sizes.
        for (int k = 0; k < 24; ++k) {
            QImage picture(13 + 29 * k, 11 + 17 * k, QImage::Format_RGB32);
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x)
                    picture.setPixel(x, y,
                                     qRgb((x * 7 + k * 40) % 256, (y * 5 + k * 90) % 256,
                                          (x + y + k * 20) % 256));
            const QString path = dir.filePath(QStringLiteral("sources/%1.").arg(k));
            const char *const suffixes[] = {"bmp",  "jpg", "png", "jpg",
                                            "webp", "tif", "gif", "heic"};
            const char *suffix = suffixes[k % std::size(suffixes)];
            if (qstrcmp(suffix, "heic") == 0)
                writeTextFile(path + QLatin1StringView(suffix), heifBytes(picture, false));
            else if (qstrcmp(suffix, "gif") == 0) // of four colours, as a GIF fixture is
                writeGif(picture.convertToFormat(QImage::Format_Mono)
                             .convertToFormat(QImage::Format_RGB32),
                         path + QLatin1StringView(suffix));
            else
                writeImage(picture, path + QLatin1StringView(suffix));
        }
        // A HEIC of tiles, as phones save them, decoded side by side.
        writeTextFile(dir.filePath(QStringLiteral("sources/grid.heic")),
                      heicGrid(main.scaled(300, 200), 3, 2, 1));
        // Noise, so that the file is larger than a first read takes.
        QImage noise(400, 300, QImage::Format_RGB32);
        // The fixed seed gives the same noise in every test run, so a failure can be repeated.
        QRandomGenerator random(7);
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x)
                noise.setPixel(x, y, random.generate() | 0xff000000);
        writeImage(noise, dir.filePath(QStringLiteral("sources/noise.png")));
        // The limit is 256 × 1024 = 262144 bytes, as the shift binds tighter than the comparison.
        // Noise hardly compresses, and 400 × 300 pixels of 3 bytes come to 360000, so the file
        // lies above it; the check guards the fixture, not the job.
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("sources/noise.png"))).size() > 256 << 10);
        // A progressive JPEG large enough to be decoded at 1/8, from some of its scans.
        QImageWriter progressive(dir.filePath(QStringLiteral("sources/progressive.jpg")));
        progressive.setProgressiveScanWrite(true);
        QVERIFY(progressive.write(main.scaled(400, 300)));
        if (bestAlone)
            writeTextFile(dir.filePath(QStringLiteral("sources/broken.jpg")),
                          QByteArray("\xFF\xD8 not a picture"));
        // The output field below is "out/1-", "out/2-" or "out/8-", a folder and the start of a
        // file name, so the folder itself has to exist before the first run.
        QDir(dir.path()).mkdir(QStringLiteral("out"));
        // A library of this case's own: the first run fills it and the others take its tiles
        // from it.
        const QByteArray cacheBefore = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.filePath(QStringLiteral("cache"))));
        // Runs on every way out, including a QVERIFY that returns early. It is declared after dir
        // and so runs before the temporary folder is removed, which keeps the variable from ever
        // naming a deleted folder.
        const auto restoreCache = qScopeGuard([&] { qputenv("XDG_CACHE_HOME", cacheBefore); });

        // The cells are compared with every picture, or only with those that may be chosen.
        const auto run = [&](int threads,
                             NearestCandidates::Mode search = NearestCandidates::Mode::Fastest) {
            setWorkerThreadCount(threads);
            NearestCandidates::setMode(search);
            FakeHost host;
            JobRequest request;
            // Without the deterministic option the choice among pictures is random; the same seed
            // gives each run the same draws, so any difference comes from the threads, the search
            // or the library.
            request.options.fixedSeed = 3.0f;
            request.options.pictureExtensions = {QStringLiteral("bmp"), QStringLiteral("jpg"),
                                                 QStringLiteral("png"), QStringLiteral("webp"),
                                                 QStringLiteral("tif"), QStringLiteral("gif"),
                                                 QStringLiteral("heic")};
            request.options.useTileLibrary = library;
            if (bestAlone) {
                request.deterministic = true;
                request.options.mirroredTiles = true;
            }
            request.options.metric = metric;
            if (newOptions) {
                request.options.repetition = {160, 2};
                request.options.mirroredTiles = true;
                request.options.fillEdges = true;
            }
            request.text(JobField::MainPicture) = dir.filePath(QStringLiteral("main.jpg"));
            request.text(JobField::SourceFolder) = dir.filePath(QStringLiteral("sources/"));
            request.text(JobField::OutputFolder) = dir.filePath(u"out/%1-"_s.arg(threads));
            request.text(JobField::TileWidth) = QString::number(5 * subgrid);
            request.text(JobField::TileHeight) = QString::number(4 * subgrid);
            request.text(JobField::SubgridFactor) = QString::number(subgrid);
            request.text(JobField::OutputSizeFactor) = sizeFactor;
            // A new workspace for each run, so that no generator state or buffer in it passes from
            // one run to the next. The library on disk is what the runs share.
            JobWorkspace workspace;
            const JobResult result = runMosaicJob(request, host, workspace);
            // Both settings are static and outlive the job, so they are put back here, before the
            // caller's checks can leave the test.
            setWorkerThreadCount(0);
            NearestCandidates::setMode(NearestCandidates::Mode::Fastest);
            return std::make_tuple(result, host.statuses, host.tilesFromLibrary);
        };
        const auto [single, singleStatuses, singleFromLibrary] = run(1);
        QVERIFY(single);
        // The cache folder is new, so the first run must find nothing in the library. This makes
        // the reference a mosaic made of loaded pictures even in the rows that use the library.
        QCOMPARE(singleFromLibrary, 0);
        if (newOptions) {
            const Placement &placement = single.outcome().placement;
            // Half of 1200 × 900 is 600 × 450. With 10 × 8 tiles that is 60 columns and 56.25
            // rows; with the edges filled this counts as 57, the last row showing only 2 pixels.
            QCOMPARE(placement.pictures.size(), std::size_t(60 * 57)); // a partial last row
            QVERIFY(std::any_of(placement.pictures.begin(), placement.pictures.end(),
                                [](qint32 candidate) { return candidate > 25; }));
        }
        QFile one(single.outcome().outputPath);
        QVERIFY(one.open(QIODevice::ReadOnly));
        const QByteArray singleBytes = one.readAll();
        // The last pair repeats 8 threads with the search off, so that every picture is compared:
        // a candidate that the faster search wrongly left out would change the placement.
        for (const auto &[threads, search] : {std::pair(2, NearestCandidates::Mode::Fastest),
                                              std::pair(8, NearestCandidates::Mode::Fastest),
                                              std::pair(8, NearestCandidates::Mode::Off)}) {
            const auto [many, manyStatuses, manyFromLibrary] = run(threads, search);
            QVERIFY(many);
            // Works both ways: with the library on, some tiles must come from it, or the run would
            // prove nothing about it; with it off, none may.
            QCOMPARE(manyFromLibrary > 0, library);
            QCOMPARE(many.outcome().placement.pictures, single.outcome().placement.pictures);
            QCOMPARE(many.outcome().placement.differences, single.outcome().placement.differences);
            QFile other(many.outcome().outputPath);
            QVERIFY(other.open(QIODevice::ReadOnly));
            QVERIFY2(other.readAll() == singleBytes, "the mosaics differ");
            // The last status is left out because it names the output file, whose name starts with
            // the thread count and so differs between runs.
            QCOMPARE(manyStatuses.mid(0, manyStatuses.size() - 1),
                     singleStatuses.mid(0, singleStatuses.size() - 1));
        }
    }

    /// What the tile library holds is read apart from what is loaded, in runs of pictures on
    /// several threads: the mosaic must be the one that loading every picture gives, over a tree
    /// walked in an order of its own, with names that sort awkwardly, an empty folder, pictures
    /// too small to be kept, one that is no picture and one changed since it was kept.
    void tilesFromTheLibraryGiveWhatLoadingGives()
    {
        QTemporaryDir dir;
        // At 10 × 8 this gives 24 × 20 = 480 cells. Red and green stay within 20 to 219 and blue
        // below 200, so the white corner of 50 × 40, which is 5 × 5 whole cells, stands apart from
        // the rest.
        QImage main(240, 160, QImage::Format_RGB32);
        for (int y = 0; y < main.height(); ++y)
            for (int x = 0; x < main.width(); ++x)
                main.setPixel(x, y, qRgb((x * 3) % 200 + 20, (y * 5) % 200 + 20, (x + y) % 200));
        // White nowhere else: the changed picture goes there once it is white.
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 50; ++x)
                main.setPixel(x, y, qRgb(255, 255, 255));
        writeImage(main, dir.filePath(u"main.bmp"_s));
        const QString sources = dir.filePath(u"sources/"_s);
        // The names differ by case, space, hyphen, dot and non-ASCII letters, where sorting by
        // whole path and sorting folder by folder can disagree. The number added to each name
        // below keeps all of them unique.
        const QStringList folders = {u""_s,   u"a/"_s,         u"a b/"_s, u"a-b/"_s,
                                     u"A/"_s, u"z/deep/er/"_s, u"é/"_s};
        const QStringList stems = {u"p"_s, u"P"_s, u"p p"_s, u"p-"_s, u"p."_s, u"ß"_s};
        // More pictures than one read of the library takes.
        for (int k = 0; k < 700; ++k) {
            const QString path = sources + folders[k % folders.size()] +
                                 stems[(k / folders.size()) % stems.size()] + QString::number(k);
            // Channels stay within 20 to 219, so no picture here is white. The colours repeat
            // every 200 pictures, with 3 and 203 alike, so a mix-up between equal pictures can
            // show in the placement even where the pixels would be the same.
            const QColor colour((k * 37) % 200 + 20, (k * 91) % 200 + 20, (k * 53) % 200 + 20);
            if (k % 10 == 0) // a few bytes, never kept
                writeGif(solidImage(2, 2, colour), path + u".gif"_s);
            else
                writeSolidPicture(path + u".bmp"_s, 12, 10, colour);
        }
        QVERIFY(QDir(sources).mkpath(u"empty/nothing/"_s));
        writeTextFile(sources + u"a/broken.jpg"_s, QByteArray(400, 'x'));
        // Starts black, which suits no part of the main picture well, and is rewritten in white
        // further down, when it becomes the best match for the corner.
        const QString changed = sources + u"z/changed.bmp"_s;
        writeSolidPicture(changed, 12, 10, QColor(0, 0, 0));

        const QByteArray cacheBefore = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.filePath(u"cache"_s)));
        // The run lambda here leaves its thread count set, so the guard resets it along with the
        // cache folder, however the test ends.
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_CACHE_HOME", cacheBefore);
            setWorkerThreadCount(0);
        });
        // What one run leaves to compare. A failed job gives a Run with nothing in it, which
        // compare() refuses because its bytes are empty.
        struct Run
        {
            QByteArray bytes;
            Placement placement;
            QStringList statuses;
            QStringList messages;
            qint32 fromLibrary = 0;
        };
        int runs = 0;
        const auto run = [&](int threads, bool library) {
            setWorkerThreadCount(threads);
            FakeHost host;
            JobRequest request;
            request.options.fixedSeed = 5.0f;
            request.options.useTileLibrary = library;
            request.options.mirroredTiles = true;
            request.text(JobField::MainPicture) = dir.filePath(u"main.bmp"_s);
            request.text(JobField::SourceFolder) = sources;
            // The counter gives each run a file name of its own, out1-, out2- and so on, so no run
            // meets the output of an earlier one.
            request.text(JobField::OutputFolder) = dir.filePath(u"out%1-"_s.arg(++runs));
            request.text(JobField::TileWidth) = u"10"_s;
            request.text(JobField::TileHeight) = u"8"_s;
            request.text(JobField::SubgridFactor) = u"2"_s;
            request.text(JobField::OutputSizeFactor) = u"1"_s;
            JobWorkspace workspace;
            const JobResult result = runMosaicJob(request, host, workspace);
            Run done;
            if (!result)
                return done;
            QFile output(result.outcome().outputPath);
            if (output.open(QIODevice::ReadOnly))
                done.bytes = output.readAll();
            done.placement = result.outcome().placement;
            done.statuses = host.statuses.mid(0, host.statuses.size() - 1); // not the timings
            for (const ShownMessage &message : host.messages)
                done.messages << message.text;
            done.fromLibrary = host.tilesFromLibrary;
            return done;
        };
        // The first check keeps two failed runs from passing as equal. As in any lambda, a failed
        // check returns from here only; the test is marked as failed and goes on.
        const auto compare = [](const Run &one, const Run &loaded) {
            QVERIFY(!one.bytes.isEmpty());
            QCOMPARE(one.placement.pictures, loaded.placement.pictures);
            QCOMPARE(one.placement.differences, loaded.placement.differences);
            QVERIFY2(one.bytes == loaded.bytes, "the mosaics differ");
            QCOMPARE(one.statuses, loaded.statuses);
            QCOMPARE(one.messages, loaded.messages);
        };

        // The reference: one thread and no library, so every picture is loaded. The message about
        // one ignored picture accounts for broken.jpg, and compare() then requires the same
        // message from runs that only remember it from the library.
        const Run loaded = run(1, false);
        QCOMPARE(loaded.messages.filter(u"1 pictures will be ignored"_s).size(), 1);
        compare(run(1, true), loaded); // fills the library
        // Every picture kept but the small ones, the broken one remembered as no picture.
        constexpr qint32 Kept = 700 - 70 + 2;
        for (const int threads : {1, 2, 8}) {
            const Run again = run(threads, true);
            compare(again, loaded);
            QCOMPARE(again.fromLibrary, Kept);
        }

        // The new file has the same path, dimensions and length as the old one, so a tile kept
        // under those alone would still be taken for current and bring back the black picture.
        writeSolidPicture(changed, 12, 10, QColor(255, 255, 255));
        // Run without the library, this gives the new reference and does not store the changed
        // picture: the next run still has to find it missing, hence Kept - 1.
        const Run changedLoaded = run(1, false);
        // Makes sure that the change is visible in the mosaic; otherwise a stale tile would pass
        // the comparisons that follow.
        QVERIFY(changedLoaded.bytes != loaded.bytes);
        const Run changedRead = run(8, true);
        compare(changedRead, changedLoaded);
        QCOMPARE(changedRead.fromLibrary, Kept - 1);
        // The run before has stored the white picture, so this one checks the mosaic with the
        // replaced entry in the library.
        compare(run(2, true), changedLoaded);
    }

    // With only the grey picture left, both cells must take it, and the factor 0.5 blends it
    // halfway with the main picture. The score is 100 less the mean difference, 100 - 127.67 =
    // -27.67, shown as -27.7%. It is measured on the picture before blending, as the blended one
    // would differ by only about half as much.
    void blendedJobScoresTheMeanDifference()
    {
        JobCase c;
        QFile::remove(c.path(QStringLiteral("sources/a-blue.bmp")));
        QFile::remove(c.path(QStringLiteral("sources/b-red.bmp")));
        c.set(JobField::CheatFactor, QStringLiteral("0.5"));
        QVERIFY(c.run());
        // Grey (128, 128, 128) against pure red differs by (127 + 128 + 128) / 3 = 127.67.
        QVERIFY(c.host.statuses.last().startsWith(QStringLiteral("Done!\r\nScore: -27.7%\r\n")));
        const QImage saved(c.path(QStringLiteral("out/200835749.bmp")));
        // Halfway between grey and red: (128 + 255) / 2 = 191.5, rounded to 192, and (128 + 0) / 2
        // = 64. The blue half gives the same numbers in the other order.
        QCOMPARE(saved.pixel(0, 0), qRgb(192, 64, 64));
        QCOMPARE(saved.pixel(15, 5), qRgb(64, 64, 192));
    }

    /// Under the rules, a cell's colours are kept as 16-bit sums only where every sum fits: a
    /// 22 × 2816 tile cut 22 ways gives some sub-grid cells two columns of 129 rows.
    void rulesScoreUnevenSubgridCellsExactly()
    {
        JobCase c;
        for (const char *name : {"sources/a-blue.bmp", "sources/b-red.bmp", "sources/c-grey.bmp"})
            QFile::remove(c.path(QString::fromLatin1(name)));
        // Replaces the fixture's main picture with two white cells side by side, white being the
        // colour with the largest sums.
        writeImage(solidImage(44, 2816, QColor(255, 255, 255)), c.path(u"main.bmp"_s));
        // Grey is the wrong choice that a bad sum could lead to; its own sums, at most 258 × 128 =
        // 33024, fit in 16 bits.
        writeSolidPicture(c.path(u"sources/grey.bmp"_s), 22, 2816, QColor(128, 128, 128));
        writeSolidPicture(c.path(u"sources/white.bmp"_s), 22, 2816, QColor(255, 255, 255));
        c.set(JobField::TileWidth, u"22"_s);
        c.set(JobField::TileHeight, u"2816"_s);
        c.set(JobField::SubgridFactor, u"22"_s);
        // Sets only the first of the two repetition rules, which is enough to have the job score
        // under the rules.
        c.request.options.repetition = {2, std::nullopt};
        QVERIFY(c.run());
        // Needs the white picture in both cells: one grey cell would bring a mean difference of
        // 127 / 2 = 63.5 and a score of 36.5%.
        QVERIFY2(c.host.statuses.last().startsWith(u"Done!\r\nScore: 100%\r\n"_s),
                 qPrintable(c.host.statuses.last()));
    }
};

QTEST_GUILESS_MAIN(TstMosaicJob)
#include "tst_mosaicjob.moc"
