/*
 * Encodes repeatable, seeded pictures with writePng and compares their pixels as read by libpng,
 * Qt and Chromium, then checks that the bytes do not depend on the thread count and stay near the
 * size Qt's writer reaches. pngOf writes to memory and gives an empty array on failure;
 * readByLibpng is the step back. The failure tests use a device that stops taking bytes and a
 * small mounted file system, on which saveReplacing has to leave the earlier file as it was.
 */
#include "imaging/pictureformat.h"
#include "imaging/pngwriting.h"
#include "platform/filesaving.h"
#include "platform/joberror.h"
#include "platform/parallel.h"
#include "support/browser.h"
#include "support/processlimits.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <png.h>
#include <sys/mount.h>

#include <vector>

namespace {

/// Smooth colour with a little noise, as a mosaic's photos are: every filter has its rows.
QImage photoLike(int width, int height, quint32 seed = 1)
{
    QRandomGenerator random(seed);
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // One draw of 0 to 8 shifts all three channels of a pixel, blue by twice as much; the
            // seed makes the draws the same on every run.
            const int noise = int(random.bounded(9u));
            // Red climbs from 0 to 255 across the picture, and the mask wraps what the noise adds
            // beyond that: 255 + 8 = 263 becomes 7. std::max keeps a picture one pixel wide from
            // dividing by zero.
            line[x] = qRgb((x * 255 / std::max(1, width - 1) + noise) & 255,
                           (y * 3 + x / 7 + noise) & 255, ((x ^ y) / 3 + 2 * noise) & 255);
        }
    }
    return image;
}

QByteArray pngOf(const QImage &image, int bandRows = 0)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    const std::optional<QString> failure = writePng(image, buffer, bandRows);
    if (failure)
        qWarning() << *failure;
    return failure ? QByteArray() : bytes;
}

/// The picture as libpng reads it; a null image when libpng refuses it.
QImage readByLibpng(const QByteArray &bytes)
{
    png_image png{};
    // libpng's simplified reader needs a zeroed structure with its version set before the first
    // call.
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.constData(), std::size_t(bytes.size())))
        return {};
    // Set after the header is read, since that call fills in the format found in the file; the
    // pixels are then converted to this one.
    png.format = PNG_FORMAT_BGRA; // as Format_ARGB32 lies in memory on little-endian machines
    QImage image(int(png.width), int(png.height), QImage::Format_ARGB32);
    if (!png_image_finish_read(&png, nullptr, image.bits(), int(image.bytesPerLine()), nullptr)) {
        qWarning() << png.message;
        return {};
    }
    return image.convertToFormat(QImage::Format_RGB32);
}

/// A device that takes the first capacity bytes and refuses the rest, as a full disk does.
class FillingDevice : public QIODevice
{
public:
    explicit FillingDevice(qint64 capacity) : m_capacity(capacity)
    {
        open(WriteOnly | Unbuffered);
        setErrorString(QStringLiteral("No space left on device"));
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 size) override
    {
        // A write that crosses the limit is taken in part: with 20 bytes left, a write of 100
        // returns 20 and the next one -1.
        const qint64 taken = std::min(size, m_capacity);
        m_capacity -= taken;
        return taken > 0 ? taken : -1;
    }

private:
    qint64 m_capacity;
};

} // namespace

