#include "stretch.h"

#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include <immintrin.h>

namespace {

/// The destination pixels' shares of the decoded picture along one axis: for each, the decoded
/// pixels it overlaps and the overlap of each, in units of 1/(destinationLength × unit)
/// full-size pixels, unit being the decoded length of an evenly scaled picture and 1 otherwise.
/// The weights of a destination pixel add up to the area's length times unit. The weights of
/// all destination pixels lie end to end in one array.
struct AxisSpans
{
    std::vector<int> first;                   // each destination pixel's first decoded pixel
    std::vector<std::size_t> weightsStart{0}; // where each one's weights start, and the end
    std::vector<std::uint32_t> weights;

    int count() const { return int(first.size()); }
    int length(int i) const
    {
        return int(weightsStart[std::size_t(i) + 1] - weightsStart[std::size_t(i)]);
    }
    /// One past the last decoded pixel that destination pixel i overlaps.
    int end(int i) const { return first[std::size_t(i)] + length(i); }
    const std::uint32_t *weightsOf(int i) const
    {
        return weights.data() + weightsStart[std::size_t(i)];
    }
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
AxisSpans axisSpans(const Axis &axis, int areaStart, int areaLength, int destinationLength)
{
    AxisSpans spans;
    spans.first.resize(std::size_t(destinationLength));
    spans.weightsStart.reserve(std::size_t(destinationLength) + 1);
    // Neighbours share at most one decoded pixel.
    spans.weights.reserve(std::size_t(destinationLength) + std::size_t(axis.decodedLength));
    const std::int64_t destination = destinationLength;
    const std::int64_t unit = axis.unit();
    const std::int64_t block =
        (axis.evenlyScaled ? std::int64_t(axis.fullLength) : std::int64_t(axis.blockSize)) *
        destination;
    const std::int64_t fullEnd = std::int64_t(axis.fullLength) * destination * unit;
    for (std::int64_t i = 0; i < destination; ++i) {
        const std::int64_t begin = (std::int64_t(areaStart) * destination + i * areaLength) * unit;
        const std::int64_t end = begin + areaLength * unit;
        spans.first[std::size_t(i)] = int(begin / block);
        for (std::int64_t s = begin / block; s * block < end; ++s) {
            const std::int64_t overlap =
                std::min({end, (s + 1) * block, fullEnd}) - std::max(begin, s * block);
            spans.weights.push_back(std::uint32_t(overlap));
        }
        spans.weightsStart.push_back(spans.weights.size());
    }
    return spans;
}

/// Hands take(x, red, green, blue) line's three channel sums for each destination column x,
/// weighted by the columns' spans.
template<typename Take> void reduceRow(const QRgb *line, const AxisSpans &columns, Take take)
{
    const int count = columns.count();
    for (int x = 0; x < count; ++x) {
        const QRgb *pixels = line + columns.first[std::size_t(x)];
        const std::uint32_t *weights = columns.weightsOf(x);
        const int length = columns.length(x);
        std::uint64_t red = 0, green = 0, blue = 0;
        for (int m = 0; m < length; ++m) {
            const std::uint64_t weight = weights[m];
            red += weight * qRed(pixels[m]);
            green += weight * qGreen(pixels[m]);
            blue += weight * qBlue(pixels[m]);
        }
        take(x, red, green, blue);
    }
}

/// A destination row of width pixels from its sums, each divided by the area it covers.
void finishRow(const std::uint64_t *sums, int width, const RoundedDivision &divide, QRgb *out)
{
    for (int x = 0; x < width; ++x, sums += 3)
        out[x] = qRgb(int(divide(sums[0])), int(divide(sums[1])), int(divide(sums[2])));
}

/// Whether every destination pixel along the axis lies within one decoded pixel, as when a
/// picture is enlarged by a whole factor: its mean is then that pixel, repeated.
bool repeatsPixels(const AxisSpans &spans)
{
    return spans.weights.size() == std::size_t(spans.count());
}

/// The destination row that repeats the decoded pixels of line under each column.
void repeatRow(const QRgb *line, const AxisSpans &columns, QRgb *out)
{
    for (int x = 0; x < columns.count(); ++x)
        out[x] = line[columns.first[std::size_t(x)]] | 0xff000000; // opaque, as qRgb() makes it
}

/// The most destination rows that one row of the picture reaches at once.
int mostRowsReached(const AxisSpans &rows)
{
    int most = 1;
    int lowest = 0;  // the first destination row that reaches the current picture row
    int highest = 0; // the last one
    for (int y = 0; y < rows.count(); ++y) {
        const int row = rows.first[std::size_t(y)];
        while (highest + 1 < rows.count() && rows.first[std::size_t(highest) + 1] <= row)
            ++highest;
        while (rows.end(lowest) <= row)
            ++lowest;
        most = std::max(most, highest - lowest + 1);
    }
    return most;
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

/// What rowWithAvx2() needs of a stretch besides the row.
struct RowOfSums
{
    const AxisSpans &columns;
    int firstColumn; // the first decoded column that any destination column reaches
    int columnCount; // how many from it on
    std::uint64_t denominator;
};

/// Whether rowWithAvx2() can make the rows of a stretch whose rows' weights add up to
/// rowsWeight for each destination row: a column's sum, at most 255 × rowsWeight, fits 32 bits,
/// and a pixel's, at most 255 × denominator, is a whole number that a double holds exactly.
bool fitsAvx2(const RowOfSums &sums, std::uint64_t rowsWeight)
{
    return 255 * rowsWeight <= std::numeric_limits<std::uint32_t>::max() &&
           sums.denominator <= (std::uint64_t(1) << 52) / 255;
}

/// The destination row out from rowCount source rows from top on, stride bytes apart,
/// weighted by rowWeights: the same pixels as the portable sums and RoundedDivision give. Each
/// column of decoded pixels under the row is summed down with the rows' weights first, and
/// those column sums then across with the columns': every decoded pixel is weighed once for
/// each destination row that reaches it, rather than once for each destination pixel. columnSums
/// holds four 32-bit sums (blue, green, red and the unused byte, as the pixels lie in memory) for
/// columnCount + 1 columns. Each sum of a destination pixel becomes a double, exact below 2^52, and
/// is divided by the denominator in doubles: the quotient's estimate is off by one at most, which
/// the remainder, exact through the fused multiply-add, corrects before the halves round to even.
__attribute__((target("avx2,fma"))) void rowWithAvx2(const RowOfSums &sums, const uchar *top,
                                                     qsizetype stride,
                                                     const std::uint32_t *rowWeights, int rowCount,
                                                     std::uint32_t *columnSums, QRgb *out)
{
    // Two columns at a time, eight sums, down all the rows; the column past an odd last one
    // is summed too, as zero, never read past the row.
    const int wholePairs = sums.columnCount / 2;
    for (int pair = 0; pair < (sums.columnCount + 1) / 2; ++pair) {
        const uchar *bytes = top + 4 * qsizetype(sums.firstColumn + 2 * pair);
        __m256i sum = _mm256_setzero_si256();
        for (int k = 0; k < rowCount; ++k, bytes += stride) {
            const __m128i pixels = pair < wholePairs
                                       ? _mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes))
                                       : _mm_loadu_si32(bytes);
            sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(pixels),
                                                           _mm256_set1_epi32(int(rowWeights[k]))));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(columnSums + 8 * pair), sum);
    }
    const __m256i exponent = _mm256_set1_epi64x(0x4330000000000000); // 2^52
    const __m256d twoTo52 = _mm256_set1_pd(0x1p52);
    const __m256d denominator = _mm256_set1_pd(double(sums.denominator));
    const __m256d reciprocal = _mm256_set1_pd(1.0 / double(sums.denominator));
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m128i lowBytes =
        _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const AxisSpans &columns = sums.columns;
    for (int x = 0; x < columns.count(); ++x) {
        const std::uint32_t *column =
            columnSums + 4 * std::size_t(columns.first[std::size_t(x)] - sums.firstColumn);
        const std::uint32_t *weights = columns.weightsOf(x);
        __m256i total = _mm256_setzero_si256();
        for (int m = 0; m < columns.length(x); ++m, column += 4) {
            const __m256i columnSum =
                _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i *>(column)));
            total = _mm256_add_epi64(
                total, _mm256_mul_epu32(columnSum, _mm256_set1_epi64x(qint64(weights[m]))));
        }
        const __m256d numerator =
            _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(total, exponent)), twoTo52);
        __m256d quotient = _mm256_floor_pd(_mm256_mul_pd(numerator, reciprocal));
        __m256d remainder = _mm256_fnmadd_pd(quotient, denominator, numerator);
        const __m256d under = _mm256_cmp_pd(remainder, zero, _CMP_LT_OQ);
        quotient = _mm256_sub_pd(quotient, _mm256_and_pd(under, one));
        remainder = _mm256_add_pd(remainder, _mm256_and_pd(under, denominator));
        const __m256d over = _mm256_cmp_pd(remainder, denominator, _CMP_GE_OQ);
        quotient = _mm256_add_pd(quotient, _mm256_and_pd(over, one));
        remainder = _mm256_sub_pd(remainder, _mm256_and_pd(over, denominator));
        const __m256d twice = _mm256_add_pd(remainder, remainder);
        const __m256d half = _mm256_mul_pd(quotient, _mm256_set1_pd(0.5));
        const __m256d odd = _mm256_cmp_pd(_mm256_floor_pd(half), half, _CMP_NEQ_OQ);
        const __m256d up =
            _mm256_or_pd(_mm256_cmp_pd(twice, denominator, _CMP_GT_OQ),
                         _mm256_and_pd(_mm256_cmp_pd(twice, denominator, _CMP_EQ_OQ), odd));
        quotient = _mm256_add_pd(quotient, _mm256_and_pd(up, one));
        const __m128i channels = _mm_shuffle_epi8(_mm256_cvtpd_epi32(quotient), lowBytes);
        out[x] = QRgb(_mm_cvtsi128_si32(channels)) | 0xff000000; // opaque, as qRgb() makes it
    }
}

