#include "nearestcandidates.h"

#include "platform/parallel.h"
#include "subgriddistance.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>

namespace {

constexpr std::size_t GroupSize = SortedCandidates::GroupSize;
constexpr std::size_t SweepSize = SortedCandidates::SweepSize;
constexpr std::size_t GroupsInSweep = SweepSize / GroupSize;
constexpr std::size_t Blocks = SortedCandidates::Blocks;
constexpr std::size_t Totals = SortedCandidates::Totals;

/// A bound passes over a candidate only where it exceeds the limit by this share of the limit
/// and this much besides. The exact difference is a sum of positive terms, each rounded a few
/// times, and the bound sums the same means: up to MostSubgridCells sub-grid cells of means up
/// to LargestMean (or CorruptSignature, which moves a bound by a share of itself), rounding
/// moves either by less than a thousandth of the slack. The totals kept in 15 bits are taken
/// apart: see totalsReach().
constexpr double Slack = 1.0 / (1 << 20);
constexpr std::size_t MostSubgridCells = 4096;
constexpr double LargestMean = 256;
constexpr double LargestTotal = 16383;

constexpr double Infinity = std::numeric_limits<double>::infinity();

/// How many candidates a thread takes at once while the search is made: whole sweeps, and
/// enough that a few thousand pictures take one or two threads, as waking more of them costs
/// more than it saves on a busy machine.
constexpr std::size_t CandidatesAtOnce = 4096;
static_assert(CandidatesAtOnce % SweepSize == 0);

/// A total of means, or the cell's, in 15 bits: CorruptSignature's at most, which is still
/// nearer to any cell's than the total itself. Rounded half away from zero without a call to
/// the C library, which took a search over 100,000 pictures tens of milliseconds.
qint16 scaledTotal(double total, double scale)
{
    const double scaled = std::clamp(total * scale, -LargestTotal, LargestTotal);
    return qint16(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}

/// A candidate's means of one sub-grid cell in the metric's space, as PictureComparer converts
/// them, from its sums of the three channels stride apart.
Channels inMetric(ColourMetric metric, double meanFactor, const quint16 *sums, std::size_t stride)
{
    const auto mean = [&](std::size_t channel) {
        const quint16 sum = sums[channel * stride];
        return sum == TileSignatures::CorruptSum ? CorruptSignature : double(sum) * meanFactor;
    };
    const Channels rgb{mean(0), mean(1), mean(2)};
    return rgb.first == CorruptSignature ? rgb : inMetricSpace(metric, rgb);
}

/// One cell's search: the cell, and the choices found so far.
struct CellSearch
{
    const SortedCandidates &sorted;
    const double threshold;
    /// The cell's means of each channel, sub-grid cell by sub-grid cell.
    const double *means[3];
    qint16 totals[Totals] = {};
    /// The cell's means, as sorted.means keeps a candidate's: 3 × sub-grid cells of them.
    const qint16 *scaledMeans = nullptr;
    CellChoice best{0, Infinity};
    CellChoice under{0, -Infinity}; // the largest difference at or below the threshold
    /// The largest sums of the distances between the cell's scaled totals and a candidate's
    /// that may belong to a candidate in reach: over the whole tile's three, over the blocks',
    /// and over the means.
    quint16 tileReach = std::numeric_limits<quint16>::max();
    quint16 blocksReach = std::numeric_limits<quint16>::max();
    quint16 meansReach = std::numeric_limits<quint16>::max();
    /// A candidate whose sum over the means lies beyond bestReach is no better than the best
    /// so far, and one whose sum lies below underFloor as well is nearer than the one under
    /// the threshold so far (unless it does not decode): neither can be taken.
    quint16 bestReach = std::numeric_limits<quint16>::max();
    quint16 underFloor = 0;
    /// The largest distance between the cell's key and a candidate's in reach.
    double keyReach = Infinity;

    /// Takes the candidates of a group, whose differences are known, as the selection would.
    [[gnu::always_inline]] void take(std::size_t group, const double *differences)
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
        keyReach = keyReachOf(std::max(best.difference, threshold));
        tileReach = totalsReach(keyReach, 3);
        blocksReach = totalsReach(keyReach, 3 * Blocks);
        meansReach = totalsReach(keyReach, meanCount());
        bestReach = totalsReach(keyReachOf(best.difference), meanCount());
        underFloor = meansFloor(under.difference);
    }

    /// The largest distance between the key of a candidate whose difference is at most limit
    /// and the cell's, rounding allowed for.
    double keyReachOf(double limit) const
    {
        return (limit + limit * Slack + Slack) * sorted.totalsPerDifference;
    }

    std::size_t meanCount() const { return 3 * sorted.subgridCells; }

    /// Each scaled total lies within half a unit of the total times the scale, the cell's as
    /// well as the candidate's (or below it and the cell's, for the largest), so that a sum of
    /// count distances between scaled totals exceeds the scaled sum between the totals
    /// themselves by at most count units.
    quint16 totalsReach(double reachOfKeys, std::size_t count) const
    {
        const double reach = std::floor(reachOfKeys * sorted.totalScale) + double(count) + 1;
        return quint16(std::min(reach, double(std::numeric_limits<quint16>::max())));
    }

    /// The smallest sum of distances between scaled means that may belong to a difference at
    /// or above floor. Means within 15 bits (those of pictures that decode) are never clamped,
    /// so that such a sum also falls short of the scaled sum between the means themselves by
    /// at most their count, and bounds the difference from above.
    quint16 meansFloor(double floor) const
    {
        const double lowest =
            (floor - Slack) / (1 + Slack) * sorted.totalsPerDifference * sorted.totalScale -
            double(meanCount()) - 2;
        return quint16(
            std::clamp(std::ceil(lowest), 0.0, double(std::numeric_limits<quint16>::max())));
    }
};

/// What the search does to a sweep and a group, one lane at a time.
struct PlainGroups
{
    /// Bit g of the sweep's groups of which a lane's bounds are in reach.
    static unsigned inReach(const CellSearch &search, std::size_t sweep)
    {
        const SortedCandidates &sorted = search.sorted;
        const qint16 *totals = sorted.totals.data() + sweep * Totals * SweepSize;
        const qint16 *means = sorted.means.data() + sweep * search.meanCount() * SweepSize;
        unsigned groups = 0;
        for (std::size_t lane = 0; lane < SweepSize; ++lane) {
            // Saturated as a reach at the largest stands for any sum.
            const auto distance = [lane](const qint16 *cell, const qint16 *values,
                                         std::size_t count) {
                int sum = 0;
                for (std::size_t t = 0; t < count; ++t)
                    sum += std::abs(cell[t] - values[t * SweepSize + lane]);
                return std::min(sum, int(std::numeric_limits<quint16>::max()));
            };
            if (distance(search.totals, totals, 3) > search.tileReach ||
                distance(search.totals + 3, totals + 3 * SweepSize, 3 * Blocks) >
                    search.blocksReach)
                continue;
            const int sum = distance(search.scaledMeans, means, search.meanCount());
            if (sum <= search.meansReach && (sum <= search.bestReach || sum >= search.underFloor ||
                                             sorted.corrupt[sweep * SweepSize + lane]))
                groups |= 1u << (lane / GroupSize);
        }
        return groups;
    }

