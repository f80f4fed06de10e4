#include "imaging/picturereading.h"
#include "imaging/progressivejpeg.h"
#include "imaging/stretch.h"
#include "imaging/surface.h"
#include "imaging/tileloader.h"
#include "job/layout.h"
#include "job/parameters.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <cmath>
#include <memory>
#include <optional>

#include <turbojpeg.h>

namespace {

/// A photo-like picture: colour waves of several lengths with sharp-edged blocks over them, so
/// that both the resampling and the decoder's chroma handling show.
QImage photoLike(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int edge = ((x / 37) + (y / 23)) % 5 == 0 ? 40 : 0;
            const int red = int(128 + 60 * std::sin(x / 23.0 + y / 37.0)) + edge;
            const int green = int(120 + 50 * std::sin(x / 13.0 - y / 19.0)) - edge;
            const int blue = int(110 + 60 * std::cos((x + 2 * y) / 53.0)) + edge / 2;
            line[x] = qRgb(red, green, blue);
        }
    }
    return image;
}

/// image compressed by libjpeg-turbo at quality 90.
QByteArray jpegOf(const QImage &image, int subsampling, bool progressive = false)
{
    const std::unique_ptr<void, int (*)(tjhandle)> compressor(tjInitCompress(), &tjDestroy);
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    if (tjCompress2(compressor.get(), image.constBits(), image.width(), int(image.bytesPerLine()),
                    image.height(), TJPF_BGRX, &bytes, &size, subsampling, 90,
                    progressive ? TJFLAG_PROGRESSIVE : 0) != 0)
        qFatal("cannot compress a JPEG fixture: %s", tjGetErrorStr2(compressor.get()));
    const QByteArray jpeg(reinterpret_cast<const char *>(bytes), qsizetype(size));
    tjFree(bytes);
    return jpeg;
}

/// The pieces of a JPEG after its start marker: each marker segment (a scan's with the
/// entropy-coded data that follows it) and the end marker.
QList<QByteArray> jpegPieces(const QByteArray &jpeg)
{
    const auto byte = [&jpeg](qsizetype at) { return int(uchar(jpeg[at])); };
    QList<QByteArray> pieces;
    for (qsizetype at = 2; at + 1 < jpeg.size();) {
        qsizetype end = byte(at + 1) == 0xd9 ? at + 2 : at + 2 + (byte(at + 2) << 8 | byte(at + 3));
        // A scan's data runs up to a marker other than a stuffed zero or a restart.
        while (byte(at + 1) == 0xda &&
               (byte(end) != 0xff || byte(end + 1) == 0 || (byte(end + 1) & 0xf8) == 0xd0))
            ++end;
        pieces.append(jpeg.mid(at, end - at));
        at = end;
    }
    return pieces;
}

/// A grey progressive JPEG by libjpeg-turbo, one table a table segment, rewritten with each AC
/// table under a number of its own and every table defined before the first scan: its AC scans
/// up to the DC's refinement then follow one another with nothing between them.
QByteArray withTablesUpFront(const QByteArray &grey)
{
    QByteArray head = grey.left(2), tables, scans;
    int acTables = 0;
    for (QByteArray piece : jpegPieces(grey)) {
        const int marker = uchar(piece[1]);
        if (marker == 0xc4 && uchar(piece[4]) >> 4 == 1)
            piece[4] = char(0x10 | acTables++);
        if (marker == 0xda && piece[7] != 0) // an AC scan takes the table defined last
            piece[6] = char(acTables - 1);
        (marker == 0xc4 ? tables : scans.isEmpty() && marker != 0xda ? head : scans) += piece;
    }
    if (acTables > 4)
        qFatal("more AC tables than a JPEG numbers");
    return head + tables + scans;
}

