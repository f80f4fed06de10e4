#include "imaging/surface.h"
#include "job/signatures.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QImageWriter>
#include <QTest>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

namespace {

void putLittleEndian(QByteArray &bytes, qsizetype offset, quint32 value, int size)
{
    for (int k = 0; k < size; ++k)
        bytes[offset + k] = char((value >> (8 * k)) & 0xff);
}

void putBigEndian16(QByteArray &bytes, qsizetype offset, quint16 value)
{
    bytes[offset] = char(value >> 8);
    bytes[offset + 1] = char(value & 0xff);
}

/// A small picture with a different colour in every pixel, so that damage shows anywhere.
QImage gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, 128));
    return image;
}

/// An indexed picture whose colour 0 is black.
QImage indexedGradient(int width, int height, int colours)
{
    QImage image(width, height, QImage::Format_Indexed8);
    image.setColorCount(colours);
    for (int i = 0; i < colours; ++i)
        image.setColor(i, qRgb(i * 255 / colours, i * 97 % 256, i * 31 % 256));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, uint((x + y) % colours));
    return image;
}

QByteArray encoded(const QImage &image, const char *format, bool progressive = false)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    if (!writer.write(image))
        qFatal("cannot encode a %s fixture", format);
    return bytes;
}

QByteArray gifBytes(const QImage &image)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fixture.gif"));
    writeGif(image, path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read back the GIF fixture");
    return file.readAll();
}