    /// The group's differences to the cell, as PictureComparer::compare() works them out:
    /// each lane's sum over the sub-grid cells in order, then divided by their number.
    template<ColourMetric Metric>
    static void differences(const CellSearch &search, std::size_t group, double *differences)
    {
        using Distance = std::conditional_t<Metric == ColourMetric::Rgb, RgbDistance, YiqDistance>;
        const SortedCandidates &sorted = search.sorted;
        const std::size_t cells = sorted.subgridCells;
        const quint16 *sums = sorted.sums.data() + group * cells * 3 * GroupSize;
        const auto &[first, second, third] = search.means;
        for (std::size_t lane = 0; lane < GroupSize; ++lane) {
            double total = 0;
            for (std::size_t k = 0; k < cells; ++k) {
                const Channels means =
                    inMetric(Metric, sorted.meanFactor, sums + 3 * k * GroupSize + lane, GroupSize);
                total = Distance::of(first[k] - means.first, second[k] - means.second,
                                     third[k] - means.third) +
                        total;
            }
            differences[lane] = total / double(cells);
        }
    }
};

/// PlainGroups with a sweep's bounds in one register, saturating (which only lowers them), and
/// a group's four differences in another with the division by three fused, to the same
/// differences.
struct FusedGroups
{
    static_assert(SweepSize == 16 && GroupSize == 4);

