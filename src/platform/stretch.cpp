#include "stretch.h"

#include "parallel.h"

#include <cstdint>
#include <vector>

namespace {

/// One destination pixel's share of the source along one axis: the source pixels it overlaps
/// and the overlap of each, in units of 1/destinationLength source pixels. The weights of a
/// destination pixel add up to sourceLength.
struct AxisSpan
{
    int first = 0;
    std::vector<std::uint32_t> weights;
};

std::vector<AxisSpan> axisSpans(int sourceLength, int destinationLength)
{
    std::vector<AxisSpan> spans(destinationLength);
    const std::int64_t source = sourceLength;
    const std::int64_t destination = destinationLength;
    for (std::int64_t i = 0; i < destination; ++i) {
        const std::int64_t begin = i * source; // in units of 1/destination source pixels
        const std::int64_t end = begin + source;
        AxisSpan &span = spans[i];
        span.first = int(begin / destination);
        for (std::int64_t s = span.first; s * destination < end; ++s) {
            const std::int64_t overlap =
                std::min(end, (s + 1) * destination) - std::max(begin, s * destination);
            span.weights.push_back(std::uint32_t(overlap));
        }
    }
    return spans;
}

std::uint32_t roundedQuotient(std::uint64_t sum, std::uint64_t total)
{
    std::uint64_t quotient = sum / total;
    const std::uint64_t twice = 2 * (sum % total);
    if (twice > total || (twice == total && (quotient & 1)))
        ++quotient;
    return std::uint32_t(quotient);
}

/// From this many destination pixels on, rows are shared out among the worker threads; a
/// tile is far smaller and is stretched on the thread that loads it.
constexpr qint64 ParallelPixels = 1 << 18;

} // namespace

void stretchInto(const QImage &source, QImage &destination)
{
    const int sourceWidth = source.width();
    const int sourceHeight = source.height();
    const int width = destination.width();
    const int height = destination.height();
    if (source.isNull() || destination.isNull())
        return;

    const std::vector<AxisSpan> columns = axisSpans(sourceWidth, width);
    const std::vector<AxisSpan> rows = axisSpans(sourceHeight, height);

    const std::uint64_t total = std::uint64_t(sourceWidth) * std::uint64_t(sourceHeight);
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
}

QImage stretched(const QImage &source, QSize size)
{
    if (source.isNull() || size.isEmpty())
        return {};
    QImage result(size, QImage::Format_RGB32);
    if (result.isNull())
        return {};
    stretchInto(source, result);
    return result;
}