/// jpeg with an EXIF block holding one orientation tag right after its start marker, in
/// Intel or Motorola byte order.
QByteArray withOrientation(const QByteArray &jpeg, int orientation, bool bigEndian)
{
    // The header, one entry in the first directory: tag 0x0112, a short, one value, padded;
    // then no next directory.
    const QByteArray value = bigEndian ? QByteArray(1, '\0') + char(orientation)
                                       : char(orientation) + QByteArray(1, '\0');
    const QByteArray tiff = (bigEndian ? QByteArray::fromHex("4d4d002a00000008"
                                                             "0001"
                                                             "0112"
                                                             "0003"
                                                             "00000001")
                                       : QByteArray::fromHex("49492a0008000000"
                                                             "0100"
                                                             "1201"
                                                             "0300"
                                                             "01000000")) +
                            value + QByteArray(6, '\0');
    QByteArray segment = QByteArray("Exif\0\0", 6) + tiff;
    const int length = int(segment.size()) + 2;
    segment.prepend(char(length & 0xff)).prepend(char(length >> 8)).prepend("\xff\xe1", 2);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

QString written(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    writeTextFile(path, bytes);
    return path;
}

/// The mean and the largest difference of two pictures' channels.
struct Difference
{
    double mean = 0;
    int largest = 0;
};

Difference differenceOf(const QImage &a, const QImage &b)
{
    Difference difference;
    qint64 sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) {
                sum += std::abs(d);
                difference.largest = std::max(difference.largest, std::abs(d));
            }
        }
    difference.mean = double(sum) / (3.0 * a.width() * a.height());
    return difference;
}

/// How far a tile decoded at a reduced scale may be from the full decode's: in the mean over
/// its channels, and in any single channel of a pixel.
constexpr double MeanBound = 1.0;
constexpr int LargestBound = 12;

bool near(QRgb colour, QRgb expected)
{
    constexpr int Tolerance = 12;
    return std::abs(qRed(colour) - qRed(expected)) <= Tolerance &&
           std::abs(qGreen(colour) - qGreen(expected)) <= Tolerance &&
           std::abs(qBlue(colour) - qBlue(expected)) <= Tolerance;
}

const QRgb Red = qRgb(220, 30, 30), Green = qRgb(30, 200, 40), Blue = qRgb(30, 40, 210),
           Yellow = qRgb(230, 220, 30);

/// A picture whose quarters are red, green (top), blue and yellow (bottom).
QImage quarters(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           y < height / 2 ? (x < width / 2 ? Red : Green)
                                          : (x < width / 2 ? Blue : Yellow));
    return image;
}

/// Colours at the four corners of a picture: top left, top right, bottom left, bottom right.
using Corners = std::array<QRgb, 4>;

bool cornersAre(const QImage &picture, const Corners &expected)
{
    const int right = picture.width() - 1 - picture.width() / 8;
    const int bottom = picture.height() - 1 - picture.height() / 8;
    const int left = picture.width() / 8, top = picture.height() / 8;
    return near(picture.pixel(left, top), expected[0]) &&
           near(picture.pixel(right, top), expected[1]) &&
           near(picture.pixel(left, bottom), expected[2]) &&
           near(picture.pixel(right, bottom), expected[3]);
}

} // namespace

class TstTileLoader : public QObject
{
    Q_OBJECT

private slots:
    void eachOrientationLoadsUpright_data()
    {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<bool>("bigEndian");
        QTest::addColumn<bool>("turned"); // a quarter turn swaps width and height
        // Where the stored quarters red, green, blue, yellow end up, worked out by hand from
        // what each EXIF orientation means.
        QTest::addColumn<Corners>("corners");
        QTest::newRow("1 as stored") << 1 << false << false << Corners{Red, Green, Blue, Yellow};
        QTest::newRow("2 mirrored") << 2 << false << false << Corners{Green, Red, Yellow, Blue};
        QTest::newRow("3 half turn") << 3 << true << false << Corners{Yellow, Blue, Green, Red};
        QTest::newRow("4 flipped") << 4 << false << false << Corners{Blue, Yellow, Red, Green};
        QTest::newRow("5 transposed") << 5 << false << true << Corners{Red, Blue, Green, Yellow};
        QTest::newRow("6 quarter turn clockwise")
            << 6 << false << true << Corners{Blue, Red, Yellow, Green};
        QTest::newRow("6 in Motorola order")
            << 6 << true << true << Corners{Blue, Red, Yellow, Green};
        QTest::newRow("7 transversed") << 7 << false << true << Corners{Yellow, Green, Blue, Red};
        QTest::newRow("8 quarter turn anticlockwise")
            << 8 << true << true << Corners{Green, Yellow, Red, Blue};
    }