class TstPngWriting : public QObject
{
    Q_OBJECT

private slots:
    void libpngAndQtReadTheMosaicsPixels_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("bandRows"); // 0 for the bands the writer picks
        QTest::newRow("one pixel") << QSize(1, 1) << 0;
        // 101 rows in bands of 7 make 14 full bands and a last one of 3 rows.
        QTest::newRow("odd width, bands that do not divide the height") << QSize(333, 101) << 7;
        QTest::newRow("one row") << QSize(2001, 1) << 0;
        QTest::newRow("a band a row") << QSize(5, 9) << 1;
        // Rows of 12 000 bytes: a band primed with three rows of the one before.
        QTest::newRow("wide rows, bands of the writer's own") << QSize(4000, 300) << 0;
        QTest::newRow("one band larger than the picture") << QSize(64, 48) << 1000;
    }

    void libpngAndQtReadTheMosaicsPixels()
    {
        QFETCH(QSize, size);
        QFETCH(int, bandRows);
        const QImage mosaic = photoLike(size.width(), size.height());
        const QByteArray png = pngOf(mosaic, bandRows);
        QVERIFY(!png.isEmpty());
        // A null image from readByLibpng differs from the mosaic, so a refusal by libpng fails
        // here.
        QCOMPARE(readByLibpng(png), mosaic);
        QCOMPARE(QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32), mosaic);
    }

    /// Chromium shows the file, put at the top left of a page, pixel for pixel.
    void aBrowserShowsThePixels()
    {
        Browser browser;
        if (!browser.isInstalled())
            QSKIP("chromium is not installed");
        QTemporaryDir dir;
        const QImage mosaic = photoLike(301, 203);
        QFile png(dir.filePath(QStringLiteral("mosaic.png")));
        QVERIFY(png.open(QIODevice::WriteOnly) && png.write(pngOf(mosaic, 9)) > 0);
        // Closing flushes the bytes to the file before the browser opens it.
        png.close();
        QFile page(dir.filePath(QStringLiteral("page.html")));
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<!DOCTYPE html><body style=\"margin: 0\"><img id=\"shown\" "
                   "src=\"mosaic.png\"></body>");
        page.close();
        // The condition holds once the picture has loaded, as naturalWidth is 0 until then.
        const QImage shot =
            browser.screenshot(QUrl::fromLocalFile(page.fileName()),
                               QStringLiteral("document.getElementById('shown').naturalWidth > 0"),
                               QStringLiteral("png.png"));
        QCOMPARE(shot.size(), QSize(800, 600));
        QCOMPARE(shot.copy(mosaic.rect()), mosaic);
    }

    /// The bands, not the threads, decide the bytes.
    void oneThreadAndManyWriteTheSameFile()
    {
        const QImage mosaic = photoLike(1200, 700);
        // Runs after a failed QVERIFY as well, which returns early, so later tests do not inherit
        // this test's thread count.
        const auto restore = qScopeGuard([] { setWorkerThreadCount(0); });
        setWorkerThreadCount(1);
        const QByteArray alone = pngOf(mosaic);
        for (int threads : {3, 16}) {
            setWorkerThreadCount(threads);
            QVERIFY2(pngOf(mosaic) == alone, qPrintable(QString::number(threads)));
        }
    }

    void theFileIsNoLargerThanQtsWriterMakes()
    {
        const QImage mosaic = photoLike(1600, 1000);
        QByteArray qt;
        QBuffer buffer(&qt);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(mosaic.save(&buffer, "PNG"));
        const QByteArray ours = pngOf(mosaic);
        // The limit is a tenth above Qt's size: 1 000 000 bytes from Qt allow 1 100 000.
        QVERIFY2(ours.size() <= qt.size() * 11 / 10,
                 qPrintable(QStringLiteral("%1 bytes, Qt %2").arg(ours.size()).arg(qt.size())));
    }

    void aWriteThatFailsIsReported()
    {
        const QImage mosaic = photoLike(500, 400);
        // 0 fails at the first byte and 20 inside the IHDR chunk that follows the 8-byte
        // signature. One byte short fails only at the very end, so the result of the last write
        // has to be noticed too.
        for (qint64 capacity : {qint64(0), qint64(20), pngOf(mosaic).size() - 1}) {
            FillingDevice device(capacity);
            QVERIFY2(writePng(mosaic, device) == QStringLiteral("No space left on device"),
                     qPrintable(QString::number(capacity)));
        }
    }

    /// Through the program's saving, onto a disk that fills up half-way through the new file.
    void aFullDiskKeepsTheEarlierFile()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("disk"));
        QVERIFY(QDir().mkpath(folder));
        if (!mountPrivateFileSystem(folder, 256 * 1024))
            QSKIP("no file system of our own can be mounted here");
        // Locals are destroyed in reverse order: file closes first, then the disk is unmounted,
        // then dir removes the folder. A file still open would keep the file system busy.
        const auto unmount = qScopeGuard([&] { ::umount(QFile::encodeName(folder).constData()); });
        const QString path = folder + QStringLiteral("/mosaic.png");
        const QImage earlier = photoLike(100, 100, 2);
        const QByteArray earlierBytes = pngOf(earlier);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(earlierBytes) > 0);
        file.close();

        // Noise does not deflate: far beyond what the disk has left.
        QImage noise(800, 600, QImage::Format_RGB32);
        // Each 32-bit number fills one pixel. 800 x 600 pixels hold 1 440 000 bytes of colour,
        // against a disk of 262 144.
        QRandomGenerator random(3);
        for (int y = 0; y < noise.height(); ++y)
            random.fillRange(reinterpret_cast<quint32 *>(noise.scanLine(y)), noise.width());
        noise = noise.convertToFormat(QImage::Format_RGB32);
        try {
            saveReplacing(path, pictureWriter(noise, PictureFormat::Png, std::nullopt));
            QFAIL("the save did not fail");
        } catch (const JobError &error) {
            QVERIFY2(error.description().contains(QStringLiteral("No space left on device")),
                     qPrintable(error.description()));
        }
        // Hidden entries are listed too, so a partly written temporary file left behind fails the
        // test.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("mosaic.png")});
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), earlierBytes);
    }
};

QTEST_GUILESS_MAIN(TstPngWriting)
#include "tst_pngwriting.moc"