std::atomic<bool> avx2Allowed{true};

bool rowsWithAvx2()
{
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported && avx2Allowed.load(std::memory_order_relaxed);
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
    const AxisSpans columns = axisSpans(horizontal, area.x(), area.width(), width);
    const AxisSpans rows = axisSpans(vertical, area.y(), area.height(), height);

    // Taken once here: scanLine() on the worker threads would each detach the image.
    uchar *const destinationBits = destination.bits();
    const qsizetype destinationStride = destination.bytesPerLine();
    // Destination rows are independent: a large picture is stretched in bands of rows on the
    // worker threads.
    const bool columnsRepeat = repeatsPixels(columns);
    const auto destinationRow = [&](int y) {
        return reinterpret_cast<QRgb *>(destinationBits + y * destinationStride);
    };
    const int firstColumn = columns.first.front();
    const RowOfSums rowOfSums{columns, firstColumn, columns.end(width - 1) - firstColumn,
                              std::uint64_t(area.width()) * std::uint64_t(horizontal.unit()) *
                                  std::uint64_t(area.height()) * std::uint64_t(vertical.unit())};
    const RoundedDivision divide(rowOfSums.denominator);
    const bool withAvx2 =
        rowsWithAvx2() && fitsAvx2(rowOfSums, std::uint64_t(area.height()) * vertical.unit());
    const auto stretchRows = [&](int firstRow, int endRow) {
        std::vector<std::uint64_t> sums(withAvx2 ? 0 : std::size_t(width) * 3);
        std::vector<std::uint32_t> columnSums(
            withAvx2 ? 4 * (std::size_t(rowOfSums.columnCount) + 1) : 0);
        for (int y = firstRow; y < endRow; ++y) {
            const auto line = [&](int k) {
                return reinterpret_cast<const QRgb *>(
                    source.constScanLine(rows.first[std::size_t(y)] + k));
            };
            if (columnsRepeat && rows.length(y) == 1) {
                // A row within one source row: its pixels repeated, no sums; a row of the
                // same source row as the one above it is that row again.
                if (y > firstRow && rows.length(y - 1) == 1 &&
                    rows.first[std::size_t(y) - 1] == rows.first[std::size_t(y)])
                    std::copy_n(destinationRow(y - 1), width, destinationRow(y));
                else
                    repeatRow(line(0), columns, destinationRow(y));
                continue;
            }
            const std::uint32_t *rowWeights = rows.weightsOf(y);
            if (withAvx2) {
                rowWithAvx2(rowOfSums, source.constScanLine(rows.first[std::size_t(y)]),
                            source.bytesPerLine(), rowWeights, rows.length(y), columnSums.data(),
                            destinationRow(y));
                continue;
            }
            std::fill(sums.begin(), sums.end(), 0);
            for (int k = 0; k < rows.length(y); ++k) {
                const std::uint64_t rowWeight = rowWeights[k];
                reduceRow(line(k), columns,
                          [&sums, rowWeight](int x, std::uint64_t red, std::uint64_t green,
                                             std::uint64_t blue) {
                              std::uint64_t *sum = sums.data() + 3 * std::size_t(x);
                              sum[0] += rowWeight * red;
                              sum[1] += rowWeight * green;
                              sum[2] += rowWeight * blue;
                          });
            }
            finishRow(sums.data(), width, divide, destinationRow(y));
        }
    };
    if (qint64(width) * height >= ParallelPixels) {
        const int bands = std::min(height, 4 * workerThreadCount());
        parallelFor(bands, [&](int band) {
            stretchRows(int(qint64(height) * band / bands),
                        int(qint64(height) * (band + 1) / bands));
        });
    } else {
        stretchRows(0, height);
    }
    return destination;
}