    /// The same upright picture from Qt's reader, from libjpeg-turbo at full size and at a
    /// reduced scale, and as the main picture.
    void eachOrientationLoadsUpright()
    {
        QFETCH(int, orientation);
        QFETCH(bool, bigEndian);
        QFETCH(bool, turned);
        QFETCH(Corners, corners);
        QTemporaryDir dir;
        const QSize stored(96, 64);
        const QSize upright = turned ? stored.transposed() : stored;
        const QString path =
            written(dir, QStringLiteral("photo.jpg"),
                    withOrientation(jpegOf(quarters(stored.width(), stored.height()), TJSAMP_444),
                                    orientation, bigEndian));

        const QImage byQt = loadPicture(path);
        QCOMPARE(byQt.size(), upright);
        QVERIFY(cornersAre(byQt, corners));

        const PictureFile picture(path);
        QCOMPARE(picture.size(), upright);
        QCOMPARE(picture.loaded(upright, Framing::Whole), byQt);

        const QSize tile = upright / 16; // decoded at 1/8
        const QImage reduced = loadTile(path, tile, Framing::Whole);
        QCOMPARE(reduced, stretched(byQt, tile));
        QVERIFY(cornersAre(reduced, corners));

        // Cut around the centre of the upright picture, an odd number of pixels away from
        // the edges, whichever way it is stored.
        const QSize shape = turned ? QSize(64, 63) : QSize(63, 64);
        const QRect middle = turned ? QRect(0, 16, 64, 63) : QRect(16, 0, 63, 64);
        QCOMPARE(loadTile(path, shape, Framing::Cropped), byQt.copy(middle));
        QVERIFY(cornersAre(loadTile(path, QSize(8, 8), Framing::Cropped), corners));

        JobSettings settings;
        settings.MainPicturePath = path;
        settings.OutputSizeFactor = 0.5;
        Surface output;
        const MainPicture mainPicture(settings);
        mainPicture.stretchOver(output);
        const Layout layout = mainPicture.layout();
        QCOMPARE(QSizeF(layout.MainWidth, layout.MainHeight), QSizeF(upright));
        QCOMPARE(output.image(), stretched(byQt, upright / 2));
    }

