#include "nearestcandidates.h"

#include "platform/parallel.h"
#include "rgbdistance.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

constexpr std::size_t GroupSize = NearestCandidates::GroupSize;

/// A bound passes over a candidate only where it exceeds the limit by this share of the limit
/// and this much besides. The exact difference is a sum of positive terms, each rounded a few
/// times, and the bound is a few sums of the same means: up to MostSubgridCells sub-grid
/// cells and means up to LargestMean (or CorruptSignature, which moves a bound by a share of
/// itself), rounding moves either by less than a thousandth of the slack.
constexpr double Slack = 1.0 / (1 << 20);
constexpr std::size_t MostSubgridCells = 4096;
constexpr double LargestMean = 4096;

/// The bound's blocks: the sub-grid cut in BlockSplit parts each way.
constexpr std::size_t BlockSplit = NearestCandidates::BlockSplit;
constexpr std::size_t Blocks = BlockSplit * BlockSplit;

constexpr double Infinity = std::numeric_limits<double>::infinity();

/// A group's differences to the cell, as PictureComparer::compare() works them out: each
/// lane's sum over the sub-grid cells in order, then divided by their number.
void groupDifferencesPlain(const double *cellMeans, const quint16 *sums, std::size_t subgridCells,
                           double meanFactor, double *differences)
{
    double totals[GroupSize] = {};
    for (std::size_t k = 0; k < subgridCells; ++k) {
        const quint16 *at = sums + 3 * k * GroupSize;
        for (std::size_t lane = 0; lane < GroupSize; ++lane) {
            const auto mean = [&](std::size_t channel) {
                const quint16 sum = at[channel * GroupSize + lane];
                return sum == TileSignatures::CorruptSum ? CorruptSignature
                                                         : double(sum) * meanFactor;
            };
            totals[lane] =
                (std::fabs(cellMeans[3 * k] - mean(0)) + std::fabs(cellMeans[3 * k + 1] - mean(1)) +
                 std::fabs(cellMeans[3 * k + 2] - mean(2))) /
                    3 +
                totals[lane];
        }
    }
    for (std::size_t lane = 0; lane < GroupSize; ++lane)
        differences[lane] = totals[lane] / double(subgridCells);
}

/// Four lanes' means from their sums.
[[gnu::always_inline]] __attribute__((target("avx2,fma"))) inline __m256d
laneMeans(const quint16 *sums, __m256d meanFactor)
{
    const __m128i wide =
        _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(sums)));
    const __m256d isCorrupt = _mm256_castsi256_pd(
        _mm256_cvtepi32_epi64(_mm_cmpeq_epi32(wide, _mm_set1_epi32(TileSignatures::CorruptSum))));
    return _mm256_blendv_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(wide), meanFactor),
                            _mm256_set1_pd(CorruptSignature), isCorrupt);
}

/// groupDifferencesPlain() with the four lanes in one register and the division by three
/// fused, to the same bits.
__attribute__((target("avx2,fma"))) void
groupDifferencesFused(const double *cellMeans, const quint16 *sums, std::size_t subgridCells,
                      double meanFactor, double *differences)
{
    static_assert(GroupSize == 4);
    const __m256d factor = _mm256_set1_pd(meanFactor);
    __m256d total = _mm256_setzero_pd();
    for (std::size_t k = 0; k < subgridCells; ++k) {
        const quint16 *at = sums + 3 * k * GroupSize;
        const double *cell = cellMeans + 3 * k;
        const __m256d term = fusedRgbDistances(
            _mm256_sub_pd(_mm256_broadcast_sd(cell), laneMeans(at, factor)),
            _mm256_sub_pd(_mm256_broadcast_sd(cell + 1), laneMeans(at + GroupSize, factor)),
            _mm256_sub_pd(_mm256_broadcast_sd(cell + 2), laneMeans(at + 2 * GroupSize, factor)));
        total = _mm256_add_pd(term, total);
    }
    _mm256_storeu_pd(differences, _mm256_div_pd(total, _mm256_set1_pd(double(subgridCells))));
}

