#include "signatures.h"

#include "jobhost.h"
#include "layout.h"
#include "numbers.h"
#include "platform/backgroundwork.h"
#include "platform/joberror.h"
#include "platform/parallel.h"
#include "progress.h"
#include "scan.h"
#include "subgriddistance.h"
#include "tilecache.h"
#include "tileprefetcher.h"

#include <QScopeGuard>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

namespace {

/// Runs allocate(entries) for a table of entries doubles, turning an impossible size into
/// OutOfMemory.
template<typename Allocate>
void allocateEntries(double entries, const char *what, const Allocate &allocate)
{
    const JobError outOfMemory(ErrorCode::OutOfMemory,
                               QStringLiteral("Out of memory: %1 entries for %2 do not fit.")
                                   .arg(entries, 0, 'f', 0)
                                   .arg(QLatin1String(what)));
    if (entries > double(std::numeric_limits<std::ptrdiff_t>::max() / qint64(sizeof(double))))
        throw outOfMemory;
    try {
        allocate(std::size_t(entries));
    } catch (const std::bad_alloc &) {
        throw outOfMemory;
    } catch (const std::length_error &) {
        throw outOfMemory;
    }
}

/// Allocates a zeroed table, turning an impossible size into OutOfMemory.
void allocateTable(std::vector<double> &table, double entries, const char *what)
{
    // Released before the new one is allocated (assigning {} would keep its memory).
    table = std::vector<double>();
    allocateEntries(entries, what, [&table](std::size_t size) { table.assign(size, 0.0); });
}

/// The source examination hands its tiles to the worker threads in batches of this many, enough
/// to keep them busy, or fewer where their pixels would take more than SourceBatchBytes.
constexpr qint64 SourceBatchTiles = 64;
constexpr qint64 SourceBatchBytes = qint64(1) << 20;

void markCorrupt(TileSignatures &signatures, qint32 j)
{
    const int factor = signatures.subgridFactor();
    for (int c = 0; c < factor; ++c)
        for (int r = 0; r < factor; ++r)
            for (int channel = 0; channel < 3; ++channel)
                signatures.channel(channel)[signatures.index(c, r, j)] = CorruptSignature;
}

} // namespace

std::vector<qint16> subgridIndices(qint32 length, qint16 subgridFactor)
{
    std::vector<qint16> indices(std::size_t(std::max(length, 0)));
    for (qint32 x = 0; x < length; ++x)
        indices[std::size_t(x)] =
            qint16(std::floor((double(x) / double(length)) * double(subgridFactor)));
    return indices;
}

void TileSignatures::reset(qint16 subgridFactor, qint32 pictureSlots, bool withMirrors)
{
    m_subgridFactor = subgridFactor;
    m_pictureCount = pictureSlots - 1;
    m_slotCount = withMirrors ? 2 * m_pictureCount + 1 : pictureSlots;
    const double entries = double(subgridFactor) * subgridFactor * m_slotCount;
    m_meanFactor = 0;
    for (std::vector<quint16> &sums : m_sums)
        sums = std::vector<quint16>();
    for (std::vector<double> &table : m_channels)
        allocateTable(table, entries, "the source picture signatures");
}

void TileSignatures::compact(double meanFactor)
{
    if (isCompact() || !(meanFactor > 0))
        return;
    std::vector<quint16> sums[3];
    try {
        for (int k = 0; k < 3; ++k)
            sums[k].resize(m_channels[k].size());
    } catch (const std::bad_alloc &) {
        return; // the means serve as well, only slower
    }
    // Every entry is its own, so blocks of them are taken on every core.
    constexpr std::size_t BlockEntries = std::size_t(1) << 16;
    const std::size_t blocksPerChannel = (m_channels[0].size() + BlockEntries - 1) / BlockEntries;
    std::atomic<bool> exact = true;
    parallelFor(int(3 * blocksPerChannel), [&](int block) {
        const std::size_t k = std::size_t(block) / blocksPerChannel;
        const std::size_t begin = std::size_t(block) % blocksPerChannel * BlockEntries;
        const std::size_t end = std::min(m_channels[k].size(), begin + BlockEntries);
        for (std::size_t at = begin; at < end && exact; ++at) {
            const double mean = m_channels[k][at];
            if (mean == CorruptSignature) {
                sums[k][at] = CorruptSum;
                continue;
            }
            const std::optional<quint16> sum = shortSumOf(mean, meanFactor, CorruptSum - 1);
            if (!sum)
                exact = false;
            else
                sums[k][at] = *sum;
        }
    });
    if (!exact)
        return;
    m_meanFactor = meanFactor;
    for (int k = 0; k < 3; ++k) {
        m_sums[k] = std::move(sums[k]);
        m_channels[k] = std::vector<double>();
    }
}