    /// Each lane's saturated sum of the distances between count of the cell's values and the
    /// sweep's, in each lane's two bytes.
    [[gnu::always_inline]] __attribute__((target("avx2,fma"))) static __m256i
    distances(const qint16 *cell, const qint16 *values, std::size_t count)
    {
        __m256i sum = _mm256_setzero_si256();
        for (std::size_t t = 0; t < count; ++t) {
            const __m256i sweep =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(values + t * SweepSize));
            sum = _mm256_adds_epu16(
                sum, _mm256_abs_epi16(_mm256_sub_epi16(_mm256_set1_epi16(cell[t]), sweep)));
        }
        return sum;
    }

    /// All ones in the lanes whose sum is at most reach.
    [[gnu::always_inline]] __attribute__((target("avx2,fma"))) static __m256i atMost(__m256i sums,
                                                                                     quint16 reach)
    {
        return _mm256_cmpeq_epi16(_mm256_min_epu16(sums, _mm256_set1_epi16(qint16(reach))), sums);
    }

    __attribute__((target("avx2,fma"))) static unsigned inReach(const CellSearch &search,
                                                                std::size_t sweep)
    {
        const SortedCandidates &sorted = search.sorted;
        const qint16 *totals = sorted.totals.data() + sweep * Totals * SweepSize;
        const __m256i tile = atMost(distances(search.totals, totals, 3), search.tileReach);
        if (_mm256_testz_si256(tile, tile))
            return 0;
        const __m256i blocks = _mm256_and_si256(
            tile, atMost(distances(search.totals + 3, totals + 3 * SweepSize, 3 * Blocks),
                         search.blocksReach));
        if (_mm256_testz_si256(blocks, blocks))
            return 0;
        const __m256i sums = distances(search.scaledMeans,
                                       sorted.means.data() + sweep * search.meanCount() * SweepSize,
                                       search.meanCount());
        const __m256i underFloorMet = _mm256_cmpeq_epi16(
            _mm256_max_epu16(sums, _mm256_set1_epi16(qint16(search.underFloor))), sums);
        const __m256i corrupt = _mm256_loadu_si256(
            reinterpret_cast<const __m256i *>(sorted.corrupt.data() + sweep * SweepSize));
        const __m256i mayBeTaken = _mm256_or_si256(atMost(sums, search.bestReach),
                                                   _mm256_or_si256(underFloorMet, corrupt));
        const auto lanes = unsigned(_mm256_movemask_epi8(_mm256_and_si256(
            _mm256_and_si256(blocks, atMost(sums, search.meansReach)), mayBeTaken)));
        // Each group's four lanes are eight bits of the mask.
        unsigned groups = 0;
        for (std::size_t group = 0; group < GroupsInSweep; ++group)
            if ((lanes >> (8 * group)) & 0xFF)
                groups |= 1u << group;
        return groups;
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

    /// Three channels of four lanes.
    struct Lanes
    {
        __m256d first;
        __m256d second;
        __m256d third;
    };

    /// inMetric() of four lanes.
    template<ColourMetric Metric>
    [[gnu::always_inline]] __attribute__((target("avx2,fma"))) static Lanes
    inMetric(const quint16 *sums, __m256d meanFactor)
    {
        const __m256d r = meansOf(sums, meanFactor);
        const __m256d g = meansOf(sums + GroupSize, meanFactor);
        const __m256d b = meansOf(sums + 2 * GroupSize, meanFactor);
        if constexpr (Metric == ColourMetric::Rgb)
            return {r, g, b};
        // yiqOf(), each sum in the same order, the corrupt as they are.
        const __m256d corrupt = _mm256_cmp_pd(r, _mm256_set1_pd(CorruptSignature), _CMP_EQ_OQ);
        const __m256d y = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0.299), r),
                                                      _mm256_mul_pd(_mm256_set1_pd(0.587), g)),
                                        _mm256_mul_pd(_mm256_set1_pd(0.114), b));
        const __m256d i = _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(0.596), r),
                                                      _mm256_mul_pd(_mm256_set1_pd(0.274), g)),
                                        _mm256_mul_pd(_mm256_set1_pd(0.322), b));
        const __m256d q = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(0.211), r),
                                                      _mm256_mul_pd(_mm256_set1_pd(0.523), g)),
                                        _mm256_mul_pd(_mm256_set1_pd(0.312), b));
        return {_mm256_blendv_pd(y, r, corrupt), _mm256_blendv_pd(i, g, corrupt),
                _mm256_blendv_pd(q, b, corrupt)};
    }

    template<ColourMetric Metric>
    __attribute__((target("avx2,fma"))) static void
    differences(const CellSearch &search, std::size_t group, double *differences)
    {
        const SortedCandidates &sorted = search.sorted;
        const std::size_t cells = sorted.subgridCells;
        const quint16 *sums = sorted.sums.data() + group * cells * 3 * GroupSize;
        const __m256d factor = _mm256_set1_pd(sorted.meanFactor);
        const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
        __m256d total = _mm256_setzero_pd();
        for (std::size_t k = 0; k < cells; ++k) {
            const auto [first, second, third] = inMetric<Metric>(sums + 3 * k * GroupSize, factor);
            const __m256d d0 = _mm256_sub_pd(_mm256_broadcast_sd(search.means[0] + k), first);
            const __m256d d1 = _mm256_sub_pd(_mm256_broadcast_sd(search.means[1] + k), second);
            const __m256d d2 = _mm256_sub_pd(_mm256_broadcast_sd(search.means[2] + k), third);
            __m256d term;
            if constexpr (Metric == ColourMetric::Rgb)
                term = fusedRgbDistances(d0, d1, d2);
            else // YiqDistance::of() of four lanes
                term = _mm256_add_pd(
                    _mm256_add_pd(_mm256_and_pd(d0, magnitude), _mm256_and_pd(d1, magnitude)),
                    _mm256_and_pd(d2, magnitude));
            total = _mm256_add_pd(term, total);
        }
        _mm256_storeu_pd(differences, _mm256_div_pd(total, _mm256_set1_pd(double(cells))));
    }
};