    void reducedDecodingMatchesTheFullDecode_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("subsampling");
        QTest::addColumn<bool>("progressive");
        QTest::addColumn<QSize>("tile");
        QTest::newRow("1001 x 777, 4:2:0, 1/4")
            << QSize(1001, 777) << int(TJSAMP_420) << false << QSize(100, 78);
        QTest::newRow("1001 x 777, 4:4:4, 1/4")
            << QSize(1001, 777) << int(TJSAMP_444) << false << QSize(100, 78);
        // At 1/8, 126 x 84 for 120 x 80: each tile pixel about one block's mean.
        QTest::newRow("1001 x 667, 4:2:0, 1/4, close to the tile at 1/8")
            << QSize(1001, 667) << int(TJSAMP_420) << false << QSize(120, 80);
        QTest::newRow("1001 x 777, progressive 4:2:0, 1/2")
            << QSize(1001, 777) << int(TJSAMP_420) << true << QSize(200, 150);
        QTest::newRow("999 x 333, 4:2:2, 1/2")
            << QSize(999, 333) << int(TJSAMP_422) << false << QSize(240, 80);
        QTest::newRow("257 x 1023, 4:2:0, 1/8")
            << QSize(257, 1023) << int(TJSAMP_420) << false << QSize(16, 50);
        QTest::newRow("1000 x 776, 4:2:0, 1/4, whole blocks")
            << QSize(1000, 776) << int(TJSAMP_420) << false << QSize(100, 78);
        QTest::newRow("17 x 13, progressive 4:4:4, 1/8, one partial block")
            << QSize(17, 13) << int(TJSAMP_444) << true << QSize(1, 1);
        QTest::newRow("633 x 475, 4:2:0, upscaled")
            << QSize(633, 475) << int(TJSAMP_420) << false << QSize(700, 500);
    }

    /// A JPEG decoded at a reduced scale and stretched gives the tile that its full decode,
    /// stretched with the same average, gives, up to what the reduced decode cannot know: a
    /// block's detail beyond its mean, the decoder's rounding and its chroma handling at that
    /// scale. The scale keeps at least twice the tile's size, which keeps the mean within a
    /// level; a scale that keeps barely the tile's size gave up to 3.7 levels. The bound holds
    /// for whole and partial blocks alike; weighing a partial last block as a whole one gave
    /// means of 4 to 8.5 levels and single pixels 40 to 53 levels apart on these pictures.
    void reducedDecodingMatchesTheFullDecode()
    {
        QFETCH(QSize, size);
        QFETCH(int, subsampling);
        QFETCH(bool, progressive);
        QFETCH(QSize, tile);
        QTemporaryDir dir;
        const QString path =
            written(dir, QStringLiteral("photo.jpg"),
                    jpegOf(photoLike(size.width(), size.height()), subsampling, progressive));

        const Difference difference =
            differenceOf(loadTile(path, tile, Framing::Whole), stretched(loadPicture(path), tile));
        qInfo("mean %.3f, largest %d", difference.mean, difference.largest);
        QVERIFY2(difference.mean <= MeanBound, qPrintable(QString::number(difference.mean)));
        QVERIFY2(difference.largest <= LargestBound,
                 qPrintable(QString::number(difference.largest)));
    }

    void progressiveEighthMatchesTurboJpeg_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("subsampling");
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("taken");
        // Luma alone decodes from its DC at 1/8 in 4:2:0, every component in the others.
        for (const auto &[name, subsampling] :
             {std::pair{"4:2:0", TJSAMP_420}, std::pair{"4:2:2", TJSAMP_422},
              std::pair{"4:4:0", TJSAMP_440}, std::pair{"4:1:1", TJSAMP_411},
              std::pair{"4:4:4", TJSAMP_444}, std::pair{"grey", TJSAMP_GRAY}})
            QTest::addRow("1001 x 777, %s", name)
                << QSize(1001, 777) << int(subsampling) << QString() << true;
        QTest::newRow("17 x 13, one partial block")
            << QSize(17, 13) << int(TJSAMP_420) << QString() << true;
        QTest::newRow("baseline") << QSize(640, 480) << int(TJSAMP_420)
                                  << QStringLiteral("baseline") << false;
        QTest::newRow("cut short")
            << QSize(640, 480) << int(TJSAMP_420) << QStringLiteral("cut short") << false;
        QTest::newRow("the last scan missing")
            << QSize(640, 480) << int(TJSAMP_420) << QStringLiteral("last scan missing") << false;
        QTest::newRow("damaged first scan")
            << QSize(640, 480) << int(TJSAMP_420) << QStringLiteral("damaged first scan") << false;
        QTest::newRow("left-out scans one after the other")
            << QSize(640, 480) << int(TJSAMP_GRAY) << QStringLiteral("tables up front") << true;
        QTest::newRow("a bad table of a left-out scan")
            << QSize(640, 480) << int(TJSAMP_420) << QStringLiteral("bad AC table") << false;
    }

    /// A progressive JPEG decoded at 1/8 from the scans that reach its pixels gives exactly
    /// TurboJPEG's bytes from the whole file; where that cannot be promised the file is left
    /// to TurboJPEG whole (damaged, incomplete, not progressive).
    void progressiveEighthMatchesTurboJpeg()
    {
        QFETCH(QSize, size);
        QFETCH(int, subsampling);
        QFETCH(QString, change);
        QFETCH(bool, taken);
        const QImage photo = photoLike(size.width(), size.height());
        QByteArray jpeg = jpegOf(photo, subsampling, change != QStringLiteral("baseline"));
        const QByteArray endOfImage("\xff\xd9", 2);
        if (change == QStringLiteral("cut short"))
            jpeg.truncate(jpeg.size() / 2);
        if (change == QStringLiteral("last scan missing")) // entropy data never holds FF DA
            jpeg = jpeg.left(jpeg.lastIndexOf("\xff\xda")) + endOfImage;
        if (change == QStringLiteral("damaged first scan")) {
            const qsizetype scan = jpeg.indexOf("\xff\xda");
            // All ones, stuffed: longer than any Huffman code, a warning.
            jpeg.replace(scan + 40, 8, QByteArray("\xff\x00", 2).repeated(4));
        }
        if (change == QStringLiteral("tables up front"))
            jpeg = withTablesUpFront(jpeg);
        if (change == QStringLiteral("bad AC table")) {
            // The table of the luma's first AC scan, which 1/8 leaves out, given two more codes
            // of one bit, more than a bit holds short of all ones; taken from a longer length,
            // so that the table's size holds.
            const QByteArray tables("\xff\xc4", 2);
            qsizetype table = jpeg.indexOf(tables);
            while (uchar(jpeg[table + 4]) != 0x10)
                table = jpeg.indexOf(tables, table + 1);
            qsizetype longer = table + 6;
            while (uchar(jpeg[longer]) < 2)
                ++longer;
            jpeg[table + 5] = char(jpeg[table + 5] + 2);
            jpeg[longer] = char(jpeg[longer] - 2);
        }
        const QSize scaled((size.width() + 7) / 8, (size.height() + 7) / 8);
        const qsizetype stride = 4 * scaled.width();
        QByteArray ours(stride * scaled.height(), '\0'), whole(ours.size(), '\0');
        const bool decoded =
            decodeProgressiveEighth(jpeg, reinterpret_cast<uchar *>(ours.data()), scaled, stride);
        QCOMPARE(decoded, taken);
        const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), &tjDestroy);
        const int wholeDecoded = tjDecompress2(
            decoder.get(), reinterpret_cast<const uchar *>(jpeg.constData()),
            static_cast<unsigned long>(jpeg.size()), reinterpret_cast<uchar *>(whole.data()),
            scaled.width(), int(stride), scaled.height(), TJPF_BGRX, 0);
        if (change == QStringLiteral("bad AC table")) // the whole file fails, as it should
            QCOMPARE(tjGetErrorCode(decoder.get()), int(TJERR_FATAL));
        if (!decoded)
            return;
        QCOMPARE(wholeDecoded, 0);
        QVERIFY(ours == whole);
    }

    void otherFormatsLoadAsFromMemory_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QImage>("picture");
        QImage transparent = photoLike(301, 203).convertToFormat(QImage::Format_ARGB32);
        for (int x = 0; x < transparent.width(); x += 2)
            transparent.setPixel(x, x % transparent.height(), qRgba(0, 0, 0, 0));
        QTest::newRow("BMP, 24 bits")
            << "photo.bmp" << photoLike(301, 203).convertToFormat(QImage::Format_RGB888);
        QTest::newRow("BMP, 8 bits")
            << "photo.bmp" << photoLike(301, 203).convertToFormat(QImage::Format_Indexed8);
        QTest::newRow("GIF") << "photo.gif" << quarters(301, 203);
        QTest::newRow("PNG, transparent") << "photo.png" << transparent;
    }

    /// A picture that Qt's readers decode is read from its file as it is decoded, and comes
    /// out as the same decode from the file's bytes in memory does.
    void otherFormatsLoadAsFromMemory()
    {
        QFETCH(QString, name);
        QFETCH(QImage, picture);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        if (name.endsWith(QStringLiteral(".gif")))
            writeGif(picture, path);
        else
            QVERIFY(picture.save(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QBuffer bytes;
        bytes.setData(file.readAll());
        bytes.open(QIODevice::ReadOnly);

        const QSize tile(40, 30);
        QCOMPARE(loadTile(path, tile, Framing::Whole),
                 stretched(decodePicture(bytes, bytes.size(), path), tile));
    }

    void streamedBmpsLoadAsQtReadsThem_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("change");
        // Rows of 3, 6 and 9 bytes padded to whole words, and none padded.
        for (const int width : {1, 2, 3, 4})
            QTest::addRow("%d x 7", width) << QSize(width, 7) << QString();
        QTest::newRow("rows cut short") << QSize(301, 203) << QStringLiteral("cut rows");
        QTest::newRow("a row cut short") << QSize(301, 203) << QStringLiteral("cut a row");
        QTest::newRow("rows after a gap") << QSize(301, 203) << QStringLiteral("gap");
        QTest::newRow("nothing after the headers") << QSize(301, 203) << QStringLiteral("no rows");
        QTest::newRow("headers cut short") << QSize(301, 203) << QStringLiteral("cut headers");
        QTest::newRow("top down, left to Qt") << QSize(301, 203) << QStringLiteral("top down");
    }

    /// An uncompressed 24-bit BMP streamed row by row into the stretch gives the tile that Qt's
    /// reader gives, for a file cut short too (whole rows from the bottom, the rest black) or
    /// whose rows start past its headers; a file that Qt finds no picture in is none either.
    void streamedBmpsLoadAsQtReadsThem()
    {
        QFETCH(QSize, size);
        QFETCH(QString, change);
        QBuffer saved;
        saved.open(QIODevice::WriteOnly);
        QVERIFY(photoLike(size.width(), size.height())
                    .convertToFormat(QImage::Format_RGB888)
                    .save(&saved, "BMP"));
        QByteArray bmp = saved.data();
        constexpr int Headers = 54;
        const auto setWord = [&bmp](int at, qint32 value) {
            for (int k = 0; k < 4; ++k)
                bmp[at + k] = char(value >> (8 * k));
        };
        const qsizetype rowBytes = (3 * size.width() + 3) / 4 * 4;
        if (change == QStringLiteral("cut rows"))
            bmp.truncate(Headers + 50 * rowBytes);
        if (change == QStringLiteral("cut a row"))
            bmp.chop(rowBytes / 2);
        if (change == QStringLiteral("gap")) {
            bmp.insert(Headers, QByteArray(100, '\x55'));
            setWord(10, Headers + 100);
        }
        if (change == QStringLiteral("no rows"))
            bmp.truncate(Headers);
        if (change == QStringLiteral("cut headers"))
            bmp.truncate(40);
        if (change == QStringLiteral("top down")) {
            // The rows as they are, the height negative: the picture upside down.
            setWord(22, -size.height());
        }
        QTemporaryDir dir;
        const QString path = written(dir, QStringLiteral("scan.bmp"), bmp);
        QBuffer bytes(&bmp);
        bytes.open(QIODevice::ReadOnly);

        const QSize tile(40, 30);
        std::optional<QImage> byQt;
        try {
            byQt = stretched(decodePicture(bytes, bmp.size(), path), tile);
        } catch (const JobError &error) {
            QCOMPARE(error.code(), ErrorCode::NotAPicture);
        }
        if (!byQt) {
            QVERIFY_THROWS_EXCEPTION(JobError, loadTile(path, tile, Framing::Whole));
            return;
        }
        QCOMPARE(loadTile(path, tile, Framing::Whole), *byQt);
    }

    /// The main picture is loaded and stretched as its tiles are, so a JPEG that is the main
    /// picture and its only source matches itself exactly.
    void aJpegMatchedAgainstItselfScoresFullMarks()
    {
        JobFixture job;
        const QByteArray photo = jpegOf(photoLike(1001, 777), TJSAMP_420);
        writeTextFile(job.path(QStringLiteral("main.jpg")), photo);
        writeTextFile(job.path(QStringLiteral("sources/same.jpg")), photo);
        job.set(JobField::MainPicture, job.path(QStringLiteral("main.jpg")));
        job.set(JobField::TileWidth, QStringLiteral("100"));
        job.set(JobField::TileHeight, QStringLiteral("78"));
        job.set(JobField::SubgridFactor, QStringLiteral("2"));
        job.set(JobField::OutputSizeFactor, QStringLiteral("0.1"));
        QVERIFY(job.run());
        QVERIFY2(job.host.statuses.last().startsWith(QStringLiteral("Done!\r\nScore: 100%\r\n")),
                 qPrintable(job.host.statuses.last()));
    }

    void aFileReadOnceGivesItsBytesWhateverIsAsked_data()
    {
        QTest::addColumn<qint64>("fileBytes");
        QTest::addColumn<qint64>("headBytes");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        constexpr qint64 KiB = 1024;
        const auto row = [](const char *name, qint64 file, qint64 head, qint64 at, qint64 length) {
            QTest::newRow(name) << file << head << at << length;
        };
        row("small, past its end", 1000, 16, 990, 20);
        row("large, across the end of the head", 300 * KiB, 16, 200 * KiB, 100 * KiB);
        row("large, past the head", 900 * KiB, 300 * KiB, 500 * KiB, KiB);
        row("large, from its start to its end", 700 * KiB, 600 * KiB, 0, 700 * KiB);
        row("empty", 0, 16, 0, KiB);
    }

    /// What a file's head held, what is read from it in parts and all of it are the file's
    /// bytes, however much was read before.
    void aFileReadOnceGivesItsBytesWhateverIsAsked()
    {
        QFETCH(qint64, fileBytes);
        QFETCH(qint64, headBytes);
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QByteArray bytes(fileBytes, Qt::Uninitialized);
        for (qint64 k = 0; k < fileBytes; ++k)
            bytes[k] = char(k * 131 / 7);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("bytes"));
        writeTextFile(path, bytes);

        const OpenedPictureFile file(path);
        QCOMPARE(file.head(headBytes), QByteArrayView(bytes).first(std::min(headBytes, fileBytes)));
        QByteArray part(length, Qt::Uninitialized);
        const qint64 expected = std::clamp<qint64>(fileBytes - offset, 0, length);
        QCOMPARE(file.readAt(offset, part.data(), length), expected);
        QCOMPARE(QByteArrayView(part).first(expected),
                 QByteArrayView(bytes).sliced(std::min(offset, fileBytes), expected));
        QCOMPARE(file.contents(), QByteArrayView(bytes));
    }
};

QTEST_GUILESS_MAIN(TstTileLoader)
#include "tst_tileloader.moc"
