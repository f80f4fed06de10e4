#include "pictureformat.h"

#include "jpegwriting.h"
#include "platform/backgroundwork.h"
#include "platform/parallel.h"
#include "pngwriting.h"
#include "webpwriting.h"

#include <QFileInfo>
#include <QImageWriter>
#include <QtEndian>

#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

/// Writes image into file; the reason when it cannot.
using Writer = std::optional<QString> (*)(const QImage &image, QIODevice &file,
                                          std::optional<int> quality);

constexpr qint64 BmpHeaderSize = 14 + 40;

/// Bytes of one BMP row: three per pixel, padded to a multiple of four.
qint64 bmpRowSize(qint64 width)
{
    return (3 * width + 3) / 4 * 4;
}

QByteArray bmpHeader(qint64 width, qint64 height)
{
    const qint64 pixelBytes = bmpRowSize(width) * height;
    QByteArray header(BmpHeaderSize, Qt::Uninitialized);
    auto *out = reinterpret_cast<uchar *>(header.data());
    const auto put16 = [&out](quint32 value) {
        qToLittleEndian(quint16(value), out);
        out += 2;
    };
    const auto put32 = [&out](quint32 value) {
        qToLittleEndian(value, out);
        out += 4;
    };
    put16('B' | ('M' << 8));
    put32(quint32(BmpHeaderSize + pixelBytes));
    put32(0);
    put32(BmpHeaderSize);
    put32(40); // BITMAPINFOHEADER
    put32(quint32(width));
    put32(quint32(height)); // positive: bottom-up rows
    put16(1);
    put16(24);
    put32(0); // no compression
    put32(quint32(pixelBytes));
    put32(2835); // 72 dots per inch
    put32(2835);
    put32(0);
    put32(0);
    return header;
}

std::optional<QString> writeBmp(const QImage &image, QIODevice &file, std::optional<int>);
std::optional<QString> writeTiff(const QImage &image, QIODevice &file, std::optional<int>);

using namespace Qt::Literals::StringLiterals;

bool anySize(qint64, qint64)
{
    return true;
}

/// Within the sides that a format's own fields can hold, or that its library reads back.
template<qint64 Longest> bool sidesWithin(qint64 width, qint64 height)
{
    return std::max(width, height) <= Longest;
}

/// BMP sizes are signed 32-bit numbers.
bool bmpFits(qint64 width, qint64 height)
{
    return BmpHeaderSize + bmpRowSize(width) * height <= std::numeric_limits<qint32>::max();
}

/// A TIFF's offsets are 32-bit, and Qt writes an opaque one with 3 bytes a pixel.
bool tiffFits(qint64 width, qint64 height)
{
    return 3 * width * height + (qint64(1) << 20) <= std::numeric_limits<quint32>::max();
}

/// Everything the program knows of one format.
struct FormatEntry
{
    QLatin1StringView title;
    std::initializer_list<QLatin1StringView> suffixes;
    /// The format when a mosaic can be written in it; nothing for one that is only read.
    std::optional<PictureFormat> format = std::nullopt;
    /// Nothing for a format only read, and for a Deep Zoom pyramid, which is many files.
    Writer write = nullptr;
    /// The name of Qt's writer for a format that Qt writes, whose plug-in may be missing.
    const char *qtName = nullptr;
    /// Whether a quality can be chosen for it.
    bool lossy = false;
    /// Whether a picture of width × height fits in one of its files, and the largest that does,
    /// in words.
    bool (*fits)(qint64 width, qint64 height) = anySize;
    QLatin1StringView largest = {};
    /// Whether a source folder's picture can be in it: a Deep Zoom file only describes a
    /// pyramid.
    bool scanned = true;
};

const FormatEntry Formats[] = {
    {.title = "BMP"_L1,
     .suffixes = {"bmp"_L1},
     .format = PictureFormat::Bmp,
     .write = writeBmp,
     .fits = bmpFits,
     .largest = "2 GiB"_L1},
    {.title = "PNG"_L1,
     .suffixes = {"png"_L1},
     .format = PictureFormat::Png,
     .write = [](const QImage &image, QIODevice &file,
                 std::optional<int>) { return writePng(image, file); },
     // libpng reads no side beyond its default limit.
     .fits = sidesWithin<1000000>,
     .largest = "1000000 pixels a side"_L1},
    {.title = "JPEG"_L1,
     .suffixes = {"jpg"_L1, "jpeg"_L1},
     .format = PictureFormat::Jpeg,
     .write = writeJpeg,
     .lossy = true,
     .fits = sidesWithin<65500>,
     .largest = "65500 pixels a side"_L1},
    {.title = "WebP"_L1,
     .suffixes = {"webp"_L1},
     .format = PictureFormat::WebP,
     .write = writeWebP,
     .lossy = true,
     .fits = sidesWithin<16383>,
     .largest = "16383 pixels a side"_L1},
    {.title = "TIFF"_L1,
     .suffixes = {"tif"_L1, "tiff"_L1},
     .format = PictureFormat::Tiff,
     .write = writeTiff,
     .qtName = "tiff",
     .fits = tiffFits,
     .largest = "4 GiB"_L1},
    // Tiles of 254 pixels, whatever the picture's size.
    {.title = "Deep Zoom"_L1,
     .suffixes = {"dzi"_L1},
     .format = PictureFormat::DeepZoom,
     .lossy = true,
     .scanned = false},
    // Read only.
    {.title = "GIF"_L1, .suffixes = {"gif"_L1}},
};

const FormatEntry &entryOf(PictureFormat format)
{
    return *std::find_if(std::begin(Formats), std::end(Formats),
                         [format](const FormatEntry &entry) { return entry.format == format; });
}