void prefetchSums(const SortedCandidates &sorted, std::size_t group)
{
    constexpr std::size_t Line = 64;
    const std::size_t bytes = sorted.subgridCells * 3 * GroupSize * sizeof(quint16);
    const char *sums = reinterpret_cast<const char *>(sorted.sums.data() +
                                                      group * sorted.subgridCells * 3 * GroupSize);
    for (std::size_t byte = 0; byte < bytes; byte += Line)
        __builtin_prefetch(sums + byte);
    __builtin_prefetch(sums + bytes - 1);
}

/// Sweeps from the one where the cell's key would sit outwards, the nearer side first, while
/// either side's next sweep may hold a candidate in reach: every sweep beyond it lies farther
/// still.
template<typename Groups, ColourMetric Metric>
[[gnu::always_inline]] inline void searchOutwards(CellSearch &search, double key)
{
    const SortedCandidates &sorted = search.sorted;
    const std::size_t start =
        std::min(std::size_t(std::lower_bound(sorted.keys.begin(), sorted.keys.end(), key) -
                             sorted.keys.begin()) /
                     SweepSize,
                 sorted.sweeps - 1);
    std::size_t up = start;   // the next sweep above, unless sorted.sweeps
    std::size_t down = start; // the next sweep below is down - 1, unless 0
    while (up < sorted.sweeps || down > 0) {
        const double upGap = up < sorted.sweeps ? sorted.keys[up * SweepSize] - key : Infinity;
        const double downGap = down > 0 ? key - sorted.keys[down * SweepSize - 1] : Infinity;
        if (!(std::min(upGap, downGap) <= search.keyReach))
            break;
        const std::size_t sweep = upGap <= downGap ? up++ : --down;
        const unsigned groups = Groups::inReach(search, sweep);
        // The groups' sums are read from far apart, and each needs all of them at once.
        for (std::size_t at = 0; at < GroupsInSweep; ++at)
            if (groups & (1u << at))
                prefetchSums(sorted, sweep * GroupsInSweep + at);
        for (std::size_t at = 0; at < GroupsInSweep; ++at) {
            if (!(groups & (1u << at)))
                continue;
            const std::size_t group = sweep * GroupsInSweep + at;
            double differences[GroupSize];
            Groups::template differences<Metric>(search, group, differences);
            search.take(group, differences);
        }
    }
}

