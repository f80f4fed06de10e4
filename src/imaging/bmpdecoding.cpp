#include "formatdecoders.h"

#include "picturereading.h"
#include "stretch.h"

#include <algorithm>
#include <vector>

namespace {

constexpr qsizetype HeadersBytes = 14 + 40; // the file header and a BITMAPINFOHEADER
constexpr int BytesPerPixel = 3;
/// The sides that Qt's reader, which decodes every other BMP, takes at most.
constexpr int LargestSide = 16384;
/// How much of the file one read takes at most: a band of rows.
constexpr qint64 BandBytes = qint64(1) << 20;

qint64 little(QByteArrayView data, qsizetype at, int bytes)
{
    qint64 value = 0;
    for (int k = bytes - 1; k >= 0; --k)
        value = value << 8 | uchar(data[at + k]);
    return value;
}

/// The common BMP of scans and screenshots, uncompressed 24-bit rows from the bottom up after
/// a BITMAPINFOHEADER, is streamed here; Qt's reader decodes every other kind.
bool recognisesBmp(QByteArrayView head)
{
    if (head.size() < 34 || !head.startsWith("BM"))
        return false;
    const qint64 width = little(head, 18, 4), height = little(head, 22, 4);
    return little(head, 14, 4) == 40 && width > 0 && width <= LargestSide && height > 0 &&
           height <= LargestSide && little(head, 26, 2) == 1 &&
           little(head, 28, 2) == 8 * BytesPerPixel && little(head, 30, 4) == 0;
}

struct Layout
{
    QSize size;
    qint64 rowBytes;   // a row's pixels padded to whole 32-bit words
    qint64 dataStart;  // where the bottom row begins
    qint64 rowsStored; // the rows from the bottom up that the file holds whole
};

/// Where the rows lie, as Qt's reader finds them: after the headers, or from the data offset
/// where that lies beyond them; a file cut short holds whole rows from the bottom up to where
/// it ends, and the rows above them are black.
Layout layoutOf(const OpenedPictureFile &file, const QString &path)
{
    const QByteArrayView head = file.head(HeadersBytes);
    // With nothing after the headers Qt's reader finds no picture.
    if (head.size() < HeadersBytes || file.size() == HeadersBytes)
        throw damagedPicture(path, QStringLiteral("it is cut short"));
    Layout layout;
    layout.size = QSize(int(little(head, 18, 4)), int(little(head, 22, 4)));
    layout.rowBytes = (qint64(layout.size.width()) * 8 * BytesPerPixel + 31) / 32 * 4;
    const qint64 offset = little(head, 10, 4);
    layout.dataStart =
        offset < (qint64(1) << 31) ? std::max(offset, qint64(HeadersBytes)) : qint64(HeadersBytes);
    layout.rowsStored = std::clamp<qint64>((file.size() - layout.dataStart) / layout.rowBytes, 0,
                                           layout.size.height());
    return layout;
}

/// Rows of a band read at once, at least one.
qint64 bandRows(const Layout &layout)
{
    return std::clamp<qint64>(BandBytes / layout.rowBytes, 1, layout.size.height());
}

StoredPicture examineBmp(const OpenedPictureFile &file, const QString &path)
{
    const Layout layout = layoutOf(file, path);
    const qint64 working = bandRows(layout) * layout.rowBytes + 4 * qint64(layout.size.width());
    return {layout.size, QImageIOHandler::TransformationNone, working, {}};
}

QImage loadBmp(const OpenedPictureFile &file, const StoredPicture &picture, QRect area, QSize size,
               const QString &path)
{
    const Layout layout = layoutOf(file, path);
    if (layout.size != picture.size)
        throw damagedPicture(path, QStringLiteral("it changed while it was read"));
    const int width = layout.size.width(), height = layout.size.height();
    const qint64 rows = bandRows(layout);
    std::vector<uchar> band(std::size_t(rows * layout.rowBytes));
    std::vector<QRgb> line(static_cast<std::size_t>(width));
    RowStretch stretch(layout.size, area, size);
    // Top down, so each band of rows is read from the file's end of it towards its start.
    for (qint64 top = 0; top < height; top += rows) {
        const qint64 count = std::min<qint64>(rows, height - top);
        const qint64 bottomOfBand = height - 1 - (top + count - 1); // as stored, counted up
        const qint64 stored = std::clamp<qint64>(layout.rowsStored - bottomOfBand, 0, count);
        if (stored > 0) {
            const qint64 bytes = stored * layout.rowBytes;
            const qint64 at = layout.dataStart + bottomOfBand * layout.rowBytes;
            if (file.readAt(at, band.data(), bytes) != bytes)
                throw damagedPicture(path, QStringLiteral("it changed while it was read"));
        }
        for (qint64 k = 0; k < count; ++k) {
            const qint64 storedRow = height - 1 - (top + k); // counted from the bottom
            if (storedRow >= layout.rowsStored) {
                std::fill(line.begin(), line.end(), qRgb(0, 0, 0));
            } else {
                const uchar *pixel =
                    band.data() + std::size_t((storedRow - bottomOfBand) * layout.rowBytes);
                for (int x = 0; x < width; ++x, pixel += BytesPerPixel)
                    line[std::size_t(x)] = qRgb(pixel[2], pixel[1], pixel[0]);
            }
            stretch.addRow(line.data());
        }
    }
    return stretch.result();
}

} // namespace

const StreamedFormat BmpFormat{recognisesBmp, examineBmp, nullptr, loadBmp};