void signatureOf(const Surface &image, int left, int top, const Layout &layout,
                 const std::vector<qint16> &columnCells, const std::vector<qint16> &rowCells,
                 CellSignatures &signature)
{
    const int factor = layout.SubgridFactor;
    const std::size_t cells = std::size_t(factor) * std::size_t(factor);
    const int width = std::min(layout.TileWidth, image.image().width() - left);
    const int lastRow = image.image().height() - 1;
    // The pixel columns of each sub-grid column lie side by side: each row's run of them is
    // summed on its own, and then added once to its cell.
    struct ColumnRun
    {
        int begin;
        int end;
        std::size_t firstCell; // the run's cell in sub-grid row 0
    };
    std::vector<ColumnRun> runs;
    for (int x = 0; x < layout.TileWidth;) {
        const qint16 column = columnCells[std::size_t(x)];
        int end = x + 1;
        while (end < layout.TileWidth && columnCells[std::size_t(end)] == column)
            ++end;
        runs.push_back({x, end, std::size_t(column) * std::size_t(factor)});
        x = end;
    }
    // Channel sums are whole numbers far below 2^53, so summing them as integers and in any
    // order gives exactly the double sums pixel by pixel would.
    std::vector<qint64> sums(3 * cells, 0);
    // A cell of the output surface is a few cache lines of each of many rows far apart, which
    // the processor does not foresee: the rows are asked for a little ahead.
    constexpr int RowsAhead = 2;
    const auto fetchAhead = [&](int y) {
        const auto *row =
            reinterpret_cast<const char *>(image.constRow(std::min(y, lastRow)) + left);
        for (qsizetype byte = 0; byte < qsizetype(width) * 4; byte += 64)
            __builtin_prefetch(row + byte);
        __builtin_prefetch(row + qsizetype(width) * 4 - 1);
    };
    for (int y = 0; y < layout.TileHeight; ++y) {
        const QRgb *line = image.constRow(std::min(top + y, lastRow)) + left;
        const std::size_t r = std::size_t(rowCells[std::size_t(y)]);
        if (y + RowsAhead < layout.TileHeight)
            fetchAhead(top + y + RowsAhead);
        for (const ColumnRun &run : runs) {
            qint64 red = 0, green = 0, blue = 0;
            const int inside = std::min(run.end, width);
            for (int x = run.begin; x < inside; ++x) {
                red += qRed(line[x]);
                green += qGreen(line[x]);
                blue += qBlue(line[x]);
            }
            // Past the image's right edge, its last column again.
            if (const int beyond = run.end - std::max(run.begin, width); beyond > 0) {
                red += qint64(beyond) * qRed(line[width - 1]);
                green += qint64(beyond) * qGreen(line[width - 1]);
                blue += qint64(beyond) * qBlue(line[width - 1]);
            }
            qint64 *sum = sums.data() + 3 * (run.firstCell + r);
            sum[0] += red;
            sum[1] += green;
            sum[2] += blue;
        }
    }
    for (int channel = 0; channel < 3; ++channel) {
        signature.channels[channel].resize(cells);
        for (std::size_t k = 0; k < cells; ++k)
            signature.channels[channel][k] =
                double(sums[3 * k + std::size_t(channel)]) * layout.MeanFactor;
    }
}

SourceSignatureWriter::SourceSignatureWriter(const Layout &layout, TileSignatures &signatures)
    : m_layout(layout), m_signatures(signatures),
      m_columnCells(subgridIndices(layout.TileWidth, layout.SubgridFactor)),
      m_rowCells(subgridIndices(layout.TileHeight, layout.SubgridFactor)),
      // A mirrored tile's pixel column x is the tile's column width - 1 - x.
      m_mirroredColumnCells(m_columnCells.rbegin(), m_columnCells.rend())
{
}

void SourceSignatureWriter::write(qint32 j, const Surface &tile) const
{
    reduce(tile, m_columnCells, j);
    if (m_signatures.withMirrors())
        reduce(tile, m_mirroredColumnCells, m_signatures.pictureCount() + j);
}

void SourceSignatureWriter::writeCorrupt(qint32 j) const
{
    markCorrupt(m_signatures, j);
    if (m_signatures.withMirrors())
        markCorrupt(m_signatures, m_signatures.pictureCount() + j);
}

void SourceSignatureWriter::reduce(const Surface &tile, const std::vector<qint16> &columnCells,
                                   qint32 slot) const
{
    CellSignatures signature;
    signatureOf(tile, 0, 0, m_layout, columnCells, m_rowCells, signature);
    const int factor = m_layout.SubgridFactor;
    for (int c = 0; c < factor; ++c)
        for (int r = 0; r < factor; ++r)
            for (int channel = 0; channel < 3; ++channel)
                m_signatures.channel(channel)[m_signatures.index(c, r, slot)] =
                    signature.channels[channel][std::size_t(c * factor + r)];
}