void searchPlain(CellSearch &search, double key)
{
    if (search.sorted.metric == ColourMetric::Yiq)
        return searchOutwards<PlainGroups, ColourMetric::Yiq>(search, key);
    searchOutwards<PlainGroups, ColourMetric::Rgb>(search, key);
}

/// Everything it calls is inlined: a call for each sweep's bounds, with the registers it
/// clears and sets up again, took a tenth of the search.
__attribute__((target("avx2,fma"), flatten)) void searchFused(CellSearch &search, double key)
{
    if (search.sorted.metric == ColourMetric::Yiq)
        return searchOutwards<FusedGroups, ColourMetric::Yiq>(search, key);
    searchOutwards<FusedGroups, ColourMetric::Rgb>(search, key);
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
    // CIELAB's distance is no sum of distances per channel, which the bound adds up.
    if (mode == Mode::Off || comparer.metric() == ColourMetric::Lab || !signatures.isCompact() ||
        count == 0 || cells > MostSubgridCells)
        return nullptr;
    const double meanFactor = signatures.meanFactor();
    const auto firstOf = [&](std::size_t k) {
        return signatures.index(int(k) / factor, int(k) % factor, 1);
    };

    std::unique_ptr<NearestCandidates> search(new NearestCandidates);
    SortedCandidates &sorted = search->m_sorted;
    search->m_fused =
        mode == Mode::Fastest && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    sorted.metric = comparer.metric();
    sorted.subgridCells = cells;
    // In RGB, a sum of distances between totals of means is three times the sub-grid cells the
    // difference it bounds, which is their mean over three; in YIQ, it is not divided.
    sorted.totalsPerDifference = (sorted.metric == ColourMetric::Rgb ? 3 : 1) * double(cells);
    sorted.meanFactor = meanFactor;
    sorted.totalScale = LargestTotal / (LargestMean * double(cells));
    sorted.sweeps = (count + SweepSize - 1) / SweepSize;
    sorted.blockOf.resize(cells);
    constexpr std::size_t Split = SortedCandidates::BlockSplit;
    for (std::size_t k = 0; k < cells; ++k)
        sorted.blockOf[k] = k / std::size_t(factor) * Split / std::size_t(factor) * Split +
                            k % std::size_t(factor) * Split / std::size_t(factor);

    // Each candidate's means summed over the whole tile and over each block, a stretch of
    // candidates at a time on every core.
    std::vector<double> totals(count * Totals, 0.0);
    std::vector<char> corrupt(count, false);
    std::atomic<bool> beyondPixel = false;
    parallelFor(int((count + CandidatesAtOnce - 1) / CandidatesAtOnce), [&](int stretch) {
        const std::size_t from = std::size_t(stretch) * CandidatesAtOnce;
        const std::size_t to = std::min(count, from + CandidatesAtOnce);
        for (std::size_t k = 0; k < cells; ++k) {
            const quint16 *channels[3] = {signatures.sums(0, firstOf(k)),
                                          signatures.sums(1, firstOf(k)),
                                          signatures.sums(2, firstOf(k))};
            for (std::size_t j = from; j < to; ++j) {
                quint16 sums[3];
                for (std::size_t channel = 0; channel < 3; ++channel) {
                    sums[channel] = channels[channel][j];
                    if (sums[channel] == TileSignatures::CorruptSum) {
                        corrupt[j] = true;
                    } else if (!(double(sums[channel]) * meanFactor <= LargestMean)) {
                        beyondPixel = true;
                        return;
                    }
                }
                const Channels means = inMetric(sorted.metric, meanFactor, sums, 1);
                double *tile = totals.data() + j * Totals;
                double *block = tile + 3 + sorted.blockOf[k] * 3;
                for (const auto &[channel, mean] :
                     {std::pair(0, means.first), std::pair(1, means.second),
                      std::pair(2, means.third)}) {
                    tile[channel] += mean;
                    block[channel] += mean;
                }
            }
        }
    });
    if (beyondPixel)
        return nullptr;
    // By key, the lower-numbered first among equal keys.
    std::vector<std::pair<double, std::size_t>> byKey(count);
    for (std::size_t j = 0; j < count; ++j)
        byKey[j] = {totals[j * Totals] + totals[j * Totals + 1] + totals[j * Totals + 2], j};
    std::sort(byKey.begin(), byKey.end());
    std::vector<std::size_t> order(count);
    for (std::size_t at = 0; at < count; ++at)
        order[at] = byKey[at].second;

    // The last sweep's empty lanes lie beyond every bound.
    const std::size_t positions = sorted.sweeps * SweepSize;
    sorted.candidates.assign(positions, 0);
    sorted.keys.assign(positions, Infinity);
    sorted.totals.assign(positions * Totals, qint16(LargestTotal));
    sorted.corrupt.assign(positions, -1);
    sorted.sums.assign(positions * cells * 3, TileSignatures::CorruptSum);
    sorted.means.assign(positions * cells * 3, qint16(LargestTotal));
    // A stretch of positions at a time, whose entries lie together.
    parallelFor(int((count + CandidatesAtOnce - 1) / CandidatesAtOnce), [&](int stretch) {
        const std::size_t from = std::size_t(stretch) * CandidatesAtOnce;
        const std::size_t to = std::min(count, from + CandidatesAtOnce);
        for (std::size_t at = from; at < to; ++at) {
            const std::size_t j = order[at];
            sorted.candidates[at] = qint32(j) + 1;
            sorted.keys[at] = byKey[at].first;
            sorted.corrupt[at] = corrupt[j] ? -1 : 0;
            for (std::size_t t = 0; t < Totals; ++t)
                sorted.totals[(at / SweepSize * Totals + t) * SweepSize + at % SweepSize] =
                    scaledTotal(totals[j * Totals + t], sorted.totalScale);
        }
        for (std::size_t k = 0; k < cells; ++k) {
            const quint16 *channels[3] = {signatures.sums(0, firstOf(k)),
                                          signatures.sums(1, firstOf(k)),
                                          signatures.sums(2, firstOf(k))};
            for (std::size_t at = from; at < to; ++at) {
                const quint16 picked[3] = {channels[0][order[at]], channels[1][order[at]],
                                           channels[2][order[at]]};
                const Channels means = inMetric(sorted.metric, meanFactor, picked, 1);
                const double inOrder[3] = {means.first, means.second, means.third};
                for (std::size_t channel = 0; channel < 3; ++channel) {
                    sorted.sums[((at / GroupSize * cells + k) * 3 + channel) * GroupSize +
                                at % GroupSize] = picked[channel];
                    sorted.means[(at / SweepSize * cells * 3 + k * 3 + channel) * SweepSize +
                                 at % SweepSize] = scaledTotal(inOrder[channel], sorted.totalScale);
                }
            }
        }
    });
    return search;
}

