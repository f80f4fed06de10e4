#include "job/mosaicjob.h"
#include "support/childjob.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"
#include "support/sanitizers.h"

#include "imaging/surface.h"
#include "imaging/tileloader.h"
#include "platform/joberror.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTest>

#include <map>
#include <memory>

namespace {

/// A photo-like picture that JPEG does not squeeze to nothing: noise over a gradient.
QImage noisyPicture(int width, int height, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           qRgb((x + int(random.bounded(64))) % 256,
                                (y + int(random.bounded(64))) % 256, int(random.bounded(256))));
    return image;
}

void putBigEndian16(QByteArray &bytes, qsizetype at, int value)
{
    bytes[at] = char(value >> 8);
    bytes[at + 1] = char(value & 0xff);
}

/// A 35-byte GIF whose screen and only image claim 16000 x 16000 pixels.
QByteArray claimedHugeGif()
{
    QByteArray gif("GIF89a");
    const auto put16 = [&gif](int value) {
        gif.append(char(value & 0xff));
        gif.append(char(value >> 8));
    };
    put16(16000);
    put16(16000);
    gif.append("\x80\x00\x00", 3);             // a global colour table of two colours
    gif.append("\x00\x00\x00\xff\xff\xff", 6); // black, white
    gif.append(',');
    put16(0);
    put16(0);
    put16(16000);
    put16(16000);
    gif.append('\0');
    gif.append("\x02\x02\x44\x01\x00;", 6); // LZW code size, one sub-block, end, trailer
    return gif;
}

/// A progressive JPEG of a few hundred bytes whose frame claims 32768 x 32767 pixels.
QByteArray claimedHugeJpeg()
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(solidImage(8, 8, Qt::darkCyan));
    const qsizetype frame = jpeg.indexOf("\xff\xc2");
    if (frame >= 0) {
        putBigEndian16(jpeg, frame + 5, 32767);
        putBigEndian16(jpeg, frame + 7, 32768);
    }
    return jpeg;
}

/// noisyPicture() in four colours, for a GIF.
QImage fourColours(const QImage &image)
{
    return image
        .convertToFormat(QImage::Format_Indexed8, {qRgb(200, 30, 40), qRgb(20, 160, 60),
                                                   qRgb(30, 40, 220), qRgb(240, 230, 20)})
        .convertToFormat(QImage::Format_RGB32);
}

