#include "pictureformat.h"

#include "jpegwriting.h"
#include "platform/parallel.h"
#include "pngwriting.h"
#include "webpwriting.h"

#include <QFileInfo>
#include <QImageWriter>
#include <QtEndian>

#include <algorithm>
#include <limits>

namespace {

/// Writes image into file; the reason when it cannot.
using Writer = std::optional<QString> (*)(const QImage &image, QIODevice &file,
                                          std::optional<int> quality);

struct FormatEntry
{
    PictureFormat format;
    /// The name of Qt's writer for the format, for those not written here.
    const char *qtName;
    QLatin1StringView title;
    std::initializer_list<QLatin1StringView> suffixes;
    /// Nothing for a Deep Zoom pyramid, which is many files.
    Writer write;
};

std::optional<QString> writeBmp(const QImage &image, QIODevice &file, std::optional<int>);
std::optional<QString> writeTiff(const QImage &image, QIODevice &file, std::optional<int>);

using namespace Qt::Literals::StringLiterals;

const FormatEntry Formats[] = {
    {PictureFormat::Bmp, nullptr, "BMP"_L1, {"bmp"_L1}, writeBmp},
    {PictureFormat::Png,
     nullptr,
     "PNG"_L1,
     {"png"_L1},
     [](const QImage &image, QIODevice &file, std::optional<int>) {
         return writePng(image, file);
     }},
    {PictureFormat::Jpeg, nullptr, "JPEG"_L1, {"jpg"_L1, "jpeg"_L1}, writeJpeg},
    {PictureFormat::WebP, nullptr, "WebP"_L1, {"webp"_L1}, writeWebP},
    {PictureFormat::Tiff, "tiff", "TIFF"_L1, {"tif"_L1, "tiff"_L1}, writeTiff},
    {PictureFormat::DeepZoom, nullptr, "Deep Zoom"_L1, {"dzi"_L1}, nullptr},
};

const FormatEntry &entryOf(PictureFormat format)
{
    return *std::find_if(std::begin(Formats), std::end(Formats),
                         [format](const FormatEntry &entry) { return entry.format == format; });
}

/// Most formats are ours to write; the others need Qt's writer for them.
bool isWritable(const FormatEntry &entry)
{
    return !entry.qtName || QImageWriter::supportedImageFormats().contains(entry.qtName);
}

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

/// How much of a BMP is converted at a time: a few MiB, whatever the picture's size.
constexpr qint64 BmpBandBytes = qint64(4) << 20;

/// A 24-bit bottom-up BMP, converted and written band by band.
std::optional<QString> writeBmp(const QImage &image, QIODevice &file, std::optional<int>)
{
    const int width = image.width();
    const int height = image.height();
    const qint64 rowSize = bmpRowSize(width);
    const QByteArray header = bmpHeader(width, height);
    if (file.write(header) != header.size())
        return file.errorString();
    const int bandRows = int(std::clamp<qint64>(BmpBandBytes / rowSize, 1, height));
    QByteArray band(bandRows * rowSize, Qt::Uninitialized);
    for (int first = 0; first < height; first += bandRows) {
        const int rows = std::min(bandRows, height - first);
        parallelFor(rows, [&](int k) {
            const auto *line =
                reinterpret_cast<const QRgb *>(image.constScanLine(height - 1 - (first + k)));
            auto *row = reinterpret_cast<uchar *>(band.data()) + k * rowSize;
            for (int x = 0; x < width; ++x) {
                row[3 * x] = uchar(qBlue(line[x]));
                row[3 * x + 1] = uchar(qGreen(line[x]));
                row[3 * x + 2] = uchar(qRed(line[x]));
            }
            std::fill(row + 3 * width, row + rowSize, uchar(0));
        });
        if (file.write(band.constData(), rows * rowSize) != rows * rowSize)
            return file.errorString();
    }
    return std::nullopt;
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
            return isWritable(entry) ? std::optional(entry.format) : std::nullopt;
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
        if (entry.format == PictureFormat::DeepZoom) // a pyramid's description, not a picture
            continue;
        for (QLatin1StringView suffix : entry.suffixes)
            suffixes << suffix;
    }
    return suffixes << u"gif"_s;
}

std::optional<QString> sizeRefusal(PictureFormat format, QSize size)
{
    const qint64 width = size.width();
    const qint64 height = size.height();
    const QString picture = u"The output picture of %1 x %2 pixels"_s.arg(width).arg(height);
    if (size.isEmpty())
        return picture + u" is empty. Increase the output size factor."_s;

    // BMP sizes are signed 32-bit numbers; libpng reads no side beyond its default limit,
    // JPEG and WebP none beyond their formats'; a TIFF's offsets are 32-bit, and Qt writes an
    // opaque one with 3 bytes a pixel.
    std::optional<QString> limit;
    switch (format) {
    case PictureFormat::Bmp:
        if (BmpHeaderSize + bmpRowSize(width) * height > std::numeric_limits<qint32>::max())
            limit = u"2 GiB"_s;
        break;
    case PictureFormat::Png:
        if (std::max(width, height) > 1000000)
            limit = u"1000000 pixels a side"_s;
        break;
    case PictureFormat::Jpeg:
        if (std::max(width, height) > 65500)
            limit = u"65500 pixels a side"_s;
        break;
    case PictureFormat::WebP:
        if (std::max(width, height) > 16383)
            limit = u"16383 pixels a side"_s;
        break;
    case PictureFormat::Tiff:
        if (3 * width * height + (qint64(1) << 20) > std::numeric_limits<quint32>::max())
            limit = u"4 GiB"_s;
        break;
    case PictureFormat::DeepZoom: // tiles of 254 pixels, whatever the picture's size
        break;
    }
    if (!limit)
        return std::nullopt;
    return picture + u" is too large for a %1 file, which holds at most %2. Decrease the output "
                     "size factor."_s.arg(entryOf(format).title, *limit);
}

ContentWriter pictureWriter(const QImage &image, PictureFormat format, std::optional<int> quality)
{
    return [&image, format, quality](QIODevice &file) -> std::optional<QString> {
        if (std::optional<QString> refusal = sizeRefusal(format, image.size()))
            return refusal;
        return entryOf(format).write(image, file, quality);
    };
}
