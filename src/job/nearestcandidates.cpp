#include "nearestcandidates.h"

#include "platform/parallel.h"
#include "rgbdistance.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

constexpr std::size_t GroupSize = SortedCandidates::GroupSize;
constexpr std::size_t Blocks = SortedCandidates::Blocks;

/// A bound passes over a candidate only where it exceeds the limit by this share of the limit
/// and this much besides. The exact difference is a sum of positive terms, each rounded a few
/// times, and the bound is a few sums of the same means: up to MostSubgridCells sub-grid
/// cells and means up to LargestMean (or CorruptSignature, which moves a bound by a share of
/// itself), rounding moves either by less than a thousandth of the slack.
constexpr double Slack = 1.0 / (1 << 20);
constexpr std::size_t MostSubgridCells = 4096;
constexpr double LargestMean = 4096;

constexpr double Infinity = std::numeric_limits<double>::infinity();

/// One cell's search: the cell, and the choices found so far.
struct CellSearch
{
    const SortedCandidates &sorted;
    const double threshold;
    /// The cell's means, sub-grid cell by sub-grid cell and channel by channel.
    std::vector<double> means;
    double totals[3] = {};
    double blocks[Blocks * 3] = {};
    CellChoice best{0, Infinity};
    CellChoice under{0, -Infinity}; // the largest difference at or below the threshold
    /// A bound is a sum of distances between totals, three times the sub-grid cells the
    /// difference it bounds: the limit so scaled, with the slack.
    double reach = Infinity;

    /// Takes the candidates of a group, whose differences are known, as the selection would.
    void take(std::size_t group, const double *differences)
    {
        for (std::size_t lane = 0; lane < GroupSize; ++lane) {
            const qint32 candidate = sorted.candidates[group * GroupSize + lane];
            const double difference = differences[lane];
            if (candidate == 0)
                continue;
            if (difference < best.difference ||
                (difference == best.difference && candidate < best.candidate))
                best = {candidate, difference};
            if (difference <= threshold &&
                (difference > under.difference ||
                 (difference == under.difference && candidate < under.candidate)))
                under = {candidate, difference};
        }
        const double limit = std::max(best.difference, threshold);
        reach = (limit + limit * Slack + Slack) * (3 * double(sorted.subgridCells));
    }
};

/// What the search does to a group, one lane at a time.
struct PlainGroups
{
    /// Whether any lane's bounds, over the whole tile and over the blocks, are in reach.
    static bool inReach(const CellSearch &search, std::size_t group)
    {
        const auto anyInReach = [&](const double *cell, const double *values, std::size_t count) {
            bool any = false;
            for (std::size_t lane = 0; lane < GroupSize; ++lane) {
                double bound = 0;
                for (std::size_t v = 0; v < count; ++v)
                    bound += std::fabs(cell[v] - values[v * GroupSize + lane]);
                any |= bound <= search.reach;
            }
            return any;
        };
        const SortedCandidates &sorted = search.sorted;
        return anyInReach(search.totals, sorted.totals.data() + group * 3 * GroupSize, 3) &&
               anyInReach(search.blocks, sorted.blocks.data() + group * Blocks * 3 * GroupSize,
                          Blocks * 3);
    }

    /// The group's differences to the cell, as PictureComparer::compare() works them out:
    /// each lane's sum over the sub-grid cells in order, then divided by their number.
    static void differences(const CellSearch &search, std::size_t group, double *differences)
    {
        const SortedCandidates &sorted = search.sorted;
        const std::size_t cells = sorted.subgridCells;
        const quint16 *sums = sorted.sums.data() + group * cells * 3 * GroupSize;
        const double *cell = search.means.data();
        for (std::size_t lane = 0; lane < GroupSize; ++lane) {
            const auto mean = [&](std::size_t k, std::size_t channel) {
                const quint16 sum = sums[(3 * k + channel) * GroupSize + lane];
                return sum == TileSignatures::CorruptSum ? CorruptSignature
                                                         : double(sum) * sorted.meanFactor;
            };
            double total = 0;
            for (std::size_t k = 0; k < cells; ++k)
                total =
                    (std::fabs(cell[3 * k] - mean(k, 0)) + std::fabs(cell[3 * k + 1] - mean(k, 1)) +
                     std::fabs(cell[3 * k + 2] - mean(k, 2))) /
                        3 +
                    total;
            differences[lane] = total / double(cells);
        }
    }
};