void setStretchWithAvx2(bool allowed)
{
    avx2Allowed.store(allowed, std::memory_order_relaxed);
}

QImage stretched(const QImage &source, QSize size)
{
    return stretched(DecodedPicture{source, 1, source.size()}, source.rect(), size);
}

struct RowStretch::Spans
{
    AxisSpans columns;
    AxisSpans rows;
};

RowStretch::RowStretch(QSize fullSize, QRect area, QSize size)
    : m_spans(new Spans{axisSpans({fullSize.width(), 1, fullSize.width(), false}, area.x(),
                                  area.width(), size.width()),
                        axisSpans({fullSize.height(), 1, fullSize.height(), false}, area.y(),
                                  area.height(), size.height())}),
      m_destination(size, QImage::Format_RGB32),
      m_divide(std::uint64_t(area.width()) * std::uint64_t(area.height())),
      m_rowsHeld(mostRowsReached(m_spans->rows)),
      m_sums(std::size_t(m_rowsHeld) * std::size_t(size.width()) * 3),
      m_reduced(std::size_t(size.width()) * 3)
{
    if (m_destination.isNull())
        throw std::bad_alloc();
}

RowStretch::~RowStretch() = default;

std::uint64_t *RowStretch::sumsOf(int row)
{
    return m_sums.data() + std::size_t(row % m_rowsHeld) * m_reduced.size();
}