/// The sum of the distances of GroupSize lanes' values to the cell's, over count values of
/// each lane side by side.
__attribute__((target_clones("avx2", "default"))) void
boundSums(const double *cellValues, const double *values, std::size_t count, double *sums)
{
    double lanes[GroupSize] = {};
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t lane = 0; lane < GroupSize; ++lane)
            lanes[lane] += std::fabs(cellValues[i] - values[i * GroupSize + lane]);
    for (std::size_t lane = 0; lane < GroupSize; ++lane)
        sums[lane] = lanes[lane];
}

std::atomic<NearestCandidates::Mode> searchMode = NearestCandidates::Mode::Fastest;

} // namespace

void NearestCandidates::setMode(Mode mode)
{
    searchMode = mode;
}

std::unique_ptr<NearestCandidates> NearestCandidates::of(const PictureComparer &comparer)
{
    const TileSignatures &signatures = comparer.signatures();
    const int factor = signatures.subgridFactor();
    const std::size_t cells = std::size_t(factor) * std::size_t(factor);
    const std::size_t count = std::size_t(signatures.candidateCount());
    const Mode mode = searchMode;
    if (mode == Mode::Off || comparer.metric() != ColourMetric::Rgb || !signatures.isCompact() ||
        count == 0 || cells > MostSubgridCells)
        return nullptr;
    const double meanFactor = signatures.meanFactor();
    const auto firstOf = [&](std::size_t k) {
        return signatures.index(int(k) / factor, int(k) % factor, 1);
    };
    const auto meanOf = [meanFactor](quint16 sum) {
        return sum == TileSignatures::CorruptSum ? CorruptSignature : double(sum) * meanFactor;
    };

    std::unique_ptr<NearestCandidates> search(new NearestCandidates);
    search->m_fused =
        mode == Mode::Fastest && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    search->m_subgridCells = cells;
    search->m_meanFactor = meanFactor;
    search->m_groups = (count + GroupSize - 1) / GroupSize;
    search->m_blockOf.resize(cells);
    for (std::size_t k = 0; k < cells; ++k)
        search->m_blockOf[k] = std::size_t(int(k) / factor * BlockSplit / factor * BlockSplit +
                                           int(k) % factor * BlockSplit / factor);

    // Each candidate's means summed over each block, and over the whole tile.
    std::vector<double> blocks(count * Blocks * 3, 0.0);
    for (int channel = 0; channel < 3; ++channel) {
        for (std::size_t k = 0; k < cells; ++k) {
            const quint16 *sums = signatures.sums(channel, firstOf(k));
            double *block = blocks.data() + search->m_blockOf[k] * 3 + std::size_t(channel);
            for (std::size_t j = 0; j < count; ++j) {
                if (sums[j] != TileSignatures::CorruptSum && !(meanOf(sums[j]) <= LargestMean))
                    return nullptr;
                block[j * Blocks * 3] += meanOf(sums[j]);
            }
        }
    }
    std::vector<double> totals(count * 3, 0.0);
    for (std::size_t j = 0; j < count; ++j)
        for (std::size_t b = 0; b < Blocks; ++b)
            for (std::size_t channel = 0; channel < 3; ++channel)
                totals[j * 3 + channel] += blocks[(j * Blocks + b) * 3 + channel];
    std::vector<double> keys(count);
    for (std::size_t j = 0; j < count; ++j)
        keys[j] = totals[j * 3] + totals[j * 3 + 1] + totals[j * 3 + 2];
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) {
        return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
    });

    // The last group's empty lanes lie beyond every bound.
    const std::size_t positions = search->m_groups * GroupSize;
    search->m_candidates.assign(positions, 0);
    search->m_keys.assign(positions, Infinity);
    search->m_totals.assign(positions * 3, Infinity);
    search->m_blocks.assign(positions * Blocks * 3, Infinity);
    const auto laneOf = [](std::size_t at, std::size_t value, std::size_t values) {
        return (at / GroupSize * values + value) * GroupSize + at % GroupSize;
    };
    for (std::size_t at = 0; at < count; ++at) {
        const std::size_t j = order[at];
        search->m_candidates[at] = qint32(j) + 1;
        search->m_keys[at] = keys[j];
        for (std::size_t value = 0; value < 3; ++value)
            search->m_totals[laneOf(at, value, 3)] = totals[j * 3 + value];
        for (std::size_t value = 0; value < Blocks * 3; ++value)
            search->m_blocks[laneOf(at, value, Blocks * 3)] = blocks[j * Blocks * 3 + value];
    }
    search->m_sums.assign(positions * cells * 3, TileSignatures::CorruptSum);
    parallelFor(int(cells), [&](int k) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            const quint16 *sums = signatures.sums(int(channel), firstOf(std::size_t(k)));
            for (std::size_t at = 0; at < count; ++at)
                search->m_sums[laneOf(at, std::size_t(k) * 3 + channel, cells * 3)] =
                    sums[order[at]];
        }
    });
    return search;
}