qint32 examineSources(JobHost &host, const Layout &layout, const SourceList &sources,
                      TilePrefetcher &tiles, TileSignatures &signatures, TileCache &cache,
                      const ExaminedSources &ahead)
{
    const qint32 count = sources.count();
    const SourceSignatureWriter writer(layout, signatures);
    // The tiles taken are reduced on the worker threads a batch at a time, while the next
    // batch is taken.
    struct Taken
    {
        qint32 picture;
        Surface tile;
    };
    std::vector<Taken> batches[2];
    const qint64 tileBytes = qint64(layout.TileWidth) * layout.TileHeight * qint64(sizeof(QRgb));
    const std::size_t batchTiles =
        std::size_t(std::clamp<qint64>(SourceBatchBytes / tileBytes, 1, SourceBatchTiles));
    std::optional<BackgroundWork> reducing;
    const auto reduceAll = [&](std::vector<Taken> &batch) {
        parallelFor(int(batch.size()), [&](int k) {
            const Taken &taken = batch[std::size_t(k)];
            writer.write(taken.picture, taken.tile);
        });
    };
    const auto startReducing = [&](std::vector<Taken> &batch) {
        if (reducing)
            reducing->finish();
        reducing.emplace([&reduceAll, &batch] { reduceAll(batch); });
    };

    qint32 corruptCount = ahead.corrupt;
    int current = 0;
    for (qint32 j = 1; j <= count; ++j) {
        showProgress(host, QStringLiteral("Examining source pictures... "),
                     double(j) / double(count), sources.at(j));
        host.pumpEvents();
        if (!ahead.written.empty() && ahead.written[std::size_t(j - 1)])
            continue;
        TilePrefetcher::Tile loaded;
        try {
            loaded = tiles.takeNext();
        } catch (const JobError &error) {
            if (error.code() != ErrorCode::NotAPicture)
                throw;
            writer.writeCorrupt(j);
            ++corruptCount;
            continue;
        }
        batches[current].push_back({j, {}});
        batches[current].back().tile.setImage(loaded.image);
        cache.keep(j, loaded.image, loaded.stamp);
        if (batches[current].size() == batchTiles) {
            startReducing(batches[current]);
            current = 1 - current;
            batches[current].clear(); // reduced before the other batch was started
        }
    }
    if (reducing)
        reducing->finish();
    reduceAll(batches[current]);
    host.pumpEvents();

    if (corruptCount > 0)
        host.showMessage(QString::number(corruptCount) +
                             QStringLiteral(" pictures will be ignored because they are corrupt."),
                         QStringLiteral("Warning"), MessageButtons::Ok, MessageIcon::Exclamation);
    if (corruptCount == count)
        throw JobError(ErrorCode::AllPicturesCorrupt,
                       QStringLiteral("All pictures are corrupt! WTF?"));
    signatures.compact(layout.MeanFactor);
    return corruptCount;
}