void RowStretch::addRow(const QRgb *row)
{
    const int s = m_nextRow++;
    const AxisSpans &rows = m_spans->rows;
    bool reduced = false;
    for (int y = m_firstOpenRow; y < rows.count() && rows.first[std::size_t(y)] <= s; ++y) {
        const int k = s - rows.first[std::size_t(y)];
        if (k >= rows.length(y))
            continue;
        if (!reduced) {
            reduceRow(row, m_spans->columns,
                      [this](int x, std::uint64_t red, std::uint64_t green, std::uint64_t blue) {
                          std::uint64_t *sum = m_reduced.data() + 3 * std::size_t(x);
                          sum[0] = red;
                          sum[1] = green;
                          sum[2] = blue;
                      });
            reduced = true;
        }
        while (m_firstOpenRow + m_openRows <= y) {
            std::uint64_t *opened = sumsOf(m_firstOpenRow + m_openRows++);
            std::fill(opened, opened + m_reduced.size(), 0);
        }
        std::uint64_t *sums = sumsOf(y);
        const std::uint64_t rowWeight = rows.weightsOf(y)[k];
        for (std::size_t i = 0; i < m_reduced.size(); ++i)
            sums[i] += rowWeight * m_reduced[i];
    }
    // The destination rows that this row ends are finished.
    while (m_firstOpenRow < rows.count() && rows.end(m_firstOpenRow) <= s + 1) {
        std::uint64_t *sums = sumsOf(m_firstOpenRow);
        if (m_openRows == 0)
            std::fill(sums, sums + m_reduced.size(), 0);
        else
            --m_openRows;
        finishRow(sums, m_destination.width(), m_divide,
                  reinterpret_cast<QRgb *>(m_destination.scanLine(m_firstOpenRow)));
        ++m_firstOpenRow;
    }
}