/// A folder of a dozen photos 600 x 400 (progressive JPEGs 1600 x 1600) in one format and a main
/// picture 16 tiles of 100 x 100 large, for a job in that format; made once for each format.
const QTemporaryDir &photoFolder(const QString &format)
{
    static std::map<QString, std::unique_ptr<QTemporaryDir>> folders;
    std::unique_ptr<QTemporaryDir> &folder = folders[format];
    if (folder)
        return *folder;
    folder = std::make_unique<QTemporaryDir>();
    QDir(folder->path()).mkdir(QStringLiteral("sources"));
    noisyPicture(400, 400, 1).save(folder->filePath(QStringLiteral("main.jpg")));
    for (int k = 0; k < 12; ++k) {
        // Progressive photos large enough to decode at 1/8, where they take a path of their own.
        const QImage photo = format == u"progressive jpg" ? noisyPicture(1600, 1600, quint32(k + 2))
                                                          : noisyPicture(600, 400, quint32(k + 2));
        const QString path = folder->filePath(QStringLiteral("sources/%1.").arg(k));
        if (format == u"png16")
            photo.convertToFormat(QImage::Format_RGBA64).save(path + QStringLiteral("png"));
        else if (format == u"palette png")
            photo.convertToFormat(QImage::Format_Indexed8).save(path + QStringLiteral("png"));
        else if (format == u"heic")
            writeTextFile(path + QStringLiteral("heic"), heifBytes(photo, false));
        else if (format == u"heic grid")
            writeTextFile(path + QStringLiteral("heic"), heicGrid(photo, 3, 2, 0));
        else if (format == u"progressive jpg") {
            QImageWriter writer(path + QStringLiteral("jpg"));
            writer.setProgressiveScanWrite(true);
            writer.write(photo);
        } else if (format == u"gif")
            writeGif(fourColours(photo), path + QStringLiteral("gif"));
        else
            photo.save(path + format);
    }
    return *folder;
}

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
        QTest::newRow("an 8000 x 6000 photo") << QSize(8000, 6000) << "1"
                                              << "50"
                                              << "5" << SurfaceTooLargeMessage;
        QTest::newRow("a 12000 x 9000 output") << QSize(1200, 900) << "10"
                                               << "50"
                                               << "5" << SurfaceTooLargeMessage;
        QTest::newRow("a 40000 x 30000 output") << QSize(400, 300) << "100"
                                                << "50"
                                                << "5" << SurfaceTooLargeMessage;
        // 4096² sub-grid cells of three channels of doubles for each picture: 400 MB for one.
        QTest::newRow("a signature table") << QSize(400, 300) << "1"
                                           << "4096"
                                           << "4096"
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

        job.set(JobField::MainPicture, job.path(QStringLiteral("main.jpg")));
        job.set(JobField::OutputSizeFactor, outputSizeFactor);
        job.set(JobField::TileWidth, tileSize);
        job.set(JobField::TileHeight, tileSize);
        job.set(JobField::SubgridFactor, subgridFactor);
        const ChildJob tooLarge{job.request};
        job.set(JobField::MainPicture, job.path(QStringLiteral("small.bmp")));
        job.set(JobField::OutputSizeFactor, QStringLiteral("1"));
        job.set(JobField::TileWidth, QStringLiteral("10"));
        job.set(JobField::TileHeight, QStringLiteral("10"));
        job.set(JobField::SubgridFactor, QStringLiteral("1"));
        const ChildJob small{job.request};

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

    void claimedHugePictures_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("name");
        QTest::newRow("a 35-byte GIF claiming 16000 x 16000") << claimedHugeGif() << "huge.gif";
        QTest::newRow("a JPEG of a few hundred bytes claiming 32768 x 32767")
            << claimedHugeJpeg() << "huge.jpg";
    }

    /// A tiny file claiming a huge picture is refused as corrupt before it is decoded: at
    /// once, and within a memory limit that decoding it would break many times over, so the
    /// job goes on with the other pictures.
    void claimedHugePictures()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, name);
        QVERIFY2(bytes.size() < 1000, "the fixture is a tiny file");
        JobFixture job;
        writeImage(solidImage(40, 30, Qt::darkCyan), job.path(QStringLiteral("main.bmp")));
        writeSolidPicture(job.path(QStringLiteral("sources/good.bmp")), 10, 10, Qt::red);
        const QString huge = job.path(QStringLiteral("sources/") + name);
        writeTextFile(huge, bytes);
        job.useSmallTiles();

        QElapsedTimer timer;
        timer.start();
        const std::optional<JobError> asTile =
            thrownJobError([&] { loadTile(huge, QSize(10, 10), Framing::Whole); });
        const std::optional<JobError> asMain = thrownJobError([&] { PictureFile picture(huge); });
        QVERIFY2(timer.elapsed() < 1000, "refused before decoding");
        QVERIFY(asTile && asMain);
        QCOMPARE(asTile->code(), ErrorCode::NotAPicture);
        QCOMPARE(asMain->code(), ErrorCode::NotAPicture);

        if (UnderAddressSanitizer)
            QSKIP("AddressSanitizer cannot run under an address-space limit");
        ChildRestrictions restrictions;
        restrictions.extraAddressSpace = qint64(64) << 20;
        const ChildRun run = runJobsInChild({{job.request}}, restrictions);
        QVERIFY2(run.endedNormally, qPrintable(run.errorOutput));
        QCOMPARE(run.jobs.size(), std::size_t(1));
        QVERIFY2(run.jobs[0].succeeded, qPrintable(run.jobs[0].statuses.last()));
        QVERIFY(run.jobs[0].messages.contains(
            QStringLiteral("1 pictures will be ignored because they are corrupt.")));
    }

    /// Ten GIFs whose logical screens claim 16000 x 16000 pixels beside a plain picture: each is
    /// refused before it is decoded, so a job within a small memory limit makes the mosaic
    /// that it makes without one.
    void tenScreenBombsBesideAPlainPicture()
    {
        if (UnderAddressSanitizer)
            QSKIP("AddressSanitizer cannot run under an address-space limit");
        JobFixture job;
        writeImage(solidImage(40, 30, Qt::darkCyan), job.path(QStringLiteral("main.bmp")));
        writeSolidPicture(job.path(QStringLiteral("sources/good.bmp")), 10, 10, Qt::red);
        for (int k = 0; k < 10; ++k)
            writeTextFile(job.path(QStringLiteral("sources/bomb%1.gif").arg(k)), claimedHugeGif());
        job.useSmallTiles();
        const auto mosaicOf = [&](std::optional<qint64> limit, const QString &folder) {
            QDir(job.dir.path()).mkdir(folder);
            job.set(JobField::OutputFolder, job.path(folder + u'/'));
            ChildRestrictions restrictions;
            restrictions.extraAddressSpace = limit;
            restrictions.workerThreads = 4;
            const ChildRun run = runJobsInChild({{job.request}}, restrictions);
            const QStringList files = QDir(job.path(folder)).entryList(QDir::Files);
            QFile file(job.path(folder + u'/' + files.value(0)));
            const bool made = run.endedNormally && run.jobs.size() == 1 && run.jobs[0].succeeded &&
                              run.jobs[0].messages.contains(QStringLiteral(
                                  "10 pictures will be ignored because they are corrupt.")) &&
                              files.size() == 1 && file.open(QIODevice::ReadOnly);
            return made ? file.readAll() : QByteArray();
        };
        const QByteArray limited = mosaicOf(qint64(64) << 20, QStringLiteral("limited"));
        QVERIFY(!limited.isEmpty());
        QCOMPARE(limited, mosaicOf(std::nullopt, QStringLiteral("free")));
    }

    void shortOfMemory_data()
    {
        QTest::addColumn<int>("megabytes");
        for (const int megabytes : {4, 8, 12, 16, 24, 32, 40, 48, 64, 96, 128})
            QTest::addRow("%d MB", megabytes) << megabytes;
    }

    /// A job like a photographer's, made small: 60 photos, a main picture 16 times a tile, 4
    /// threads, under address-space limits from far too little to enough. Each run makes its
    /// mosaic, or ends with its error as out of memory (or, for the output itself, as an
    /// output too large to create): never a crash, a hang, or a good picture called corrupt.
    void shortOfMemory()
    {
        if (UnderAddressSanitizer)
            QSKIP("AddressSanitizer cannot run under an address-space limit");
        QFETCH(int, megabytes);
        static const QTemporaryDir photos = [] {
            QTemporaryDir dir;
            QDir(dir.path()).mkdir(QStringLiteral("sources"));
            noisyPicture(1000, 750, 1).save(dir.filePath(QStringLiteral("main.jpg")));
            for (int k = 0; k < 60; ++k)
                noisyPicture(250, 250, quint32(k + 2))
                    .save(dir.filePath(QStringLiteral("sources/%1.jpg").arg(k)));
            return dir;
        }();
        JobFixture job;
        job.set(JobField::MainPicture, photos.filePath(QStringLiteral("main.jpg")));
        job.set(JobField::SourceFolder, photos.filePath(QStringLiteral("sources/")));
        job.set(JobField::TileWidth, QStringLiteral("125"));
        job.set(JobField::TileHeight, QStringLiteral("125"));
        job.set(JobField::OutputSizeFactor, QStringLiteral("1"));

        ChildRestrictions restrictions;
        restrictions.extraAddressSpace = qint64(megabytes) << 20;
        restrictions.workerThreads = 4;
        const ChildRun run = runJobsInChild({{job.request}}, restrictions);
        QVERIFY2(run.endedNormally, qPrintable(run.errorOutput));
        QVERIFY2(!run.restrictionsRefused, "the address space cannot be limited here");
        QCOMPARE(run.jobs.size(), std::size_t(1));
        const ChildJobReport &report = run.jobs[0];
        const QString ending = report.statuses.last();
        qInfo("%d MB: %s", megabytes, qPrintable(ending.section(u'\r', 0, 0)));
        for (const QString &message : report.messages)
            QVERIFY2(!message.contains(QStringLiteral("corrupt")), qPrintable(message));
        if (report.succeeded) {
            QCOMPARE(job.outputFiles().size(), 1);
        } else {
            QVERIFY2(ending == QStringLiteral("Error: Out of memory.") ||
                         (report.messages.back() == SurfaceTooLargeMessage),
                     qPrintable(ending));
            QVERIFY(job.outputFiles().isEmpty());
        }
    }

    void everyFormatShortOfMemory_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("megabytes");
        for (const char *format : {"png", "png16", "palette png", "tiff", "webp", "heic",
                                   "heic grid", "gif", "progressive jpg", "bmp"})
            for (const int megabytes : {1, 2, 4, 8, 16, 64, 1024})
                QTest::addRow("%s, %d MB", format, megabytes)
                    << QString::fromLatin1(format) << megabytes;
    }

    /// Folders of every format that is streamed, 4 threads, under address-space limits from far
    /// too little to plenty: each run ends with its mosaic or out of memory, never a crash, a
    /// hang, or a good picture called corrupt; and the tile library it leaves gives a run
    /// without a limit the very mosaic that a run without the library makes.
    void everyFormatShortOfMemory()
    {
        if (UnderAddressSanitizer)
            QSKIP("AddressSanitizer cannot run under an address-space limit");
        QFETCH(QString, format);
        QFETCH(int, megabytes);
        const QTemporaryDir &photos = photoFolder(format);
        const QTemporaryDir library;
        JobFixture job;
        job.set(JobField::MainPicture, photos.filePath(QStringLiteral("main.jpg")));
        job.set(JobField::SourceFolder, photos.filePath(QStringLiteral("sources/")));
        job.set(JobField::TileWidth, QStringLiteral("100"));
        job.set(JobField::TileHeight, QStringLiteral("100"));
        job.set(JobField::OutputSizeFactor, QStringLiteral("1"));
        job.request.options.pictureExtensions = {QStringLiteral("jpg"),  QStringLiteral("png"),
                                                 QStringLiteral("tiff"), QStringLiteral("webp"),
                                                 QStringLiteral("heic"), QStringLiteral("gif"),
                                                 QStringLiteral("bmp")};
        const auto runInto = [&](const QString &folder, const ChildRestrictions &restrictions) {
            QDir(job.dir.path()).mkdir(folder);
            job.set(JobField::OutputFolder, job.path(folder + u'/'));
            return runJobsInChild({{job.request}}, restrictions);
        };
        const auto mosaicIn = [&](const QString &folder) {
            const QStringList files = QDir(job.path(folder)).entryList(QDir::Files);
            QFile file(job.path(folder + u'/' + files.value(0)));
            return files.size() == 1 && file.open(QIODevice::ReadOnly) ? file.readAll()
                                                                       : QByteArray();
        };

        ChildRestrictions limited;
        limited.extraAddressSpace = qint64(megabytes) << 20;
        limited.workerThreads = 4;
        limited.tileLibraryHome = library.path();
        const ChildRun run = runInto(QStringLiteral("limited"), limited);
        QVERIFY2(run.endedNormally, qPrintable(run.errorOutput));
        QVERIFY2(!run.restrictionsRefused, "the address space cannot be limited here");
        QCOMPARE(run.jobs.size(), std::size_t(1));
        const ChildJobReport &report = run.jobs[0];
        const QString ending = report.statuses.last();
        qInfo("%s, %d MB: %s", qPrintable(format), megabytes,
              qPrintable(ending.section(u'\r', 0, 0)));
        for (const QString &message : report.messages)
            QVERIFY2(!message.contains(QStringLiteral("corrupt")), qPrintable(message));
        QVERIFY2(report.succeeded || ending == QStringLiteral("Error: Out of memory.") ||
                     report.messages.back() == SurfaceTooLargeMessage,
                 qPrintable(ending));
        QCOMPARE(!mosaicIn(QStringLiteral("limited")).isEmpty(), report.succeeded);

        ChildRestrictions throughLibrary;
        throughLibrary.workerThreads = 4;
        throughLibrary.tileLibraryHome = library.path();
        QVERIFY(runInto(QStringLiteral("after"), throughLibrary).endedNormally);
        ChildRestrictions withoutLibrary;
        withoutLibrary.workerThreads = 4;
        withoutLibrary.extraAddressSpace = qint64(1) << 40; // no limit, and so no library
        QVERIFY(runInto(QStringLiteral("fresh"), withoutLibrary).endedNormally);
        const QByteArray fresh = mosaicIn(QStringLiteral("fresh"));
        QVERIFY(!fresh.isEmpty());
        QVERIFY(mosaicIn(QStringLiteral("after")) == fresh);
        if (report.succeeded)
            QVERIFY(mosaicIn(QStringLiteral("limited")) == fresh);
    }

    /// Loading ahead, examining in parallel and the decoders' own workers are only faster ways:
    /// a system that has no thread to spare gets the same mosaic, made on the job's own thread,
    /// with every picture read.
    void aJobWithoutSpareThreadsEndsWithItsMosaic()
    {
        JobFixture job;
        writeImage(solidImage(40, 30, Qt::darkCyan), job.path(QStringLiteral("main.bmp")));
        writeSolidPicture(job.path(QStringLiteral("sources/red.bmp")), 10, 10, Qt::red);
        writeSolidPicture(job.path(QStringLiteral("sources/cyan.jpg")), 10, 10, Qt::darkCyan);
        const QImage photo = noisyPicture(64, 48, 7);
        writeTextFile(job.path(QStringLiteral("sources/photo.heic")), heifBytes(photo, false));
        writeTextFile(job.path(QStringLiteral("sources/photo.avif")), heifBytes(photo, true));
        job.request.options.pictureExtensions = {QStringLiteral("bmp"), QStringLiteral("jpg"),
                                                 QStringLiteral("heic"), QStringLiteral("avif")};
        job.useSmallTiles();
        openToOrdinaryUser(job.dir.path());
        letOrdinaryUserWrite(job.path(QStringLiteral("out")));

        ChildRestrictions restrictions;
        restrictions.noSpareThreads = true;
        const ChildRun run = runJobsInChild({{job.request}}, restrictions);
        if (run.restrictionsRefused)
            QSKIP("no ordinary user to run the job as here");
        QVERIFY2(run.endedNormally, qPrintable(run.errorOutput));
        QCOMPARE(run.jobs.size(), std::size_t(1));
        QVERIFY2(run.jobs[0].succeeded, qPrintable(run.jobs[0].statuses.last()));
        for (const QString &message : run.jobs[0].messages)
            QVERIFY2(!message.contains(QStringLiteral("corrupt")), qPrintable(message));
        QCOMPARE(job.outputFiles().size(), 1);
    }
};

QTEST_GUILESS_MAIN_WITH_CHILD_JOBS(TstResourceLimits)
#include "tst_resourcelimits.moc"