/// PlainGroups with the four lanes in one register and the division by three fused, to the
/// same differences.
struct FusedGroups
{
    static_assert(GroupSize == 4);

    [[gnu::always_inline]] __attribute__((target("avx2,fma"))) static __m256d
    distances(const double *cell, const double *values, std::size_t count)
    {
        const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
        __m256d sum = _mm256_setzero_pd();
        for (std::size_t v = 0; v < count; ++v)
            sum = _mm256_add_pd(
                sum, _mm256_and_pd(_mm256_sub_pd(_mm256_broadcast_sd(cell + v),
                                                 _mm256_loadu_pd(values + v * GroupSize)),
                                   magnitude));
        return sum;
    }

    [[gnu::always_inline]] __attribute__((target("avx2,fma"))) static bool
    anyInReach(const double *cell, const double *values, std::size_t count, double reach)
    {
        return _mm256_movemask_pd(_mm256_cmp_pd(distances(cell, values, count),
                                                _mm256_set1_pd(reach), _CMP_LE_OQ)) != 0;
    }

    __attribute__((target("avx2,fma"))) static bool inReach(const CellSearch &search,
                                                            std::size_t group)
    {
        const SortedCandidates &sorted = search.sorted;
        return anyInReach(search.totals, sorted.totals.data() + group * 3 * GroupSize, 3,
                          search.reach) &&
               anyInReach(search.blocks, sorted.blocks.data() + group * Blocks * 3 * GroupSize,
                          Blocks * 3, search.reach);
    }

    /// Four lanes' means from their sums.
    [[gnu::always_inline]] __attribute__((target("avx2,fma"))) static __m256d
    meansOf(const quint16 *sums, __m256d meanFactor)
    {
        const __m128i wide =
            _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(sums)));
        const __m256d isCorrupt = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(
            _mm_cmpeq_epi32(wide, _mm_set1_epi32(TileSignatures::CorruptSum))));
        return _mm256_blendv_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(wide), meanFactor),
                                _mm256_set1_pd(CorruptSignature), isCorrupt);
    }

    __attribute__((target("avx2,fma"))) static void
    differences(const CellSearch &search, std::size_t group, double *differences)
    {
        const SortedCandidates &sorted = search.sorted;
        const std::size_t cells = sorted.subgridCells;
        const quint16 *sums = sorted.sums.data() + group * cells * 3 * GroupSize;
        const __m256d factor = _mm256_set1_pd(sorted.meanFactor);
        __m256d total = _mm256_setzero_pd();
        for (std::size_t k = 0; k < cells; ++k) {
            const quint16 *at = sums + 3 * k * GroupSize;
            const double *cell = search.means.data() + 3 * k;
            const __m256d term = fusedRgbDistances(
                _mm256_sub_pd(_mm256_broadcast_sd(cell), meansOf(at, factor)),
                _mm256_sub_pd(_mm256_broadcast_sd(cell + 1), meansOf(at + GroupSize, factor)),
                _mm256_sub_pd(_mm256_broadcast_sd(cell + 2), meansOf(at + 2 * GroupSize, factor)));
            total = _mm256_add_pd(term, total);
        }
        _mm256_storeu_pd(differences, _mm256_div_pd(total, _mm256_set1_pd(double(cells))));
    }
};

/// Examines the groups from the one where the cell's key would sit outwards, the nearer side
/// first, while either side's next group may hold a candidate in reach: every group beyond it
/// lies farther still.
template<typename Groups> [[gnu::always_inline]] inline void searchOutwards(CellSearch &search)
{
    const SortedCandidates &sorted = search.sorted;
    const double key = search.totals[0] + search.totals[1] + search.totals[2];
    const std::size_t start =
        std::min(std::size_t(std::lower_bound(sorted.keys.begin(), sorted.keys.end(), key) -
                             sorted.keys.begin()) /
                     GroupSize,
                 sorted.groups - 1);
    std::size_t up = start;   // the next group above, unless sorted.groups
    std::size_t down = start; // the next group below is down - 1, unless 0
    while (up < sorted.groups || down > 0) {
        const double upGap = up < sorted.groups ? sorted.keys[up * GroupSize] - key : Infinity;
        const double downGap = down > 0 ? key - sorted.keys[down * GroupSize - 1] : Infinity;
        if (!(std::min(upGap, downGap) <= search.reach))
            break;
        const std::size_t group = upGap <= downGap ? up++ : --down;
        if (!Groups::inReach(search, group))
            continue;
        double differences[GroupSize];
        Groups::differences(search, group, differences);
        search.take(group, differences);
    }
}