namespace {

/// How many candidates' entries compareAll() reads at a time: few enough that the differences of
/// every cell compared with them stay in the first-level cache.
constexpr std::size_t CandidateStretch = 256;

/// The mean over the sub-grid cells of Distance between each cell and every candidate, summed
/// sub-grid cell by sub-grid cell in order, candidate by candidate; cell i's differences at
/// i × count. The cells are compared with a stretch of the candidates at a time, so that its
/// entries are read once for them all. Inlined into each build of the callers below, so that
/// each compiles it for its own processor.
template<typename Distance>
[[gnu::always_inline]] inline void compareAll(std::span<const CellSignatures> cells,
                                              const TileSignatures &signatures,
                                              std::span<double> differences)
{
    const int factor = signatures.subgridFactor();
    const std::size_t count = differences.size() / cells.size();
    const double subgridCells = double(factor) * double(factor);
    double means[3][CandidateStretch]; // a stretch of the entries, where they are kept as sums
    for (std::size_t from = 0; from < count; from += CandidateStretch) {
        const std::size_t length = std::min(CandidateStretch, count - from);
        const auto stretchOf = [&](std::size_t i) { return differences.data() + i * count + from; };
        for (std::size_t i = 0; i < cells.size(); ++i)
            std::fill_n(stretchOf(i), length, 0.0);
        for (int c = 0; c < factor; ++c) {
            for (int r = 0; r < factor; ++r) {
                const std::size_t k = std::size_t(c * factor + r);
                // Candidate j sits at slot j; slot 0 is never filled.
                const std::size_t first = signatures.index(c, r, 1) + from;
                const double *__restrict tileFirst = signatures.means(0, first, length, means[0]);
                const double *__restrict tileSecond = signatures.means(1, first, length, means[1]);
                const double *__restrict tileThird = signatures.means(2, first, length, means[2]);
                for (std::size_t i = 0; i < cells.size(); ++i) {
                    const double cellFirst = cells[i].channels[0][k];
                    const double cellSecond = cells[i].channels[1][k];
                    const double cellThird = cells[i].channels[2][k];
                    double *__restrict out = stretchOf(i);
                    for (std::size_t j = 0; j < length; ++j)
                        out[j] = Distance::of(cellFirst - tileFirst[j], cellSecond - tileSecond[j],
                                              cellThird - tileThird[j]) +
                                 out[j];
                }
            }
        }
        for (std::size_t i = 0; i < cells.size(); ++i) {
            double *__restrict out = stretchOf(i);
            for (std::size_t j = 0; j < length; ++j)
                out[j] /= subgridCells;
        }
    }
}

/// compareAll() for one candidate, in the same order of operations; mean(channel, k) is the
/// cell's mean of a channel in sub-grid cell k.
template<typename Distance, typename Mean>
double compareOne(const Mean &mean, const TileSignatures &signatures, qint32 j)
{
    const int factor = signatures.subgridFactor();
    double sum = 0;
    for (int c = 0; c < factor; ++c) {
        for (int r = 0; r < factor; ++r) {
            const std::size_t k = std::size_t(c * factor + r);
            const std::size_t at = signatures.index(c, r, j);
            sum = Distance::of(mean(0, k) - signatures.mean(0, at),
                               mean(1, k) - signatures.mean(1, at),
                               mean(2, k) - signatures.mean(2, at)) +
                  sum;
        }
    }
    return sum / (double(factor) * double(factor));
}

/// The means of a cell's signature, for compareOne().
auto meansOf(const CellSignatures &cell)
{
    return [&cell](int channel, std::size_t k) { return cell.channels[channel][k]; };
}

/// How many candidates the AVX2 comparison in RGB takes at a time: their entries for every
/// sub-grid cell stay in the first-level cache while each cell is compared with them.
constexpr std::size_t FusedStretch = 32;
/// Up to how many sub-grid cells it takes their entries so; beyond, the stretch's entries
/// would outgrow the caches, and compareAll() takes over.
constexpr std::size_t FusedSubgridCells = 256;

/// TileSignatures::means() of compact signatures, four entries at a time. means() inlined
/// here stays a scalar loop, and the examination of the cells takes about 40% longer with it.
__attribute__((target("avx2,fma"))) const double *meansOfSumsFused(const TileSignatures &signatures,
                                                                   int k, std::size_t at,
                                                                   std::size_t length,
                                                                   double *buffer)
{
    const quint16 *sums = signatures.sums(k, at);
    const __m256d factor = _mm256_set1_pd(signatures.meanFactor());
    const __m256d corrupt = _mm256_set1_pd(CorruptSignature);
    const __m128i corruptSum = _mm_set1_epi32(TileSignatures::CorruptSum);
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        const __m128i four =
            _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(sums + i)));
        const __m256d isCorrupt =
            _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(four, corruptSum)));
        _mm256_storeu_pd(
            buffer + i,
            _mm256_blendv_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(four), factor), corrupt, isCorrupt));
    }
    signatures.means(k, at + i, length - i, buffer + i);
    return buffer;
}

/// The differences of Cells cells to length candidates of a stretch, each candidate's sum kept
/// in a register over the sub-grid cells rather than loaded and stored again for each, in
/// compareAll()'s order of operations. means[3 × k + channel] holds the stretch's entries of
/// sub-grid cell k; cellMeans[(3 × k + channel) × cellStride + i] is cell i's mean there, and
/// out[i] its differences from the stretch on.
template<std::size_t Cells>
__attribute__((target("avx2,fma"))) void
compareStretchFused(const double *cellMeans, std::size_t cellStride, const double *const *means,
                    std::size_t subgridCells, std::size_t length, double *const *out)
{
    const auto cellMean = [cellMeans, cellStride](std::size_t k, std::size_t channel,
                                                  std::size_t i) {
        return cellMeans + (3 * k + channel) * cellStride + i;
    };
    const __m256d divisor = _mm256_set1_pd(double(subgridCells));
    std::size_t j = 0;
    for (; j + 4 <= length; j += 4) {
        // Each cell's total in a register of its own: the loops over the cells unrolled.
        __m256d totals[Cells];
#pragma GCC unroll 4
        for (std::size_t i = 0; i < Cells; ++i)
            totals[i] = _mm256_setzero_pd();
        for (std::size_t k = 0; k < subgridCells; ++k) {
            const __m256d first = _mm256_loadu_pd(means[3 * k] + j);
            const __m256d second = _mm256_loadu_pd(means[3 * k + 1] + j);
            const __m256d third = _mm256_loadu_pd(means[3 * k + 2] + j);
#pragma GCC unroll 4
            for (std::size_t i = 0; i < Cells; ++i) {
                const __m256d term =
                    fusedRgbDistances(_mm256_sub_pd(_mm256_broadcast_sd(cellMean(k, 0, i)), first),
                                      _mm256_sub_pd(_mm256_broadcast_sd(cellMean(k, 1, i)), second),
                                      _mm256_sub_pd(_mm256_broadcast_sd(cellMean(k, 2, i)), third));
                totals[i] = _mm256_add_pd(term, totals[i]);
            }
        }
#pragma GCC unroll 4
        for (std::size_t i = 0; i < Cells; ++i)
            _mm256_storeu_pd(out[i] + j, _mm256_div_pd(totals[i], divisor));
    }
    for (; j < length; ++j) {
        for (std::size_t i = 0; i < Cells; ++i) {
            double sum = 0;
            for (std::size_t k = 0; k < subgridCells; ++k)
                sum = FusedRgbDistance::of(*cellMean(k, 0, i) - means[3 * k][j],
                                           *cellMean(k, 1, i) - means[3 * k + 1][j],
                                           *cellMean(k, 2, i) - means[3 * k + 2][j]) +
                      sum;
            out[i][j] = sum / double(subgridCells);
        }
    }
}

