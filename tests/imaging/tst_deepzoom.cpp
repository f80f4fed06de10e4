#include "imaging/deepzoom.h"
#include "platform/joberror.h"
#include "platform/parallel.h"
#include "support/browser.h"
#include "support/fixtures.h"
#include "support/processlimits.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>

#include <cmath>
#include <map>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TileSize = 254;

/// True once the page's viewer has its picture open and every tile of the view drawn.
const QString ViewerDrawn = u"typeof viewer === 'object' && viewer.world.getItemAt(0) && "
                            "viewer.world.getItemAt(0).getFullyLoaded()"_s;

QImage gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, (x + y) / 4 & 255));
    return image;
}

/// Every file under folder, by its path below it, with its bytes.
std::map<QString, QByteArray> filesUnder(const QString &folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            files[QDir(folder).relativeFilePath(file.fileName())] = file.readAll();
    }
    return files;
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot |
                                  QDir::System);
}

/// A level put together again from its tiles, each cut back to its own 254 pixels; a null image
/// when a tile is missing or of the wrong size.
QImage reassembled(const QString &levelFolder, QSize size)
{
    QImage level(size, QImage::Format_RGB32);
    for (int column = 0; column * TileSize < size.width(); ++column) {
        for (int row = 0; row * TileSize < size.height(); ++row) {
            const QImage tile(u"%1/%2_%3.jpg"_s.arg(levelFolder).arg(column).arg(row));
            const int x = column * TileSize;
            const int y = row * TileSize;
            const int left = column > 0 ? 1 : 0;
            const int top = row > 0 ? 1 : 0;
            const int width = std::min(TileSize, size.width() - x);
            const int height = std::min(TileSize, size.height() - y);
            // The overlap: one pixel on each side that has a neighbour.
            const QSize expected(left + width + (x + width < size.width() ? 1 : 0),
                                 top + height + (y + height < size.height() ? 1 : 0));
            if (tile.size() != expected) {
                qWarning() << levelFolder << column << row << tile.size() << "not" << expected;
                return {};
            }
            for (int ty = 0; ty < height; ++ty)
                for (int tx = 0; tx < width; ++tx)
                    level.setPixel(x + tx, y + ty, tile.pixel(left + tx, top + ty));
        }
    }
    return level;
}

/// The mean difference in grey between the screenshot's pixels in area and those step pixels
/// to their right: large where single pixels of the checkerboard show, small where it is grey.
double ripple(const QImage &shot, QRect area, int step)
{
    double sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            sum += std::abs(qGray(shot.pixel(x, y)) - qGray(shot.pixel(x + step, y)));
    return sum / (double(area.width()) * area.height());
}

/// The share of the screenshot's pixels in area that are red.
double redIn(const QImage &shot, QRect area)
{
    int red = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = shot.pixel(x, y);
            red += qRed(pixel) > 180 && qGreen(pixel) < 80 && qBlue(pixel) < 80;
        }
    return red / (double(area.width()) * area.height());
}

} // namespace

