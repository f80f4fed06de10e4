#include "stretch.h"

#include "platform/parallel.h"

#include <cstdint>
#include <new>
#include <vector>

namespace {

/// One destination pixel's share of the decoded picture along one axis: the decoded pixels it
/// overlaps and the overlap of each, in units of 1/destinationLength full-size pixels. The
/// weights of a destination pixel add up to the area's length.
struct AxisSpan
{
    int first = 0;
    std::vector<std::uint32_t> weights;
};

/// The destination pixels' spans over [areaStart, areaStart + areaLength) of an axis of
/// fullLength pixels, whose decoded pixel s stands for the full-size pixels
/// [s × blockSize, min((s + 1) × blockSize, fullLength)).
std::vector<AxisSpan> axisSpans(int fullLength, int blockSize, int areaStart, int areaLength,
                                int destinationLength)
{
    std::vector<AxisSpan> spans(destinationLength);
    const std::int64_t destination = destinationLength;
    const std::int64_t block = std::int64_t(blockSize) * destination;
    const std::int64_t fullEnd = std::int64_t(fullLength) * destination;
    for (std::int64_t i = 0; i < destination; ++i) {
        // in units of 1/destination full-size pixels
        const std::int64_t begin = std::int64_t(areaStart) * destination + i * areaLength;
        const std::int64_t end = begin + areaLength;
        AxisSpan &span = spans[i];
        span.first = int(begin / block);
        for (std::int64_t s = span.first; s * block < end; ++s) {
            const std::int64_t overlap =
                std::min({end, (s + 1) * block, fullEnd}) - std::max(begin, s * block);
            span.weights.push_back(std::uint32_t(overlap));
        }
    }
    return spans;
}

/// Whether picture's image holds exactly the decoded pixels of its full size, and area lies
/// on it.
bool fits(const DecodedPicture &picture, QRect area)
{
    const auto decodedLength = [&picture](int fullLength) {
        return (std::int64_t(fullLength) + picture.blockSize - 1) / picture.blockSize;
    };
    return picture.blockSize >= 1 && !picture.image.isNull() &&
           picture.image.width() == decodedLength(picture.fullSize.width()) &&
           picture.image.height() == decodedLength(picture.fullSize.height()) &&
           QRect(QPoint(0, 0), picture.fullSize).contains(area);
}

/// From this many destination pixels on, rows are shared out among the worker threads; a
/// tile is far smaller and is stretched on the thread that loads it.
constexpr qint64 ParallelPixels = 1 << 18;

} // namespace

QImage stretched(const DecodedPicture &picture, QRect area, QSize size)
{
    if (size.isEmpty() || area.isEmpty() || !fits(picture, area))
        return {};
    QImage destination(size, QImage::Format_RGB32);
    if (destination.isNull())
        throw std::bad_alloc(); // never an empty picture in place of a stretched one
    const QImage &source = picture.image;
    const int width = size.width();
    const int height = size.height();
    const std::vector<AxisSpan> columns =
        axisSpans(picture.fullSize.width(), picture.blockSize, area.x(), area.width(), width);
    const std::vector<AxisSpan> rows =
        axisSpans(picture.fullSize.height(), picture.blockSize, area.y(), area.height(), height);

    const std::uint64_t total = std::uint64_t(area.width()) * std::uint64_t(area.height());
    // Taken once here: scanLine() on the worker threads would each detach the image.
    uchar *const destinationBits = destination.bits();
    const qsizetype destinationStride = destination.bytesPerLine();
    // Destination rows are independent: a large picture is stretched on the worker threads.
    const auto stretchRow = [&](int y) {
        // Three channel sums per destination column: the source rows that the destination
        // row covers, each reduced horizontally and weighted by its share.
        std::vector<std::uint64_t> accumulated(std::size_t(width) * 3, 0);
        std::vector<std::uint64_t> reduced(std::size_t(width) * 3);
        const AxisSpan &rowSpan = rows[std::size_t(y)];
        for (std::size_t k = 0; k < rowSpan.weights.size(); ++k) {
            const auto *line =
                reinterpret_cast<const QRgb *>(source.constScanLine(rowSpan.first + int(k)));
            const std::uint64_t rowWeight = rowSpan.weights[k];
            for (int x = 0; x < width; ++x) {
                const AxisSpan &columnSpan = columns[std::size_t(x)];
                std::uint64_t red = 0, green = 0, blue = 0;
                for (std::size_t m = 0; m < columnSpan.weights.size(); ++m) {
                    const QRgb pixel = line[columnSpan.first + int(m)];
                    const std::uint64_t weight = columnSpan.weights[m];
                    red += weight * qRed(pixel);
                    green += weight * qGreen(pixel);
                    blue += weight * qBlue(pixel);
                }
                reduced[3 * std::size_t(x)] = red;
                reduced[3 * std::size_t(x) + 1] = green;
                reduced[3 * std::size_t(x) + 2] = blue;
            }
            for (std::size_t i = 0; i < accumulated.size(); ++i)
                accumulated[i] += rowWeight * reduced[i];
        }
        auto *out = reinterpret_cast<QRgb *>(destinationBits + y * destinationStride);
        for (int x = 0; x < width; ++x)
            out[x] = qRgb(int(roundedQuotient(accumulated[3 * std::size_t(x)], total)),
                          int(roundedQuotient(accumulated[3 * std::size_t(x) + 1], total)),
                          int(roundedQuotient(accumulated[3 * std::size_t(x) + 2], total)));
    };
    if (qint64(width) * height >= ParallelPixels) {
        parallelFor(height, stretchRow);
    } else {
        for (int y = 0; y < height; ++y)
            stretchRow(y);
    }
    return destination;
}

QImage stretched(const QImage &source, QSize size)
{
    return stretched(DecodedPicture{source, 1, source.size()}, source.rect(), size);
}