// The comparison in RGB, which most jobs take, picks its build at run time: for AVX2 with
// fused multiplications and additions where the processor has them, the plain division
// otherwise, the same results either way.
__attribute__((target("avx2,fma"))) void compareRgbFused(std::span<const CellSignatures> cells,
                                                         const TileSignatures &signatures,
                                                         std::span<double> differences)
{
    const int factor = signatures.subgridFactor();
    const std::size_t subgridCells = std::size_t(factor) * std::size_t(factor);
    if (subgridCells > FusedSubgridCells)
        return compareAll<FusedRgbDistance>(cells, signatures, differences);
    const std::size_t count = differences.size() / cells.size();
    // The cells' means side by side, so that one register holds where to find them all.
    std::vector<double> cellMeans(3 * subgridCells * cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i)
        for (std::size_t k = 0; k < subgridCells; ++k)
            for (int channel = 0; channel < 3; ++channel)
                cellMeans[(3 * k + std::size_t(channel)) * cells.size() + i] =
                    cells[i].channels[channel][k];
    std::vector<const double *> means(3 * subgridCells);
    std::vector<double> buffer(3 * subgridCells * FusedStretch); // where the entries are sums
    std::vector<double *> out(cells.size());
    for (std::size_t from = 0; from < count; from += FusedStretch) {
        const std::size_t length = std::min(FusedStretch, count - from);
        for (std::size_t k = 0; k < subgridCells; ++k) {
            // Candidate j sits at slot j; slot 0 is never filled.
            const std::size_t first = signatures.index(int(k) / factor, int(k) % factor, 1) + from;
            for (int channel = 0; channel < 3; ++channel) {
                const std::size_t at = 3 * k + std::size_t(channel);
                double *stretch = buffer.data() + at * FusedStretch;
                means[at] = signatures.isCompact()
                                ? meansOfSumsFused(signatures, channel, first, length, stretch)
                                : signatures.means(channel, first, length, stretch);
            }
        }
        for (std::size_t i = 0; i < cells.size(); ++i)
            out[i] = differences.data() + i * count + from;
        const auto compareFrom = [&]<std::size_t Cells>(std::size_t i) {
            compareStretchFused<Cells>(cellMeans.data() + i, cells.size(), means.data(),
                                       subgridCells, length, &out[i]);
        };
        std::size_t i = 0;
        for (; i + 4 <= cells.size(); i += 4)
            compareFrom.template operator()<4>(i);
        switch (cells.size() - i) {
        case 3:
            compareFrom.template operator()<3>(i);
            break;
        case 2:
            compareFrom.template operator()<2>(i);
            break;
        case 1:
            compareFrom.template operator()<1>(i);
            break;
        }
    }
}

void compareRgbDivided(std::span<const CellSignatures> cells, const TileSignatures &signatures,
                       std::span<double> differences)
{
    compareAll<RgbDistance>(cells, signatures, differences);
}

void compareRgb(std::span<const CellSignatures> cells, const TileSignatures &signatures,
                std::span<double> differences)
{
    static const bool fused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    (fused ? compareRgbFused : compareRgbDivided)(cells, signatures, differences);
}

// Built for AVX2 too, picked at run time: wider vectors, the same operations on each value in
// the same order, so the same results. Kept apart from the declared functions, since Clang
// wants the clones' attribute on every declaration.
__attribute__((target_clones("avx2", "default"))) void
compareYiq(std::span<const CellSignatures> cells, const TileSignatures &signatures,
           std::span<double> differences)
{
    compareAll<YiqDistance>(cells, signatures, differences);
}

__attribute__((target_clones("avx2", "default"))) void
compareLab(std::span<const CellSignatures> cells, const TileSignatures &signatures,
           std::span<double> differences)
{
    compareAll<LabDistance>(cells, signatures, differences);
}

} // namespace