void searchPlain(CellSearch &search)
{
    searchOutwards<PlainGroups>(search);
}

__attribute__((target("avx2,fma"))) void searchFused(CellSearch &search)
{
    searchOutwards<FusedGroups>(search);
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
    SortedCandidates &sorted = search->m_sorted;
    search->m_fused =
        mode == Mode::Fastest && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    sorted.subgridCells = cells;
    sorted.meanFactor = meanFactor;
    sorted.groups = (count + GroupSize - 1) / GroupSize;
    sorted.blockOf.resize(cells);
    constexpr std::size_t Split = SortedCandidates::BlockSplit;
    for (std::size_t k = 0; k < cells; ++k)
        sorted.blockOf[k] = k / std::size_t(factor) * Split / std::size_t(factor) * Split +
                            k % std::size_t(factor) * Split / std::size_t(factor);

    // Each candidate's means summed over each block, and over the whole tile.
    std::vector<double> blocks(count * Blocks * 3, 0.0);
    for (int channel = 0; channel < 3; ++channel) {
        for (std::size_t k = 0; k < cells; ++k) {
            const quint16 *sums = signatures.sums(channel, firstOf(k));
            double *block = blocks.data() + sorted.blockOf[k] * 3 + std::size_t(channel);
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
    const std::size_t positions = sorted.groups * GroupSize;
    sorted.candidates.assign(positions, 0);
    sorted.keys.assign(positions, Infinity);
    sorted.totals.assign(positions * 3, Infinity);
    sorted.blocks.assign(positions * Blocks * 3, Infinity);
    const auto laneOf = [](std::size_t at, std::size_t value, std::size_t values) {
        return (at / GroupSize * values + value) * GroupSize + at % GroupSize;
    };
    for (std::size_t at = 0; at < count; ++at) {
        const std::size_t j = order[at];
        sorted.candidates[at] = qint32(j) + 1;
        sorted.keys[at] = keys[j];
        for (std::size_t value = 0; value < 3; ++value)
            sorted.totals[laneOf(at, value, 3)] = totals[j * 3 + value];
        for (std::size_t value = 0; value < Blocks * 3; ++value)
            sorted.blocks[laneOf(at, value, Blocks * 3)] = blocks[j * Blocks * 3 + value];
    }
    sorted.sums.assign(positions * cells * 3, TileSignatures::CorruptSum);
    parallelFor(int(cells), [&](int k) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            const quint16 *sums = signatures.sums(int(channel), firstOf(std::size_t(k)));
            for (std::size_t at = 0; at < count; ++at)
                sorted.sums[laneOf(at, std::size_t(k) * 3 + channel, cells * 3)] = sums[order[at]];
        }
    });
    return search;
}

std::optional<CellChoice> NearestCandidates::choose(const CellSignatures &cell,
                                                    double threshold) const
{
    CellSearch search{m_sorted, threshold, std::vector<double>(3 * m_sorted.subgridCells)};
    for (std::size_t k = 0; k < m_sorted.subgridCells; ++k) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            const double mean = cell.channels[channel][k];
            if (!(std::fabs(mean) <= LargestMean))
                return std::nullopt;
            search.means[3 * k + channel] = mean;
            search.blocks[m_sorted.blockOf[k] * 3 + channel] += mean;
        }
    }
    for (std::size_t b = 0; b < Blocks; ++b)
        for (std::size_t channel = 0; channel < 3; ++channel)
            search.totals[channel] += search.blocks[b * 3 + channel];
    (m_fused ? searchFused : searchPlain)(search);
    const CellChoice &under = search.under;
    return under.candidate != 0 && under.difference > search.best.difference ? under : search.best;
}