std::optional<CellChoice> NearestCandidates::choose(const CellSignatures &cell,
                                                    double threshold) const
{
    const std::size_t cells = m_subgridCells;
    std::vector<double> cellMeans(3 * cells);
    double cellBlocks[Blocks * 3] = {};
    for (std::size_t k = 0; k < cells; ++k) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            const double mean = cell.channels[channel][k];
            if (!(std::fabs(mean) <= LargestMean))
                return std::nullopt;
            cellMeans[3 * k + channel] = mean;
            cellBlocks[m_blockOf[k] * 3 + channel] += mean;
        }
    }
    double cellTotals[3] = {};
    for (std::size_t b = 0; b < Blocks; ++b)
        for (std::size_t channel = 0; channel < 3; ++channel)
            cellTotals[channel] += cellBlocks[b * 3 + channel];
    const double key = cellTotals[0] + cellTotals[1] + cellTotals[2];
    const auto groupDifferences = m_fused ? groupDifferencesFused : groupDifferencesPlain;

    // A bound is a sum of distances between totals, three times the sub-grid cells the
    // difference it bounds; reach is the limit so scaled, with the slack.
    CellChoice best{0, Infinity};
    CellChoice under{0, -Infinity}; // the largest difference at or below the threshold
    double reach = Infinity;
    const double scale = 3 * double(cells);
    const auto take = [&](qint32 candidate, double difference) {
        if (difference < best.difference ||
            (difference == best.difference && candidate < best.candidate))
            best = {candidate, difference};
        if (difference <= threshold &&
            (difference > under.difference ||
             (difference == under.difference && candidate < under.candidate)))
            under = {candidate, difference};
    };
    const auto inReach = [&](const double *cellValues, const double *values, std::size_t count) {
        double bounds[GroupSize];
        boundSums(cellValues, values, count, bounds);
        bool any = false;
        for (const double bound : bounds)
            any |= bound <= reach;
        return any;
    };
    const auto examine = [&](std::size_t group) {
        if (!inReach(cellTotals, m_totals.data() + group * 3 * GroupSize, 3) ||
            !inReach(cellBlocks, m_blocks.data() + group * Blocks * 3 * GroupSize, Blocks * 3))
            return;
        double differences[GroupSize];
        groupDifferences(cellMeans.data(), m_sums.data() + group * cells * 3 * GroupSize, cells,
                         m_meanFactor, differences);
        for (std::size_t lane = 0; lane < GroupSize; ++lane)
            if (const qint32 candidate = m_candidates[group * GroupSize + lane]; candidate != 0)
                take(candidate, differences[lane]);
        const double limit = std::max(best.difference, threshold);
        reach = (limit + limit * Slack + Slack) * scale;
    };

    // From the group where the cell's key would sit, outwards, the nearer side first; every
    // group beyond a side's next one lies farther still.
    const std::size_t start =
        std::min(std::size_t(std::lower_bound(m_keys.begin(), m_keys.end(), key) - m_keys.begin()) /
                     GroupSize,
                 m_groups - 1);
    std::size_t up = start;   // the next group above, unless m_groups
    std::size_t down = start; // the next group below is down - 1, unless 0
    while (up < m_groups || down > 0) {
        const double upGap = up < m_groups ? m_keys[up * GroupSize] - key : Infinity;
        const double downGap = down > 0 ? key - m_keys[down * GroupSize - 1] : Infinity;
        if (!(std::min(upGap, downGap) <= reach))
            break;
        if (upGap <= downGap)
            examine(up++);
        else
            examine(--down);
    }
    return under.candidate != 0 && under.difference > best.difference ? under : best;
}