void compareWithPictures(const CellSignatures &cell, const TileSignatures &signatures,
                         std::span<double> differences)
{
    compareRgb(std::span(&cell, 1), signatures, differences);
}

PictureComparer::PictureComparer(const TileSignatures &signatures, ColourMetric metric)
    : m_rgb(signatures), m_metric(metric)
{
}

const TileSignatures &PictureComparer::converted() const
{
    std::call_once(m_convertedOnce, [this] {
        m_converted.reset(m_rgb.subgridFactor(), m_rgb.pictureCount() + 1, m_rgb.withMirrors());
        const std::size_t entries = m_converted.channel(0).size();
        for (std::size_t at = 0; at < entries; ++at) {
            const Channels rgb{m_rgb.mean(0, at), m_rgb.mean(1, at), m_rgb.mean(2, at)};
            // A corrupt picture stays far from every cell in every space.
            const Channels converted =
                rgb.first == CorruptSignature ? rgb : inMetricSpace(m_metric, rgb);
            m_converted.channel(0)[at] = converted.first;
            m_converted.channel(1)[at] = converted.second;
            m_converted.channel(2)[at] = converted.third;
        }
    });
    return m_converted;
}

void PictureComparer::convert(const CellSignatures &rgb, CellSignatures &inMetric) const
{
    inMetric = rgb;
    if (m_metric == ColourMetric::Rgb)
        return;
    for (std::size_t k = 0; k < rgb.channels[0].size(); ++k) {
        const Channels converted =
            inMetricSpace(m_metric, {rgb.channels[0][k], rgb.channels[1][k], rgb.channels[2][k]});
        inMetric.channels[0][k] = converted.first;
        inMetric.channels[1][k] = converted.second;
        inMetric.channels[2][k] = converted.third;
    }
}

void PictureComparer::compare(const CellSignatures &cell, std::span<double> differences) const
{
    compare(std::span(&cell, 1), differences);
}

void PictureComparer::compare(std::span<const CellSignatures> cells,
                              std::span<double> differences) const
{
    switch (m_metric) {
    case ColourMetric::Rgb:
        return compareRgb(cells, m_rgb, differences);
    case ColourMetric::Yiq:
        return compareYiq(cells, converted(), differences);
    case ColourMetric::Lab:
        return compareLab(cells, converted(), differences);
    }
}

double PictureComparer::difference(const CellSignatures &cell, qint32 candidate) const
{
    switch (m_metric) {
    case ColourMetric::Yiq:
        return compareOne<YiqDistance>(meansOf(cell), converted(), candidate);
    case ColourMetric::Lab:
        return compareOne<LabDistance>(meansOf(cell), converted(), candidate);
    case ColourMetric::Rgb:
        break;
    }
    return compareOne<RgbDistance>(meansOf(cell), m_rgb, candidate);
}

double PictureComparer::rgbDifference(const CellSignatures &rgb, qint32 candidate) const
{
    return compareOne<RgbDistance>(meansOf(rgb), m_rgb, candidate);
}

double PictureComparer::rgbDifferenceOfSums(std::span<const quint16> sums, double meanFactor,
                                            qint32 candidate) const
{
    const std::size_t subgridCells = sums.size() / 3;
    const auto mean = [&](int channel, std::size_t k) {
        return double(sums[std::size_t(channel) * subgridCells + k]) * meanFactor;
    };
    return compareOne<RgbDistance>(mean, m_rgb, candidate);
}

namespace {

/// How many cells the cell examination has in flight for each thread at most: enough that the
/// others go on for a few milliseconds while a thread that the system holds up keeps the
/// oldest column from being visited, few enough that a small job touches little memory.
constexpr qint64 CellsInFlightPerThread = 512;
/// The bytes that the signatures of the cells in flight take at most: a cell's signatures grow
/// with the square of the sub-grid factor, so that at large factors fewer cells are in flight.
constexpr qint64 CellSignatureBytesInFlight = qint64(16) << 20;

/// How many cells of a column a thread takes at once.
constexpr qint64 CellsTakenAtOnce = 8;
/// How many it takes at once where it compares them with every candidate: each stretch of the
/// candidates' entries is read, and turned from sums into means, once for them all, which with
/// fewer cells took a sixth of the comparison.
constexpr qint64 CellsComparedAtOnce = 32;

/// The cells of the examination in visiting order, column by column, shared by the threads
/// that examine them. Columns in flight take turns in a ring of slots: workers take the next
/// cell of the columns announced, and the calling thread visits whole columns in order,
/// examining cells itself while it waits for one, then frees its slot for a later column.
/// Cells are taken and counted without a lock, so that a thread held up by the system holds
/// up no other.
class CellQueue
{
public:
    /// examine(first, count) examines count cells from first on, at most takenAtOnce and all
    /// in one column, on any thread.
    CellQueue(qint32 columns, qint32 cellsDown, qint32 slotCount, qint64 takenAtOnce,
              std::function<void(qint64, qint32)> examine)
        : m_columns(columns), m_cellsDown(cellsDown), m_slotCount(slotCount),
          m_takenAtOnce(takenAtOnce), m_prepared(std::size_t(slotCount)),
          m_examine(std::move(examine)),
          m_announced(std::min<qint64>(slotCount, columns) * cellsDown)
    {
    }

