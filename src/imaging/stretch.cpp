#include "stretch.h"

#include "platform/parallel.h"

#include <cstdint>
#include <new>
#include <vector>

namespace {

/// One destination pixel's share of the decoded picture along one axis: the decoded pixels it
/// overlaps and the overlap of each, in units of 1/(destinationLength × unit) full-size pixels,
/// unit being the decoded length of an evenly scaled picture and 1 otherwise. The weights of a
/// destination pixel add up to the area's length times unit.
struct AxisSpan
{
    int first = 0;
    std::vector<std::uint32_t> weights;
};

/// How one axis of a decoded picture lies over the full picture.
struct Axis
{
    int fullLength;
    int blockSize;
    int decodedLength;
    bool evenlyScaled;

    std::int64_t unit() const { return evenlyScaled ? decodedLength : 1; }
};

/// The destination pixels' spans over [areaStart, areaStart + areaLength) of axis, whose
/// decoded pixel s stands for the full-size pixels [s × blockSize, min((s + 1) × blockSize,
/// fullLength)), or for [s, s + 1) × fullLength / decodedLength when evenly scaled.
std::vector<AxisSpan> axisSpans(const Axis &axis, int areaStart, int areaLength,
                                int destinationLength)
{
    std::vector<AxisSpan> spans(destinationLength);
    const std::int64_t destination = destinationLength;
    const std::int64_t unit = axis.unit();
    const std::int64_t block =
        (axis.evenlyScaled ? std::int64_t(axis.fullLength) : std::int64_t(axis.blockSize)) *
        destination;
    const std::int64_t fullEnd = std::int64_t(axis.fullLength) * destination * unit;
    for (std::int64_t i = 0; i < destination; ++i) {
        const std::int64_t begin = (std::int64_t(areaStart) * destination + i * areaLength) * unit;
        const std::int64_t end = begin + areaLength * unit;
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

/// line's three channel sums for each destination column, weighted by the columns' spans.
void reduceRow(const QRgb *line, const std::vector<AxisSpan> &columns,
               std::vector<std::uint64_t> &reduced)
{
    for (std::size_t x = 0; x < columns.size(); ++x) {
        const AxisSpan &columnSpan = columns[x];
        std::uint64_t red = 0, green = 0, blue = 0;
        for (std::size_t m = 0; m < columnSpan.weights.size(); ++m) {
            const QRgb pixel = line[columnSpan.first + int(m)];
            const std::uint64_t weight = columnSpan.weights[m];
            red += weight * qRed(pixel);
            green += weight * qGreen(pixel);
            blue += weight * qBlue(pixel);
        }
        reduced[3 * x] = red;
        reduced[3 * x + 1] = green;
        reduced[3 * x + 2] = blue;
    }
}

/// A destination row from its sums, each divided by the area it covers.
void finishRow(const std::vector<std::uint64_t> &accumulated, std::uint64_t total, QRgb *out)
{
    for (std::size_t x = 0; 3 * x < accumulated.size(); ++x)
        out[x] = qRgb(int(roundedQuotient(accumulated[3 * x], total)),
                      int(roundedQuotient(accumulated[3 * x + 1], total)),
                      int(roundedQuotient(accumulated[3 * x + 2], total)));
}

/// Whether picture's image holds exactly the decoded pixels of its full size, and area lies
/// on it.
bool fits(const DecodedPicture &picture, QRect area)
{
    const auto decodedLength = [&picture](int fullLength) {
        return (std::int64_t(fullLength) + picture.blockSize - 1) / picture.blockSize;
    };
    return picture.blockSize >= 1 && !picture.image.isNull() &&
           (picture.evenlyScaled ||
            (picture.image.width() == decodedLength(picture.fullSize.width()) &&
             picture.image.height() == decodedLength(picture.fullSize.height()))) &&
           QRect(QPoint(0, 0), picture.fullSize).contains(area);
}

Axis horizontalAxis(const DecodedPicture &picture)
{
    return {picture.fullSize.width(), picture.blockSize, picture.image.width(),
            picture.evenlyScaled};
}

Axis verticalAxis(const DecodedPicture &picture)
{
    return {picture.fullSize.height(), picture.blockSize, picture.image.height(),
            picture.evenlyScaled};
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
    const Axis horizontal = horizontalAxis(picture), vertical = verticalAxis(picture);
    const std::vector<AxisSpan> columns = axisSpans(horizontal, area.x(), area.width(), width);
    const std::vector<AxisSpan> rows = axisSpans(vertical, area.y(), area.height(), height);

    const std::uint64_t total = std::uint64_t(area.width()) * std::uint64_t(horizontal.unit()) *
                                std::uint64_t(area.height()) * std::uint64_t(vertical.unit());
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
            reduceRow(reinterpret_cast<const QRgb *>(source.constScanLine(rowSpan.first + int(k))),
                      columns, reduced);
            const std::uint64_t rowWeight = rowSpan.weights[k];
            for (std::size_t i = 0; i < accumulated.size(); ++i)
                accumulated[i] += rowWeight * reduced[i];
        }
        finishRow(accumulated, total,
                  reinterpret_cast<QRgb *>(destinationBits + y * destinationStride));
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

struct RowStretch::Spans
{
    std::vector<AxisSpan> columns;
    std::vector<AxisSpan> rows;
};

RowStretch::RowStretch(QSize fullSize, QRect area, QSize size)
    : m_spans(new Spans{axisSpans({fullSize.width(), 1, fullSize.width(), false}, area.x(),
                                  area.width(), size.width()),
                        axisSpans({fullSize.height(), 1, fullSize.height(), false}, area.y(),
                                  area.height(), size.height())}),
      m_destination(size, QImage::Format_RGB32),
      m_total(std::uint64_t(area.width()) * std::uint64_t(area.height())),
      m_fullHeight(fullSize.height()), m_reduced(std::size_t(size.width()) * 3)
{
    if (m_destination.isNull())
        throw std::bad_alloc();
}

RowStretch::~RowStretch() = default;

void RowStretch::addRow(const QRgb *row)
{
    const int s = m_nextRow++;
    const std::vector<AxisSpan> &rows = m_spans->rows;
    bool reduced = false;
    for (std::size_t y = std::size_t(m_firstOpenRow); y < rows.size() && rows[y].first <= s; ++y) {
        const std::size_t k = std::size_t(s - rows[y].first);
        if (k >= rows[y].weights.size())
            continue;
        if (!reduced) {
            reduceRow(row, m_spans->columns, m_reduced);
            reduced = true;
        }
        const std::size_t open = y - std::size_t(m_firstOpenRow);
        while (m_open.size() <= open)
            m_open.emplace_back(m_reduced.size(), 0);
        std::vector<std::uint64_t> &accumulated = m_open[open];
        const std::uint64_t rowWeight = rows[y].weights[k];
        for (std::size_t i = 0; i < accumulated.size(); ++i)
            accumulated[i] += rowWeight * m_reduced[i];
    }
    // The destination rows that this row ends are finished.
    while (std::size_t(m_firstOpenRow) < rows.size() &&
           rows[std::size_t(m_firstOpenRow)].first +
                   int(rows[std::size_t(m_firstOpenRow)].weights.size()) <=
               s + 1) {
        if (m_open.empty())
            m_open.emplace_back(m_reduced.size(), 0);
        finishRow(m_open.front(), m_total,
                  reinterpret_cast<QRgb *>(m_destination.scanLine(m_firstOpenRow)));
        m_open.pop_front();
        ++m_firstOpenRow;
    }
}