/// A mosaic can be written in the format: the program writes it, or Qt's writer is installed.
bool isWritable(const FormatEntry &entry)
{
    return entry.format &&
           (!entry.qtName || QImageWriter::supportedImageFormats().contains(entry.qtName));
}

/// A BMP row of width pixels from line: blue, green and red of each pixel, then zeros up to
/// rowSize.
void bmpRowByPixel(const QRgb *line, int width, uchar *row, qint64 rowSize)
{
    for (int x = 0; x < width; ++x) {
        row[3 * x] = uchar(qBlue(line[x]));
        row[3 * x + 1] = uchar(qGreen(line[x]));
        row[3 * x + 2] = uchar(qRed(line[x]));
    }
    std::fill(row + 3 * width, row + rowSize, uchar(0));
}

/// bmpRowByPixel() four pixels at a time: their bytes in memory are blue, green, red and
/// one more, which a shuffle leaves out.
__attribute__((target("ssse3"))) void bmpRowByFour(const QRgb *line, int width, uchar *row,
                                                   qint64 rowSize)
{
    const __m128i leaveOutFourth =
        _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int x = 0;
    // Each store writes 4 bytes beyond its 3 pixels, which the next one overwrites: it stops
    // short of the row's end.
    for (; x + 6 <= width; x += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row + 3 * x),
                         _mm_shuffle_epi8(four, leaveOutFourth));
    }
    bmpRowByPixel(line + x, width - x, row + 3 * x, rowSize - 3 * x);
}

void bmpRow(const QRgb *line, int width, uchar *row, qint64 rowSize)
{
    static const bool byFour = __builtin_cpu_supports("ssse3");
    (byFour ? bmpRowByFour : bmpRowByPixel)(line, width, row, rowSize);
}

/// How much of a BMP is converted at a time: a few MiB, whatever the picture's size.
constexpr qint64 BmpBandBytes = qint64(2) << 20;

/// A 24-bit bottom-up BMP, converted and written band by band: the worker threads convert a
/// band while the one before is written.
std::optional<QString> writeBmp(const QImage &image, QIODevice &file, std::optional<int>)
{
    const int width = image.width();
    const int height = image.height();
    const qint64 rowSize = bmpRowSize(width);
    const QByteArray header = bmpHeader(width, height);
    if (file.write(header) != header.size())
        return file.errorString();
    const int bandRows = int(std::clamp<qint64>(BmpBandBytes / rowSize, 1, height));
    QByteArray bands[2] = {QByteArray(bandRows * rowSize, Qt::Uninitialized),
                           QByteArray(bandRows * rowSize, Qt::Uninitialized)};
    std::optional<BackgroundWork> writing;
    bool written = true;
    for (int first = 0, current = 0; first < height; first += bandRows, current = 1 - current) {
        const int rows = std::min(bandRows, height - first);
        QByteArray &band = bands[current];
        parallelFor(rows, [&](int k) {
            bmpRow(reinterpret_cast<const QRgb *>(image.constScanLine(height - 1 - (first + k))),
                   width, reinterpret_cast<uchar *>(band.data()) + k * rowSize, rowSize);
        });
        if (writing)
            writing->finish();
        if (!written)
            return file.errorString();
        writing.emplace([&file, &band, &written, bytes = rows * rowSize] {
            written = file.write(band.constData(), bytes) == bytes;
        });
    }
    writing->finish();
    return written ? std::nullopt : std::optional<QString>(file.errorString());
}

/// Uncompressed, as sizeRefusal() counts it.
std::optional<QString> writeTiff(const QImage &image, QIODevice &file, std::optional<int>)
{
    QImageWriter writer(&file, entryOf(PictureFormat::Tiff).qtName);
    writer.setCompression(0);
    if (!writer.write(image))
        return writer.errorString();
    return std::nullopt;
}

} // namespace

std::optional<PictureFormat> pictureFormatOf(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix.isEmpty())
        return PictureFormat::Bmp;
    for (const FormatEntry &entry : Formats) {
        if (std::ranges::find(entry.suffixes, suffix) != entry.suffixes.end())
            return isWritable(entry) ? entry.format : std::nullopt;
    }
    return std::nullopt;
}

QStringList writableSuffixes()
{
    QStringList suffixes;
    for (const FormatEntry &entry : Formats) {
        if (isWritable(entry)) {
            for (QLatin1StringView suffix : entry.suffixes)
                suffixes << suffix;
        }
    }
    return suffixes;
}

QStringList knownPictureSuffixes()
{
    QStringList suffixes;
    for (const FormatEntry &entry : Formats) {
        if (entry.scanned) {
            for (QLatin1StringView suffix : entry.suffixes)
                suffixes << suffix;
        }
    }
    return suffixes;
}

bool takesQuality(PictureFormat format)
{
    return entryOf(format).lossy;
}

std::optional<QString> sizeRefusal(PictureFormat format, QSize size)
{
    const QString picture =
        u"The output picture of %1 x %2 pixels"_s.arg(size.width()).arg(size.height());
    if (size.isEmpty())
        return picture + u" is empty. Increase the output size factor."_s;
    const FormatEntry &entry = entryOf(format);
    if (entry.fits(size.width(), size.height()))
        return std::nullopt;
    return picture + u" is too large for a %1 file, which holds at most %2. Decrease the output "
                     "size factor."_s.arg(entry.title, entry.largest);
}

ContentWriter pictureWriter(const QImage &image, PictureFormat format, std::optional<int> quality)
{
    return [&image, format, quality](QIODevice &file) -> std::optional<QString> {
        if (std::optional<QString> refusal = sizeRefusal(format, image.size()))
            return refusal;
        return entryOf(format).write(image, file, quality);
    };
}