    qint32 slotOf(qint32 column) const { return column % m_slotCount; }

    /// On a worker thread: examines cells until the examination ends or a cell fails.
    void work()
    {
        for (;;) {
            if (examineNext())
                continue;
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stopped || mayTakeOne(); });
            if (m_stopped)
                return;
        }
    }

    /// On the calling thread: returns once column is examined, examining cells meanwhile.
    /// Rethrows the first failure in the column or before it, once the cells under way are
    /// done.
    void waitFor(qint32 column)
    {
        const qint64 columnEnd = qint64(column + 1) * m_cellsDown;
        std::atomic<qint32> &prepared = m_prepared[std::size_t(slotOf(column))];
        const auto failedHere = [&] { return m_failure && m_failedCell < columnEnd; };
        for (;;) {
            if (prepared == m_cellsDown)
                return;
            if (examineNext())
                continue;
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock,
                           [&] { return prepared == m_cellsDown || failedHere() || mayTakeOne(); });
            if (failedHere()) {
                m_changed.wait(lock, [this] { return m_underWay == 0; });
                std::rethrow_exception(m_failure);
            }
        }
    }

    /// Once column is visited: its slot goes to the column as many columns on, whose cells may
    /// then be taken. announce is called first, before any cell of that column is examined.
    void free(qint32 column, const std::function<void(qint32)> &announce)
    {
        const qint32 later = column + m_slotCount;
        if (later >= m_columns)
            return;
        announce(later);
        m_prepared[std::size_t(slotOf(column))] = 0;
        const std::lock_guard lock(m_mutex);
        m_announced = qint64(later + 1) * m_cellsDown;
        m_changed.notify_all();
    }

    /// The workers leave once the cells under way are done, taking no other: after the last
    /// column there is none left, and when the job stops early nobody wants them.
    void end()
    {
        const std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }

private:
    bool mayTakeOne() const { return !m_stopped && m_next < m_announced; }

    /// Examines the next cells announced, up to m_takenAtOnce of one column; false when
    /// there is none to take.
    bool examineNext()
    {
        qint64 cell = m_next;
        qint64 end = 0;
        do {
            if (cell >= m_announced || m_stopped)
                return false;
            end = std::min(
                {cell + m_takenAtOnce, m_announced.load(), (cell / m_cellsDown + 1) * m_cellsDown});
        } while (!m_next.compare_exchange_weak(cell, end));
        ++m_underWay;
        try {
            m_examine(cell, qint32(end - cell));
        } catch (...) {
            const std::lock_guard lock(m_mutex);
            // Cells are taken in order, and examined in order within a take, so the first
            // failure in that order is the one that examining them one by one would meet.
            if (!m_failure || cell < m_failedCell) {
                m_failure = std::current_exception();
                m_failedCell = cell;
            }
            m_stopped = true;
            --m_underWay;
            m_changed.notify_all();
            return true;
        }
        const bool columnDone = (m_prepared[std::size_t(slotOf(qint32(cell / m_cellsDown)))] +=
                                 qint32(end - cell)) == m_cellsDown;
        if (--m_underWay == 0 || columnDone) {
            const std::lock_guard lock(m_mutex);
            m_changed.notify_all();
        }
        return true;
    }

    const qint32 m_columns;
    const qint32 m_cellsDown;
    const qint32 m_slotCount;
    const qint64 m_takenAtOnce;
    std::vector<std::atomic<qint32>> m_prepared; // cells of each slot's column
    const std::function<void(qint64, qint32)> m_examine;
    std::atomic<qint64> m_next = 0;
    std::atomic<qint64> m_announced;
    std::atomic<int> m_underWay = 0;
    std::atomic<bool> m_stopped = false; // no cell is taken any more: one failed, or the end
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::exception_ptr m_failure;
    qint64 m_failedCell = 0;
};

/// One column's cells in flight: their signatures and differences.
struct ColumnSlot
{
    /// Written before they are read: not zeroed beforehand on the calling thread, so that the
    /// threads that write them are the first to touch their pages.
    std::unique_ptr<double[]> differences;
    // Each cell's signatures, in RGB and in the metric's space.
    std::vector<CellSignatures> rgb;
    std::vector<CellSignatures> inMetric;
};

} // namespace