std::optional<CellChoice> NearestCandidates::choose(const CellSignatures &cell,
                                                    double threshold) const
{
    CellSearch search{m_sorted,
                      threshold,
                      {cell.channels[0].data(), cell.channels[1].data(), cell.channels[2].data()}};
    double totals[Totals] = {};
    for (std::size_t k = 0; k < m_sorted.subgridCells; ++k) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            const double mean = cell.channels[channel][k];
            if (!(std::fabs(mean) <= LargestMean))
                return std::nullopt;
            totals[channel] += mean;
            totals[3 + m_sorted.blockOf[k] * 3 + channel] += mean;
        }
    }
    for (std::size_t t = 0; t < Totals; ++t)
        search.totals[t] = scaledTotal(totals[t], m_sorted.totalScale);
    std::array<qint16, 3 * MostSubgridCells> scaledMeans; // only the cell's are written
    for (std::size_t k = 0; k < m_sorted.subgridCells; ++k)
        for (std::size_t channel = 0; channel < 3; ++channel)
            scaledMeans[3 * k + channel] =
                scaledTotal(cell.channels[channel][k], m_sorted.totalScale);
    search.scaledMeans = scaledMeans.data();
    (m_fused ? searchFused : searchPlain)(search, totals[0] + totals[1] + totals[2]);
    const CellChoice &under = search.under;
    return under.candidate != 0 && under.difference > search.best.difference ? under : search.best;
}