class TstDeepZoom : public QObject
{
    Q_OBJECT

private slots:
    void thePyramidHalvesDownToOnePixel_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("several tiles each way, odd sides") << QSize(777, 301);
        QTest::newRow("exactly one tile") << QSize(254, 254);
        QTest::newRow("one row") << QSize(600, 1);
        QTest::newRow("one pixel") << QSize(1, 1);
    }

    void thePyramidHalvesDownToOnePixel()
    {
        QFETCH(QSize, size);
        QTemporaryDir dir;
        const QImage mosaic = gradient(size.width(), size.height());
        saveDeepZoom(dir.filePath(u"mosaic.dzi"_s), mosaic, 95);
        QCOMPARE(entriesOf(dir.path()),
                 (QStringList{u"mosaic.dzi"_s, u"mosaic.html"_s, u"mosaic_files"_s}));

        QFile description(dir.filePath(u"mosaic.dzi"_s));
        QVERIFY(description.open(QIODevice::ReadOnly));
        const QString xml = QString::fromUtf8(description.readAll());
        QVERIFY2(
            xml.contains(u"TileSize=\"254\""_s) && xml.contains(u"Overlap=\"1\""_s) &&
                xml.contains(u"Format=\"jpg\""_s) &&
                xml.contains(
                    u"<Size Width=\"%1\" Height=\"%2\"/>"_s.arg(size.width()).arg(size.height())),
            qPrintable(xml));

        // Level n is the picture at 1 / 2^(top - n), rounded up; level 0 a single pixel.
        const int top = int(std::ceil(std::log2(std::max(size.width(), size.height()))));
        const QString tiles = dir.filePath(u"mosaic_files"_s);
        QCOMPARE(entriesOf(tiles).size(), top + 1);
        QSize levelSize = size;
        QImage above;
        for (int level = top; level >= 0; --level) {
            const QImage reassembledLevel =
                reassembled(tiles + u'/' + QString::number(level), levelSize);
            QVERIFY2(!reassembledLevel.isNull(), qPrintable(QString::number(level)));
            if (level == top)
                QVERIFY2(meanDifference(reassembledLevel, mosaic) < 2.0,
                         "the deepest level is the mosaic, within JPEG's loss");
            // Below 16 pixels JPEG's halved colour, not the halving, decides the pixels.
            else if (std::min(levelSize.width(), levelSize.height()) >= 16)
                QVERIFY2(
                    meanDifference(reassembledLevel, above.scaled(levelSize, Qt::IgnoreAspectRatio,
                                                                  Qt::SmoothTransformation)) < 3.0,
                    "a level is the one above it halved");
            above = reassembledLevel;
            levelSize = QSize((levelSize.width() + 1) / 2, (levelSize.height() + 1) / 2);
        }
        QCOMPARE(above.size(), QSize(1, 1));
    }

    void oneThreadAndManyWriteTheSameFiles()
    {
        const QImage mosaic = gradient(900, 700);
        const auto restore = qScopeGuard([] { setWorkerThreadCount(0); });
        std::map<QString, QByteArray> first;
        for (int threads : {1, 8}) {
            setWorkerThreadCount(threads);
            QTemporaryDir dir;
            saveDeepZoom(dir.filePath(u"mosaic.dzi"_s), mosaic, 90);
            const std::map<QString, QByteArray> files = filesUnder(dir.path());
            if (first.empty())
                first = files;
            QVERIFY(files == first);
        }
        QVERIFY(first.size() > 20);
    }

    void thePageNamesItsTilesAndSize()
    {
        QTemporaryDir dir;
        saveDeepZoom(dir.filePath(u"my <mosaic> #2.dzi"_s), gradient(300, 200), 90);
        QFile page(dir.filePath(u"my <mosaic> #2.html"_s));
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QByteArray html = page.readAll();
        QVERIFY(html.contains("<title>my &lt;mosaic&gt; #2</title>"));
        QVERIFY(html.contains("Url: \"my%20%3Cmosaic%3E%20%232_files/\""));
        QVERIFY(html.contains("Size: { Width: \"300\", Height: \"200\" }"));
        QVERIFY(html.contains("OpenSeadragon"));
        QVERIFY(!html.contains("@VIEWER@"));
    }

    /// Nothing that stands at one of the three names is replaced, and nothing is left behind.
    void aNameThatIsTakenIsRefused_data()
    {
        QTest::addColumn<QString>("taken");
        QTest::newRow("the description") << u"mosaic.dzi"_s;
        QTest::newRow("the tiles' folder") << u"mosaic_files"_s;
        QTest::newRow("the page") << u"mosaic.html"_s;
    }

    void aNameThatIsTakenIsRefused()
    {
        QFETCH(QString, taken);
        QTemporaryDir dir;
        QFile file(dir.filePath(taken));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("earlier") == 7);
        file.close();
        try {
            saveDeepZoom(dir.filePath(u"mosaic.dzi"_s), gradient(300, 300), 90);
            QFAIL("the pyramid was written");
        } catch (const JobError &error) {
            QCOMPARE(error.code(), ErrorCode::PathFileAccess);
            QCOMPARE(error.description(), u"Cannot write %1: %2 already exists."_s.arg(
                                              dir.filePath(u"mosaic.dzi"_s), dir.filePath(taken)));
        }
        QCOMPARE(entriesOf(dir.path()), QStringList{taken});
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("earlier"));
    }

    void aFullDiskLeavesNothingBehind()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(u"disk"_s);
        QVERIFY(QDir().mkpath(folder));
        if (!mountPrivateFileSystem(folder, 512 * 1024))
            QSKIP("no file system of our own can be mounted here");
        const auto unmount = qScopeGuard([&] { ::umount(QFile::encodeName(folder).constData()); });
        QImage noise(1000, 1000, QImage::Format_RGB32);
        QRandomGenerator random(5);
        for (int y = 0; y < noise.height(); ++y)
            random.fillRange(reinterpret_cast<quint32 *>(noise.scanLine(y)), noise.width());
        noise = noise.convertToFormat(QImage::Format_RGB32);
        try {
            saveDeepZoom(folder + u"/mosaic.dzi"_s, noise, 100);
            QFAIL("the pyramid fitted");
        } catch (const JobError &error) {
            QVERIFY2(error.description().startsWith(u"Cannot write %1/mosaic.dzi: "_s.arg(folder)),
                     qPrintable(error.description()));
        }
        QCOMPARE(entriesOf(folder), QStringList());
    }

    /// The page opened from the disk shows the pyramid; zoomed in through its address, it shows
    /// the deepest level's pixels, where the picture's left half is a checkerboard of single
    /// black and white pixels that every level above averages to grey. Its right half is red.
    void aBrowserZoomsIntoTheDeepestLevel()
    {
        Browser browser;
        if (!browser.isInstalled())
            QSKIP("chromium is not installed");
        QImage mosaic(2048, 1536, QImage::Format_RGB32);
        for (int y = 0; y < mosaic.height(); ++y)
            for (int x = 0; x < mosaic.width(); ++x)
                mosaic.setPixel(x, y,
                                x >= 1024     ? qRgb(220, 20, 20)
                                : (x + y) % 2 ? qRgb(255, 255, 255)
                                              : qRgb(0, 0, 0));
        QTemporaryDir dir;
        saveDeepZoom(dir.filePath(u"mosaic.dzi"_s), mosaic, 95);
        const QUrl page = QUrl::fromLocalFile(dir.filePath(u"mosaic.html"_s));

        const QImage whole = browser.screenshot(page, ViewerDrawn, u"whole.png"_s);
        QCOMPARE(whole.size(), QSize(800, 600));
        // The picture fills the width: its left half grey, its right half red.
        const double wholeRipple = ripple(whole, QRect(100, 250, 200, 100), 1);
        QVERIFY2(wholeRipple < 8, qPrintable(QString::number(wholeRipple)));
        QVERIFY(redIn(whole, QRect(500, 250, 200, 100)) > 0.9);

        // Four screen pixels to one of the picture's, centred 24 pixels left of its middle: the
        // checkerboard up to 96 pixels right of the screen's centre, red beyond.
        QUrl zoomed = page;
        zoomed.setQuery(u"x=1000&y=768&zoom=4"_s);
        const QImage close = browser.screenshot(zoomed, ViewerDrawn, u"close.png"_s);
        QCOMPARE(close.size(), QSize(800, 600));
        const double closeRipple = ripple(close, QRect(100, 250, 300, 100), 4);
        QVERIFY2(closeRipple > 30, qPrintable(QString::number(closeRipple)));
        QVERIFY(redIn(close, QRect(520, 250, 100, 100)) > 0.9);
    }
};

QTEST_GUILESS_MAIN(TstDeepZoom)
#include "tst_deepzoom.moc"