void examineCells(JobHost &host, const Layout &layout, const Surface &outputSurface,
                  const PictureComparer &comparer, CellVisitor &visitor, qint64 entriesInFlight)
{
    const std::vector<qint16> columnCells = subgridIndices(layout.TileWidth, layout.SubgridFactor);
    const std::vector<qint16> rowCells = subgridIndices(layout.TileHeight, layout.SubgridFactor);
    const std::size_t count = std::size_t(comparer.signatures().candidateCount());
    if (layout.TilesAcross == 0 || count == 0)
        return;
    const qint32 down = toInt16(layout.TilesDown - 1) + 1; // cell rows are 16-bit

    // As many columns in flight as entriesInFlight holds and the threads need, at least two,
    // so that the workers go on with the next while the calling thread visits one.
    const bool withDifferences = visitor.needsDifferences();
    const qint64 cellsDown = std::max<qint64>(1, down);
    const qint64 columnEntries = withDifferences ? cellsDown * qint64(count) : 0;
    // Two signatures a cell, in RGB and in the metric's space, of three channels each.
    const qint64 cellSignatureBytes =
        2 * 3 * qint64(sizeof(double)) * layout.SubgridFactor * layout.SubgridFactor;
    const qint64 cellsForThreads = std::min(CellsInFlightPerThread * workerThreadCount(),
                                            CellSignatureBytesInFlight / cellSignatureBytes);
    const qint64 columnsForThreads = (cellsForThreads + cellsDown - 1) / cellsDown;
    const qint64 columnsInMemory =
        withDifferences ? entriesInFlight / columnEntries : columnsForThreads;
    const qint32 slotCount = qint32(std::min<qint64>(
        std::max<qint64>(std::min(columnsInMemory, columnsForThreads), 2), layout.TilesAcross));
    std::vector<ColumnSlot> columnSlots(static_cast<std::size_t>(slotCount));
    for (ColumnSlot &slot : columnSlots) {
        allocateEntries(double(columnEntries), "the cells' differences", [&slot](std::size_t size) {
            slot.differences = std::make_unique_for_overwrite<double[]>(size);
        });
        slot.rgb.resize(std::size_t(down));
        slot.inMetric.resize(std::size_t(down));
    }
    const auto cellOf = [&](qint32 tx, qint32 ty) {
        ColumnSlot &slot = columnSlots[std::size_t(tx % slotCount)];
        const std::span<const double> differences =
            withDifferences
                ? std::span<const double>(slot.differences.get() + std::size_t(ty) * count, count)
                : std::span<const double>();
        return ExaminedCell{tx, ty, differences, slot.rgb[std::size_t(ty)],
                            slot.inMetric[std::size_t(ty)]};
    };
    CellQueue queue(
        layout.TilesAcross, down, slotCount,
        withDifferences ? CellsComparedAtOnce : CellsTakenAtOnce, [&](qint64 first, qint32 cells) {
            const qint32 tx = qint32(first / down);
            const qint32 top = qint32(first % down);
            ColumnSlot &slot = columnSlots[std::size_t(tx % slotCount)];
            for (qint32 ty = top; ty < top + cells; ++ty) {
                CellSignatures &rgb = slot.rgb[std::size_t(ty)];
                signatureOf(outputSurface, tx * layout.TileWidth, ty * layout.TileHeight, layout,
                            columnCells, rowCells, rgb);
                comparer.convert(rgb, slot.inMetric[std::size_t(ty)]);
            }
            if (withDifferences)
                comparer.compare(
                    std::span(slot.inMetric).subspan(std::size_t(top), std::size_t(cells)),
                    std::span<double>(slot.differences.get() + std::size_t(top) * count,
                                      std::size_t(cells) * count));
            for (qint32 ty = top; ty < top + cells; ++ty)
                visitor.prepare(cellOf(tx, ty));
        });
    for (qint32 tx = 0; tx < slotCount; ++tx)
        visitor.expect(tx);
    BackgroundWork workers(
        [&queue] { parallelFor(workerThreadCount(), [&queue](int) { queue.work(); }); });
    const auto endWorkers = qScopeGuard([&] { queue.end(); });

    for (qint32 tx = 0; tx < layout.TilesAcross; ++tx) {
        toInt16(tx); // cell columns are 16-bit
        queue.waitFor(tx);
        showProgress(host, QStringLiteral("Examining every part of the main picture... "),
                     double(tx * layout.TileWidth) / double(layout.OutputWidth));
        for (qint32 ty = 0; ty < down; ++ty) {
            host.pumpEvents();
            visitor.visit(cellOf(tx, ty));
        }
        queue.free(tx, [&visitor](qint32 column) { visitor.expect(column); });
        // A slot whose last column is visited is let go of while the workers examine the
        // columns after it: let go of all at the end, the slots' many small blocks took
        // milliseconds.
        if (tx + slotCount >= layout.TilesAcross)
            columnSlots[std::size_t(tx % slotCount)] = {};
    }
}