/// A 16 x 12 BMP in RLE8: runs, an absolute run, a jump, and an end of the picture after six
/// rows, which leaves the rows above unpainted as the format allows.
QByteArray rle8Bmp()
{
    // Row by row from the bottom: two runs; four pixels as they are and a run; a jump to x 4 of
    // the row after next and a run; two full runs; the end of the picture.
    const QByteArray runs = QByteArray::fromHex("0801 0802 0000  0004 01020301 0c03 0000"
                                                "0002 0401 0401 0000  1002 0000 1003 0001");
    const QByteArray palette = QByteArray::fromHex("00000000 0000ff00 00ff0000 ff000000");
    const quint32 dataOffset = 14 + 40 + quint32(palette.size());
    QByteArray bmp;
    QDataStream out(&bmp, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("BM", 2);
    out << quint32(dataOffset + quint32(runs.size())) << quint32(0) << dataOffset;
    out << quint32(40) << qint32(16) << qint32(12) << quint16(1) << quint16(8)
        << quint32(1) /* RLE8 */ << quint32(runs.size()) << quint32(0) << quint32(0)
        << quint32(4) /* colours */ << quint32(0);
    return bmp + palette + runs;
}

/// A valid picture to damage; its format says where the damage to its header aims.
struct Fixture
{
    enum class Format { Bmp, Jpeg, Gif };

    QString name;
    QString extension;
    Format format;
    QByteArray bytes;
};

/// The offset of a JPEG's frame header (SOF0 or SOF2): height at +5, width at +7, big-endian.
qsizetype frameHeaderOffset(const QByteArray &jpeg)
{
    for (qsizetype i = 2; i + 9 < jpeg.size(); ++i)
        if (uchar(jpeg[i]) == 0xff && (uchar(jpeg[i + 1]) == 0xc0 || uchar(jpeg[i + 1]) == 0xc2))
            return i;
    qFatal("the JPEG fixture has no frame header");
}

std::vector<Fixture> validFixtures()
{
    using F = Fixture::Format;
    return {
        {QStringLiteral("bmp24"), QStringLiteral("bmp"), F::Bmp, encoded(gradient(16, 12), "bmp")},
        {QStringLiteral("bmp8"), QStringLiteral("bmp"), F::Bmp,
         encoded(indexedGradient(16, 12, 40), "bmp")},
        {QStringLiteral("bmp4"), QStringLiteral("bmp"), F::Bmp,
         encoded(indexedGradient(16, 12, 4), "bmp")},
        {QStringLiteral("bmp1"), QStringLiteral("bmp"), F::Bmp,
         encoded(gradient(16, 12).convertToFormat(QImage::Format_Mono), "bmp")},
        {QStringLiteral("rle8"), QStringLiteral("bmp"), F::Bmp, rle8Bmp()},
        {QStringLiteral("jpeg"), QStringLiteral("jpg"), F::Jpeg, encoded(gradient(16, 12), "jpg")},
        {QStringLiteral("progressive"), QStringLiteral("jpg"), F::Jpeg,
         encoded(gradient(16, 12), "jpg", true)},
        {QStringLiteral("gif"), QStringLiteral("gif"), F::Gif,
         gifBytes(indexedGradient(16, 12, 4).convertToFormat(QImage::Format_RGB32))},
    };
}

struct DamagedFile
{
    QString fixture;
    QString damage;
    QByteArray bytes;
};

/// Sizes a header claims, as width and height; each format keeps what fits its fields.
const std::pair<qint64, qint64> AbsurdSizes[] = {
    {65535, 65535},
    {100000, 1},
    {1, 100000},
    {0, 12},
    {16, 0},
    {-16, 12},
    {16, -12},
    {std::numeric_limits<qint32>::max(), std::numeric_limits<qint32>::max()},
    {std::numeric_limits<qint32>::min(), 12},
    {40000, 30000},
    {12000, 9000}};

/// The fixture with its header claiming each absurd size: BMP's 32-bit fields, GIF's screen
/// and its first frame, a JPEG's frame header.
std::vector<QByteArray> sizeClaims(const Fixture &fixture)
{
    std::vector<QByteArray> variants;
    for (const auto &[width, height] : AbsurdSizes) {
        QByteArray bytes = fixture.bytes;
        switch (fixture.format) {
        case Fixture::Format::Bmp:
            putLittleEndian(bytes, 18, quint32(width), 4);
            putLittleEndian(bytes, 22, quint32(height), 4);
            variants.push_back(bytes);
            break;
        case Fixture::Format::Gif:
            putLittleEndian(bytes, 6, quint32(width), 2);
            putLittleEndian(bytes, 8, quint32(height), 2);
            variants.push_back(bytes);
            bytes = fixture.bytes;
            putLittleEndian(bytes, 30, quint32(width), 2);
            putLittleEndian(bytes, 32, quint32(height), 2);
            variants.push_back(bytes);
            break;
        case Fixture::Format::Jpeg: {
            const qsizetype frame = frameHeaderOffset(bytes);
            putBigEndian16(bytes, frame + 5, quint16(height));
            putBigEndian16(bytes, frame + 7, quint16(width));
            variants.push_back(bytes);
            break;
        }
        }
    }
    return variants;
}

/// Header fields other than the size set to values a decoder must refuse or survive:
/// colour counts beyond the palette or the indices, bit depths, compressions and offsets
/// that do not fit, LZW code sizes and JPEG components and precisions out of range.
std::vector<QByteArray> headerNonsense(const Fixture &fixture)
{
    struct Field
    {
        qsizetype offset;
        int size;
        std::vector<quint32> values;
    };
    std::vector<Field> fields;
    switch (fixture.format) {
    case Fixture::Format::Bmp:
        fields = {
            {10, 4, {0, 1, 0x7fffffff, 0xffffffff, quint32(fixture.bytes.size())}}, // data offset
            {14, 4, {0, 12, 39, 108, 124, 0xffffffff}},                             // header size
            {26, 2, {0, 2}},                                                        // planes
            {28, 2, {0, 2, 3, 7, 16, 32, 64, 0xffff}},  // bits per pixel
            {30, 4, {1, 2, 3, 4, 5, 0xffffffff}},       // compression
            {46, 4, {1, 2, 255, 256, 257, 0xffffffff}}, // colours used
        };
        break;
    case Fixture::Format::Gif:
        fields = {
            {10, 1, {0x00, 0x80, 0x87, 0xff}}, // global palette: none, 2 colours, 256 claimed
            {11, 1, {3, 255}},                 // background colour beyond the palette
            {34, 1, {0x80, 0x87, 0x40}},       // a local palette claimed, interlacing
            {35, 1, {0, 1, 8, 11, 12, 255}},   // LZW minimum code size
        };
        break;
    case Fixture::Format::Jpeg: {
        const qsizetype frame = frameHeaderOffset(fixture.bytes);
        fields = {
            {frame + 4, 1, {0, 1, 12, 16, 255}}, // sample precision
            {frame + 9, 1, {0, 1, 2, 4, 255}},   // components
            {frame + 11, 1, {0x00, 0x44, 0xff}}, // first component's sampling
        };
        break;
    }
    }
    std::vector<QByteArray> variants;
    for (const Field &field : fields) {
        for (quint32 value : field.values) {
            QByteArray bytes = fixture.bytes;
            putLittleEndian(bytes, field.offset, value, field.size);
            variants.push_back(bytes);
        }
    }
    return variants;
}

/// Every damaged variant of the fixtures: every shorter length, random bytes changed, sizes
/// claimed, header fields out of range, and one empty file. The random changes come from a
/// fixed seed and the generator's raw output (the standard distributions differ between
/// libraries), so every run and every machine damages the same bytes.
std::vector<DamagedFile> damagedVariants(const std::vector<Fixture> &fixtures)
{
    std::mt19937 random(20080305);
    std::vector<DamagedFile> variants;
    variants.push_back({QStringLiteral("none"), QStringLiteral("empty"), QByteArray()});
    for (const Fixture &fixture : fixtures) {
        for (qsizetype length = 1; length < fixture.bytes.size(); ++length)
            variants.push_back(
                {fixture.name, QStringLiteral("truncated"), fixture.bytes.left(length)});
        for (int k = 0; k < 60; ++k) {
            QByteArray bytes = fixture.bytes;
            const int changes = 1 + int(random() % 8);
            for (int c = 0; c < changes; ++c)
                bytes[qsizetype(random() % quint32(bytes.size()))] = char(random() & 0xff);
            variants.push_back({fixture.name, QStringLiteral("bytes changed"), bytes});
        }
        for (const QByteArray &bytes : sizeClaims(fixture))
            variants.push_back({fixture.name, QStringLiteral("size claimed"), bytes});
        for (const QByteArray &bytes : headerNonsense(fixture))
            variants.push_back({fixture.name, QStringLiteral("header field"), bytes});
    }
    return variants;
}

/// Whether picture j's signature is CorruptSignature everywhere, or else a colour mean
/// everywhere; anything else is a half-examined picture.
enum class Examined { Decoded, Corrupt, Inconsistent };

Examined examinedAs(const TileSignatures &signatures, qint32 j)
{
    int corrupt = 0, means = 0;
    const int factor = signatures.subgridFactor();
    for (int channel = 0; channel < 3; ++channel)
        for (int c = 0; c < factor; ++c)
            for (int r = 0; r < factor; ++r) {
                const double value = signatures.mean(channel, signatures.index(c, r, j));
                if (value == CorruptSignature)
                    ++corrupt;
                else if (value >= 0 && value <= 255)
                    ++means;
            }
    const int entries = 3 * factor * factor;
    return corrupt == entries ? Examined::Corrupt
           : means == entries ? Examined::Decoded
                              : Examined::Inconsistent;
}

/// Frees a few pictures of size and format filled with pattern, so that the next picture of
/// that size is likely to be given their memory.
void leaveMemoryBehind(QSize size, QImage::Format format, uint pattern)
{
    std::vector<QImage> pictures;
    for (int k = 0; k < 8; ++k) {
        pictures.emplace_back(size, format);
        pictures.back().fill(pattern);
    }
}

} // namespace

class TstDamagedPictures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_fixtures = validFixtures();
        m_variants = damagedVariants(m_fixtures);
    }

    /// A whole job over a folder of damaged pictures with the good ones last: every damaged
    /// file decodes or is counted corrupt, and the job ends with its mosaic.
    void aJobGoesOnPastDamagedPictures()
    {
        JobFixture job;
        writeImage(gradient(32, 24), job.path(QStringLiteral("main.bmp")));
        for (std::size_t i = 0; i < m_variants.size(); ++i) {
            const DamagedFile &variant = m_variants[i];
            writeTextFile(job.path(QStringLiteral("sources/%1-%2-%3.bmp")
                                       .arg(i, 4, 10, QLatin1Char('0'))
                                       .arg(variant.fixture, variant.damage)),
                          variant.bytes);
        }
        for (const Fixture &fixture : m_fixtures)
            writeTextFile(
                job.path(QStringLiteral("sources/good-%1.%2").arg(fixture.name, fixture.extension)),
                fixture.bytes);
        job.set(JobField::TileWidth, QStringLiteral("8"));
        job.set(JobField::TileHeight, QStringLiteral("8"));
        job.set(JobField::OutputSizeFactor, QStringLiteral("1"));
        job.set(JobField::SubgridFactor, QStringLiteral("2"));

        QVERIFY2(job.run(), qPrintable(job.host.statuses.last()));
        QCOMPARE(job.outputFiles().size(), 1);

        const SourceList &sources = job.workspace.sources;
        const qsizetype goodCount = qsizetype(m_fixtures.size());
        QCOMPARE(sources.count(), qint32(m_variants.size()) + goodCount);
        std::map<QString, std::pair<int, int>> byDamage; // decoded, corrupt
        int decoded = 0, corrupt = 0;
        for (qint32 j = 1; j <= sources.count(); ++j) {
            const Examined examined = examinedAs(job.workspace.signatures, j);
            QVERIFY2(examined != Examined::Inconsistent, qPrintable(sources.at(j)));
            if (j > sources.count() - goodCount) {
                QVERIFY2(examined == Examined::Decoded, qPrintable(sources.at(j)));
                continue;
            }
            const QString damage = m_variants[std::size_t(j - 1)].damage;
            if (examined == Examined::Decoded) {
                ++decoded;
                ++byDamage[damage].first;
            } else {
                ++corrupt;
                ++byDamage[damage].second;
            }
        }
        const QString warning =
            QStringLiteral("%1 pictures will be ignored because they are corrupt.").arg(corrupt);
        QVERIFY2(std::any_of(job.host.messages.begin(), job.host.messages.end(),
                             [&](const ShownMessage &message) { return message.text == warning; }),
                 qPrintable(warning));

        qInfo("%d damaged variants: %d decoded, %d counted corrupt", int(m_variants.size()),
              decoded, corrupt);
        for (const auto &[damage, counts] : byDamage)
            qInfo("  %s: %d decoded, %d counted corrupt", qPrintable(damage), counts.first,
                  counts.second);
    }

    /// The main picture is loaded whole rather than at tile size: every damaged file either
    /// loads or is refused as not a picture or too large.
    void aDamagedMainPictureIsRefusedWithItsOwnError()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("main.bmp"));
        int loaded = 0, refused = 0;
        for (const DamagedFile &variant : m_variants) {
            writeTextFile(path, variant.bytes);
            try {
                loadPicture(path);
                ++loaded;
            } catch (const JobError &error) {
                QVERIFY2(error.code() == ErrorCode::NotAPicture ||
                             error.code() == ErrorCode::SurfaceTooLarge,
                         qPrintable(error.description()));
                ++refused;
            }
        }
        qInfo("%d loaded, %d refused", loaded, refused);
    }

    void unreachedRowsAreBlackEveryTime_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QPoint>("unreached");
        const QByteArray direct = encoded(gradient(16, 12), "bmp");
        const QByteArray indexed = encoded(indexedGradient(16, 12, 40), "bmp");
        // BMP rows run from the bottom up, so a cut file lacks the top rows.
        QTest::newRow("24-bit cut after half the rows") << direct.left(54 + 6 * 48) << QPoint(3, 2);
        QTest::newRow("8-bit cut after half the rows")
            << indexed.left(indexed.size() - 6 * 16) << QPoint(3, 2);
        QTest::newRow("RLE8 ending after six rows") << rle8Bmp() << QPoint(3, 2);
        QTest::newRow("RLE8 jumping over pixels") << rle8Bmp() << QPoint(1, 9);
    }

    /// Qt's BMP reader leaves the pixels that a file never reaches as the memory held them;
    /// they must come out the same, black, whatever was there before.
    void unreachedRowsAreBlackEveryTime()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QPoint, unreached);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("damaged.bmp"));
        writeTextFile(path, bytes);

        QImage decodings[2];
        // Near black, and colours 1 and 2 of an indexed picture.
        const uint patterns[2] = {0xff010101, 0xff020202};
        for (int k = 0; k < 2; ++k) {
            for (QImage::Format format : {QImage::Format_RGB32, QImage::Format_Indexed8})
                leaveMemoryBehind(QSize(16, 12), format, patterns[k]);
            decodings[k] = loadPicture(path);
        }
        QCOMPARE(decodings[0], decodings[1]);
        QCOMPARE(decodings[0].pixel(unreached), qRgb(0, 0, 0));
    }

private:
    std::vector<Fixture> m_fixtures;
    std::vector<DamagedFile> m_variants;
};

QTEST_GUILESS_MAIN(TstDamagedPictures)
#include "tst_damagedpictures.moc"
