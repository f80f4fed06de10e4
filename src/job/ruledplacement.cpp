#include "ruledplacement.h"

#include "layout.h"
#include "platform/parallel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <queue>
#include <tuple>
#include <utility>

namespace {

/// Full passes of improvements at most; the last ones seldom find any.
constexpr int ImprovementPasses = 4;

/// The entries per cell that the index of each picture's cells by blocks may take, four bytes
/// each beside the two hundred or so that a cell keeps: at a distance of ten cells or so, a
/// grid of a few hundred thousand cells over a thousand pictures needs about this many, and
/// without the index each twin looked for goes through the few hundred cells around a cell.
constexpr qint64 BlockEntriesPerCell = 8;

/// What looking a picture's cells up in the nine blocks around a cell costs, counted in cells
/// looked at one by one.
constexpr qint64 BlockLookupCost = 8;

/// What looking one picture's cells up around a cell costs at least, counted in cells looked at
/// one by one.
constexpr qint64 PictureLookupCost = 64;

/// Beyond a cell's cheapest candidates, the pictures it may take are costed one by one where
/// they are at most this share of the candidates (a half): for more, comparing the cell with
/// every candidate at once is quicker.
constexpr qint64 CostedAloneShare = 2;

/// Runs work(cell) for every cell on the worker threads, in runs of cells: the work of one cell
/// is too short to be handed out alone, as the threads would mostly wait for each other.
void forEveryCell(qint32 cells, const std::function<void(qint32)> &work)
{
    constexpr qint32 RunLength = 1024;
    parallelFor((cells + RunLength - 1) / RunLength, [&](int run) {
        const qint32 first = run * RunLength;
        for (qint32 cell = first; cell < std::min(cells, first + RunLength); ++cell)
            work(cell);
    });
}

/// A candidate with the bits of its cost: a cost is never negative, so its bits order as it
/// does, and integers compare faster. Of equal costs the lower-numbered candidate comes first.
struct CostedBits
{
    quint64 costBits;
    qint32 candidate;
    bool operator<(const CostedBits &other) const
    {
        return costBits != other.costBits ? costBits < other.costBits : candidate < other.candidate;
    }
};

/// Puts the cheapest wanted of gathered (or all of them, when fewer) into ordered, cheapest
/// first, and returns how many. Sorted one comparison at a time, a few hundred candidates cost
/// mostly branches guessed wrong: they go to buckets by their share of the dearest cost instead,
/// which rounding keeps in order, and only the first buckets, of a few candidates each, are
/// sorted, as far as they hold the cheapest wanted.
std::size_t cheapestInOrder(std::span<const CostedBits> gathered, std::size_t wanted,
                            std::span<CostedBits> ordered)
{
    constexpr std::size_t Buckets = 64;
    const std::size_t count = std::min(wanted, gathered.size());
    double dearest = 0;
    for (const CostedBits &c : gathered)
        dearest = std::max(dearest, std::bit_cast<double>(c.costBits));
    if (gathered.size() < 2 * Buckets || !std::isfinite(dearest) || dearest <= 0) {
        std::partial_sort_copy(gathered.begin(), gathered.end(), ordered.begin(),
                               ordered.begin() + qsizetype(count));
        return count;
    }
    const double scale = Buckets / dearest;
    const auto bucketOf = [scale](const CostedBits &c) {
        const double share = std::bit_cast<double>(c.costBits) * scale;
        return share < Buckets - 1 ? std::size_t(share) : Buckets - 1;
    };
    // Each bucket's start in ordered, and the last bucket that holds some of the cheapest.
    std::array<std::size_t, Buckets + 1> starts{};
    for (const CostedBits &c : gathered)
        ++starts[bucketOf(c) + 1];
    std::size_t last = 0;
    for (std::size_t b = 0; b < Buckets; ++b) {
        starts[b + 1] += starts[b];
        if (starts[b] < count)
            last = b;
    }
    std::array<std::size_t, Buckets + 1> ends = starts;
    for (const CostedBits &c : gathered) {
        const std::size_t b = bucketOf(c);
        if (b <= last)
            ordered[ends[b]++] = c;
    }
    for (std::size_t b = 0; b <= last; ++b)
        std::sort(ordered.begin() + qsizetype(starts[b]), ordered.begin() + qsizetype(ends[b]));
    return count;
}

/// How many blocks of side cover length cells.
qint64 blocksOver(qint64 length, qint64 side)
{
    return (length + side - 1) / side;
}

/// Under a distance that does not span the grid, the side of the blocks that index the cells
/// of each picture, unless the index would take more than BlockEntriesPerCell entries per
/// cell: then the blocks are small and so is the area around a cell. 0 without blocks.
qint64 blockSideFor(const RepetitionRules &rules, bool spansGrid, const Layout &layout,
                    qint32 pictures)
{
    if (!rules.minDistance || spansGrid)
        return 0;
    const qint64 side = qint64(*rules.minDistance) + 1;
    const qint64 entries = (qint64(pictures) + 1) * blocksOver(layout.TilesAcross, side) *
                           blocksOver(layout.TilesDown, side);
    return entries <= BlockEntriesPerCell * layout.cellCount() + (qint64(1) << 20) ? side : 0;
}

/// The most pixel columns (or rows) that one sub-grid cell of a tile takes: the cells are not
/// all alike, as 22 columns cut 22 ways give one cell 2 and another none.
qint64 widestSubgridCell(qint32 length, qint16 subgridFactor)
{
    std::vector<qint64> widths(static_cast<std::size_t>(subgridFactor));
    for (const qint16 cell : subgridIndices(length, subgridFactor))
        ++widths[std::size_t(cell)];
    return widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
}

/// Whether the means of the layout's sub-grid cells are sums of 16 bits times its mean factor.
bool meansOfShortSums(const Layout &layout)
{
    if (layout.MeanFactor <= 0 || layout.SubgridFactor <= 0)
        return false;
    const qint64 pixels = widestSubgridCell(layout.TileWidth, layout.SubgridFactor) *
                          widestSubgridCell(layout.TileHeight, layout.SubgridFactor);
    return 255 * pixels <= std::numeric_limits<quint16>::max();
}

} // namespace

RuledPlacement::RuledPlacement(const Layout &layout, const PictureComparer &comparer,
                               const RepetitionRules &rules)
    : m_comparer(comparer), m_rules(rules), m_tilesAcross(layout.TilesAcross),
      m_tilesDown(layout.TilesDown), m_candidateCount(comparer.signatures().candidateCount()),
      m_mirrorsAbove(comparer.signatures().withMirrors() ? comparer.signatures().pictureCount()
                                                         : 0),
      m_kept(std::min(CandidatesKept, m_candidateCount)),
      m_spansGrid(rules.minDistance &&
                  *rules.minDistance >= std::max(layout.TilesAcross, layout.TilesDown) - 1),
      m_blockSide(blockSideFor(rules, m_spansGrid, layout,
                               m_mirrorsAbove > 0 ? m_mirrorsAbove : m_candidateCount)),
      m_blocksAcross(m_blockSide > 0 ? blocksOver(layout.TilesAcross, m_blockSide) : 0),
      m_blocksDown(m_blockSide > 0 ? blocksOver(layout.TilesDown, m_blockSide) : 0),
      m_meanFactor(layout.MeanFactor),
      m_subgridCells(std::size_t(comparer.signatures().subgridFactor()) *
                     std::size_t(comparer.signatures().subgridFactor())),
      m_rgbAsSums(meansOfShortSums(layout))
{
    // Every cell has its place from the start, so that cells are kept on any thread.
    const auto cells = std::size_t(layout.cellCount());
    const bool rgb = m_comparer.metric() == ColourMetric::Rgb;
    if (m_rgbAsSums)
        m_rgbSums.resize(cells * 3 * m_subgridCells);
    else if (!rgb)
        m_rgb.resize(cells);
    if (!(rgb && m_rgbAsSums))
        m_inMetric.resize(cells);
    m_aims.resize(cells);
    if (m_candidateCount <= std::numeric_limits<quint16>::max())
        m_narrowCheapest.resize(cells * std::size_t(m_kept));
    else
        m_wideCheapest.resize(cells * std::size_t(m_kept));
    m_keptCounts.resize(cells);
}

RuledPlacement::KeptCandidates RuledPlacement::keptOf(qint32 cell) const
{
    const std::size_t at = std::size_t(cell) * std::size_t(m_kept);
    return {m_narrowCheapest.empty() ? nullptr : m_narrowCheapest.data() + at,
            m_wideCheapest.empty() ? nullptr : m_wideCheapest.data() + at,
            m_keptCounts[std::size_t(cell)]};
}

RuledPlacement::Candidate RuledPlacement::costed(qint32 cell, qint32 candidate) const
{
    return {costOf(cell, candidate), candidate};
}

double RuledPlacement::costOf(qint32 cell, qint32 candidate) const
{
    const double difference =
        m_inMetric.empty() ? m_comparer.rgbDifferenceOfSums(sumsOf(cell), m_meanFactor, candidate)
                           : m_comparer.difference(m_inMetric[std::size_t(cell)], candidate);
    return std::fabs(difference - m_aims[std::size_t(cell)]);
}

double RuledPlacement::rgbDifferenceOf(qint32 cell, qint32 candidate) const
{
    if (m_rgbAsSums)
        return m_comparer.rgbDifferenceOfSums(sumsOf(cell), m_meanFactor, candidate);
    if (m_comparer.metric() == ColourMetric::Rgb)
        return m_comparer.difference(m_inMetric[std::size_t(cell)], candidate);
    return m_comparer.rgbDifference(m_rgb[std::size_t(cell)], candidate);
}

std::span<const quint16> RuledPlacement::sumsOf(qint32 cell) const
{
    return std::span(m_rgbSums).subspan(std::size_t(cell) * 3 * m_subgridCells, 3 * m_subgridCells);
}

void RuledPlacement::keep(const ExaminedCell &cell, double aim)
{
    const std::size_t at = std::size_t(cell.tx) * std::size_t(m_tilesDown) + std::size_t(cell.ty);
    if (!m_inMetric.empty())
        m_inMetric[at] = cell.inMetric;
    if (m_rgbAsSums) {
        quint16 *sums = m_rgbSums.data() + at * 3 * m_subgridCells;
        for (const std::vector<double> &means : cell.rgb.channels) {
            for (const double mean : means) {
                const std::optional<quint16> sum = shortSumOf(mean, m_meanFactor);
                Q_ASSERT(sum); // the layout's sub-grid cells hold no larger sums
                *sums++ = *sum;
            }
        }
    } else if (m_comparer.metric() != ColourMetric::Rgb) {
        m_rgb[at] = cell.rgb;
    }
    m_aims[at] = aim;
    const auto keptIn = [&](auto &cheapest) {
        return keepCheapest(
            cell.differences, aim,
            std::span(cheapest).subspan(at * std::size_t(m_kept), std::size_t(m_kept)));
    };
    m_keptCounts[at] =
        quint8(m_narrowCheapest.empty() ? keptIn(m_wideCheapest) : keptIn(m_narrowCheapest));
}

template<typename Number>
std::size_t RuledPlacement::keepCheapest(std::span<const double> differences, double aim,
                                         std::span<Number> kept)
{
    // Candidates gather until there are four times as many as are kept, and then the cheapest
    // quarter stays: once a few have gone by, most candidates cost one comparison with the
    // dearest kept.
    constexpr qsizetype Gathering = 4;
    const auto size = qsizetype(kept.size());
    const auto costBitsOf = [aim](double difference) {
        return difference > CorruptDifference ? std::numeric_limits<quint64>::max()
                                              : std::bit_cast<quint64>(std::fabs(difference - aim));
    };
    std::array<CostedBits, Gathering * CandidatesKept> gathered;
    qsizetype count = 0;
    const auto gatherUnder = [&](quint64 bound) {
        count = 0;
        quint64 dearest = bound;
        // Each candidate is written down and counted only when cheaper: a branch taken at
        // random would cost more than the write.
        for (std::size_t j = 0; j < differences.size(); ++j) {
            const quint64 costBits = costBitsOf(differences[j]);
            gathered[std::size_t(count)] = {costBits, qint32(j) + 1};
            count += costBits < dearest ? 1 : 0;
            if (count == Gathering * size) {
                std::nth_element(gathered.begin(), gathered.begin() + size - 1,
                                 gathered.begin() + count);
                count = size;
                dearest = gathered[std::size_t(size - 1)].costBits;
            }
        }
    };
    // Where few of many candidates are kept, a sample of the first ones bounds the cost at
    // about twice the share kept, so that most candidates cost one comparison from the start
    // and far fewer gather. Only the cheapest gather either way; should fewer than are kept
    // lie under the bound, they gather again without it.
    constexpr std::size_t Sampled = 128;
    quint64 bound = std::numeric_limits<quint64>::max();
    if (differences.size() >= 8 * std::size_t(size) && differences.size() >= Sampled) {
        std::array<quint64, Sampled> sample;
        std::transform(differences.begin(), differences.begin() + Sampled, sample.begin(),
                       costBitsOf);
        const std::size_t rank = 2 * std::size_t(size) * Sampled / differences.size();
        std::nth_element(sample.begin(), sample.begin() + qsizetype(rank), sample.end());
        bound = sample[rank];
    }
    gatherUnder(bound);
    if (count < size && bound != std::numeric_limits<quint64>::max())
        gatherUnder(std::numeric_limits<quint64>::max());
    std::array<CostedBits, Gathering * CandidatesKept> cheapest;
    const std::size_t keptCount =
        cheapestInOrder(std::span(gathered).first(std::size_t(count)), std::size_t(size), cheapest);
    std::transform(cheapest.begin(), cheapest.begin() + qsizetype(keptCount), kept.begin(),
                   [](const CostedBits &c) { return Number(c.candidate); });
    return keptCount;
}

RuledPlacement::Twins RuledPlacement::twinsNear(qint32 cell, qint32 picture, qint32 ignored,
                                                std::size_t most) const
{
    Q_ASSERT(most <= Twins::Most);
    Twins twins;
    if (!m_rules.minDistance)
        return twins;
    const qint64 distance = *m_rules.minDistance;
    const qint64 tx = cell / m_tilesDown, ty = cell % m_tilesDown;
    const auto near = [&](qint32 other) {
        return m_spansGrid || std::max(std::abs(other / m_tilesDown - tx),
                                       std::abs(other % m_tilesDown - ty)) <= distance;
    };
    const auto visit = [&](qint32 other) {
        if (other != cell && other != ignored && near(other))
            twins.cells[twins.count++] = other;
        return twins.count < most;
    };
    const std::vector<qint32> &holders = m_cellsOf[std::size_t(picture)];
    const Area area = areaAround(cell);
    // Whichever is cheapest: the picture's cells, its cells in the blocks around this one, or
    // the cells around this one. Twins are few (giversOf() wants the only one), so the order
    // in which they are found changes nothing.
    const qint64 around = area.cells();
    if (m_blockSide > 0 && std::min(qint64(holders.size()), around) > BlockLookupCost) {
        const qint64 bx = tx / m_blockSide, by = ty / m_blockSide;
        for (qint64 x = std::max<qint64>(0, bx - 1); x <= std::min(m_blocksAcross - 1, bx + 1);
             ++x) {
            for (qint64 y = std::max<qint64>(0, by - 1); y <= std::min(m_blocksDown - 1, by + 1);
                 ++y) {
                for (qint32 other = m_firstInBlock[std::size_t(blockKey(picture, x, y))];
                     other >= 0; other = m_nextInBlock[std::size_t(other)])
                    if (!visit(other))
                        return twins;
            }
        }
        return twins;
    }
    if (qint64(holders.size()) <= around) {
        for (const qint32 other : holders)
            if (!visit(other))
                break;
        return twins;
    }
    for (qint64 x = area.left; x <= area.right; ++x) {
        for (qint64 y = area.top; y <= area.bottom; ++y) {
            const qint32 other = qint32(x * m_tilesDown + y);
            const qint32 held = m_held[std::size_t(other)];
            if (held != 0 && pictureOf(held) == picture && !visit(other))
                return twins;
        }
    }
    return twins;
}

RuledPlacement::Area RuledPlacement::areaAround(qint32 cell) const
{
    const qint64 distance = *m_rules.minDistance;
    const qint64 tx = cell / m_tilesDown, ty = cell % m_tilesDown;
    return {std::max<qint64>(0, tx - distance), std::min<qint64>(m_tilesAcross - 1, tx + distance),
            std::max<qint64>(0, ty - distance), std::min<qint64>(m_tilesDown - 1, ty + distance)};
}

std::vector<bool> RuledPlacement::picturesAround(qint32 cell) const
{
    const Area area = areaAround(cell);
    std::vector<bool> held(m_decodes.size());
    for (qint64 x = area.left; x <= area.right; ++x) {
        const qint32 *column = m_held.data() + x * m_tilesDown;
        for (qint64 y = area.top; y <= area.bottom; ++y) {
            if (column[y] != 0)
                held[std::size_t(pictureOf(column[y]))] = true;
        }
    }
    return held;
}

std::vector<qint32> RuledPlacement::giversOf(qint32 cell, qint32 picture) const
{
    // The one twin nearby, or where none is near but the picture is used up, the cells that
    // hold it; none where two twins are near.
    const Twins twins = twinsNear(cell, picture, -1, 2);
    std::vector<qint32> givers(twins.cells.begin(), twins.cells.begin() + qsizetype(twins.count));
    if (givers.size() > 1)
        return {};
    if (givers.empty() && usedUp(picture)) {
        const std::vector<qint32> &holders = m_cellsOf[std::size_t(picture)];
        givers.assign(holders.begin(),
                      holders.begin() + std::min<qsizetype>(GiversTried, holders.size()));
    }
    std::erase_if(givers, [this](qint32 other) { return m_breaking[std::size_t(other)]; });
    return givers;
}

void RuledPlacement::put(qint32 cell, Candidate candidate)
{
    const qint32 picture = pictureOf(candidate.candidate);
    m_held[std::size_t(cell)] = candidate.candidate;
    m_costs[std::size_t(cell)] = candidate.cost;
    if (m_uses[std::size_t(picture)] == 0)
        --m_unheld;
    if (++m_uses[std::size_t(picture)] == m_rules.maxRepeats)
        m_spare.erase(std::lower_bound(m_spare.begin(), m_spare.end(), picture));
    m_cellsOf[std::size_t(picture)].push_back(cell);
    if (m_blockSide > 0) {
        qint32 &first = m_firstInBlock[std::size_t(blockKeyOf(cell, picture))];
        m_nextInBlock[std::size_t(cell)] = std::exchange(first, cell);
    }
}

void RuledPlacement::takeAway(qint32 cell)
{
    const qint32 picture = pictureOf(m_held[std::size_t(cell)]);
    if (m_uses[std::size_t(picture)]-- == m_rules.maxRepeats)
        m_spare.insert(std::lower_bound(m_spare.begin(), m_spare.end(), picture), picture);
    if (m_uses[std::size_t(picture)] == 0)
        ++m_unheld;
    std::vector<qint32> &cells = m_cellsOf[std::size_t(picture)];
    cells.erase(std::find(cells.begin(), cells.end(), cell));
    m_held[std::size_t(cell)] = 0;
    if (m_blockSide > 0) {
        qint32 *link = &m_firstInBlock[std::size_t(blockKeyOf(cell, picture))];
        while (*link != cell)
            link = &m_nextInBlock[std::size_t(*link)];
        *link = m_nextInBlock[std::size_t(cell)];
    }
}

qint64 RuledPlacement::blockKey(qint32 picture, qint64 bx, qint64 by) const
{
    return (qint64(picture) * m_blocksAcross + bx) * m_blocksDown + by;
}

qint64 RuledPlacement::blockKeyOf(qint32 cell, qint32 picture) const
{
    return blockKey(picture, cell / m_tilesDown / m_blockSide, cell % m_tilesDown / m_blockSide);
}

std::vector<RuledPlacement::Candidate> RuledPlacement::allCandidates(qint32 cell) const
{
    auto differences = std::vector<double>(std::size_t(m_candidateCount));
    if (m_inMetric.empty()) // RGB, kept as sums
        m_comparer.compare(rgbOf(cell), differences);
    else
        m_comparer.compare(m_inMetric[std::size_t(cell)], differences);
    return candidatesOf(differences, m_aims[std::size_t(cell)]);
}

std::vector<RuledPlacement::Candidate>
RuledPlacement::candidatesOf(std::span<const double> differences, double aim)
{
    std::vector<Candidate> all;
    all.reserve(differences.size());
    for (std::size_t j = 0; j < differences.size(); ++j) {
        if (differences[j] <= CorruptDifference)
            all.push_back({std::fabs(differences[j] - aim), qint32(j) + 1});
    }
    return all;
}

bool RuledPlacement::nearEveryCell(qint32 cell) const
{
    if (!m_rules.minDistance)
        return false;
    const qint64 distance = *m_rules.minDistance;
    const qint64 tx = cell / m_tilesDown, ty = cell % m_tilesDown;
    return tx - distance <= 0 && tx + distance >= m_tilesAcross - 1 && ty - distance <= 0 &&
           ty + distance >= m_tilesDown - 1;
}

std::optional<RuledPlacement::Candidate> RuledPlacement::cheapestAllowed(qint32 cell,
                                                                         qint32 excluded) const
{
    // Where every cell lies within the distance, only a picture that no cell holds is allowed,
    // as cell holds none: with none left, no candidate need be looked at. That is most cells
    // when the distance spans the grid, and the placement's time would grow with it.
    const bool excludedUnheld = excluded > 0 && m_uses[std::size_t(excluded)] == 0;
    if (nearEveryCell(cell) && m_unheld - (excludedUnheld ? 1 : 0) == 0)
        return std::nullopt;
    // Nor is any once every picture is used up, which most cells find under a limit of uses
    // well below the cells per picture.
    if (m_spare.empty())
        return std::nullopt;
    const auto allowed = [&](qint32 candidate) {
        const qint32 picture = pictureOf(candidate);
        return picture != excluded && mayTake(cell, picture);
    };
    for (const qint32 candidate : keptOf(cell)) {
        if (allowed(candidate))
            return costed(cell, candidate);
    }
    // Beyond its cheapest, a cell is mostly left a few pictures, if any: each is costed alone,
    // which spares comparing the cell with every candidate, unless there are many. Only the
    // pictures not used up are looked at; where the area within the distance is small beside
    // their count, the pictures held there are found at once, rather than each looked up.
    Q_ASSERT(m_held[std::size_t(cell)] == 0);
    const bool lookAround = m_rules.minDistance && !m_spansGrid &&
                            areaAround(cell).cells() <= qint64(m_spare.size()) * PictureLookupCost;
    const std::vector<bool> heldAround = lookAround ? picturesAround(cell) : std::vector<bool>();
    const auto mayTakeHere = [&](qint32 picture) {
        return lookAround ? !usedUp(picture) && !heldAround[std::size_t(picture)]
                          : mayTake(cell, picture);
    };
    std::vector<qint32> left; // the pictures that cell may take
    for (const qint32 picture : m_spare) {
        if (picture != excluded && mayTakeHere(picture))
            left.push_back(picture);
    }
    const qint64 candidatesLeft = qint64(left.size()) * (m_mirrorsAbove > 0 ? 2 : 1);
    if (candidatesLeft * CostedAloneShare <= m_candidateCount) {
        std::optional<Candidate> cheapestLeft;
        for (const qint32 picture : left) {
            const Candidate c = cheapestOf(cell, picture);
            if (!cheapestLeft || c < *cheapestLeft)
                cheapestLeft = c;
        }
        return cheapestLeft;
    }
    std::vector<bool> isLeft(m_decodes.size());
    for (const qint32 picture : left)
        isLeft[std::size_t(picture)] = true;
    std::optional<Candidate> cheapestOfAll;
    for (const Candidate &c : allCandidates(cell))
        if ((!cheapestOfAll || c < *cheapestOfAll) && isLeft[std::size_t(pictureOf(c.candidate))])
            cheapestOfAll = c;
    return cheapestOfAll;
}

bool RuledPlacement::takeByMoving(qint32 cell, qint32 candidate)
{
    const qint32 picture = pictureOf(candidate);
    for (const qint32 other : giversOf(cell, picture)) {
        if (m_stuckSince[std::size_t(other)] == m_moves) {
            // What giving the picture up and taking it back would leave: the same cells in
            // another order.
            std::vector<qint32> &holders = m_cellsOf[std::size_t(picture)];
            const auto at = std::find(holders.begin(), holders.end(), other);
            std::rotate(at, at + 1, holders.end());
            continue;
        }
        const Candidate held{m_costs[std::size_t(other)], m_held[std::size_t(other)]};
        takeAway(other);
        if (const std::optional<Candidate> instead = cheapestAllowed(other, picture)) {
            put(other, *instead);
            put(cell, costed(cell, candidate));
            ++m_moves;
            return true;
        }
        put(other, held);
        m_stuckSince[std::size_t(other)] = m_moves;
    }
    return false;
}

void RuledPlacement::placeFromAll(qint32 cell)
{
    if (const std::optional<Candidate> allowed = cheapestAllowed(cell, 0)) {
        put(cell, *allowed);
        return;
    }
    // A picture that another cell can give up for one it may take instead; none can once every
    // picture is used up, nor, where every cell lies within the distance of every other, once
    // every picture is held: the giver could take only the picture it gives up.
    const KeptCandidates kept = keptOf(cell);
    if (!m_spare.empty() && !(m_spansGrid && m_unheld == 0)) {
        for (const qint32 candidate : kept) {
            if (takeByMoving(cell, candidate))
                return;
        }
    }
    // No picture keeps the rules here: the least used of the best few, so that the cells that
    // break them share the blame. The kept candidates start with them.
    const auto usesOf = [&](qint32 candidate) { return m_uses[std::size_t(pictureOf(candidate))]; };
    qint32 leastUsed = kept[0];
    for (std::size_t i = 1; i < std::min(std::size_t(FallbackChoices), kept.size()); ++i) {
        if (usesOf(kept[i]) < usesOf(leastUsed))
            leastUsed = kept[i];
    }
    m_breaking[std::size_t(cell)] = true;
    // Its cost is worked out with the other breaking cells' once every cell is placed, on the
    // worker threads: nothing asks for it before, and nearly every cell breaks the rules where
    // the distance spans the grid.
    put(cell, {0, leastUsed});
}

RuledPlacement::Candidate RuledPlacement::cheapestOf(qint32 cell, qint32 picture) const
{
    const Candidate plain{costOf(cell, picture), picture};
    if (m_mirrorsAbove == 0)
        return plain;
    return std::min(plain,
                    Candidate{costOf(cell, picture + m_mirrorsAbove), picture + m_mirrorsAbove});
}

CellSignatures RuledPlacement::rgbOf(qint32 cell) const
{
    CellSignatures rgb;
    const quint16 *sums = sumsOf(cell).data();
    for (std::vector<double> &means : rgb.channels) {
        means.resize(m_subgridCells);
        for (double &mean : means)
            mean = double(*sums++) * m_meanFactor;
    }
    return rgb;
}

bool RuledPlacement::improve(qint32 cell)
{
    const qint32 held = m_held[std::size_t(cell)];
    const qint32 picture = pictureOf(held);
    const double cost = m_costs[std::size_t(cell)];
    for (const qint32 candidate : keptOf(cell)) {
        const Candidate c = costed(cell, candidate);
        if (c.cost >= cost)
            break;
        const qint32 wanted = pictureOf(candidate);
        if (wanted == picture || mayTake(cell, wanted)) {
            takeAway(cell);
            put(cell, c);
            return true;
        }
        // A cell that holds the wanted picture gives it up for this cell's.
        for (const qint32 other : giversOf(cell, wanted)) {
            const Candidate instead = cheapestOf(other, picture);
            if (c.cost + instead.cost >= cost + m_costs[std::size_t(other)] ||
                twinsNear(other, picture, cell, 1).count > 0)
                continue;
            takeAway(cell);
            takeAway(other);
            put(cell, c);
            put(other, instead);
            return true;
        }
    }
    return false;
}

qint32 RuledPlacement::place(Placement &placement)
{
    const qint32 cells = qint32(m_aims.size());
    const qint32 pictures = m_mirrorsAbove > 0 ? m_mirrorsAbove : m_candidateCount;
    m_held.assign(std::size_t(cells), 0);
    m_costs.assign(std::size_t(cells), 0);
    m_breaking.assign(std::size_t(cells), false);
    m_stuckSince.assign(std::size_t(cells), -1);
    m_moves = 0;
    m_uses.assign(std::size_t(pictures) + 1, 0);
    m_cellsOf.assign(std::size_t(pictures) + 1, {});
    if (m_blockSide > 0) {
        m_firstInBlock.assign(std::size_t(blockKey(pictures + 1, 0, 0)), -1);
        m_nextInBlock.assign(std::size_t(cells), -1);
    }
    const TileSignatures &signatures = m_comparer.signatures();
    m_decodes.assign(std::size_t(pictures) + 1, false);
    for (qint32 j = 1; j <= pictures; ++j)
        m_decodes[std::size_t(j)] =
            signatures.mean(0, signatures.index(0, 0, j)) != CorruptSignature;
    m_spare.clear();
    for (qint32 j = 1; j <= pictures; ++j) {
        if (m_decodes[std::size_t(j)])
            m_spare.push_back(j);
    }
    m_unheld = qint32(m_spare.size());

    // The cheapest pair of all first: each cell offers its next cheapest candidate in turn.
    struct Offer
    {
        Candidate candidate;
        qint32 cell;
        qint32 rank;
        bool operator>(const Offer &other) const
        {
            return std::tie(candidate.cost, cell, candidate.candidate) >
                   std::tie(other.candidate.cost, other.cell, other.candidate.candidate);
        }
    };
    // Cells only take pictures here, never give them up, so a candidate that a cell may not
    // take now it may never take: it is passed over at once rather than offered in its turn,
    // which would take the same pairs in the same order. Under a distance that spans the grid
    // nearly every cell passes over all its candidates.
    const auto offer = [&](qint32 cell, qint32 rank) -> std::optional<Offer> {
        // As in cheapestAllowed(): nothing is left for a cell that every cell lies near.
        if (nearEveryCell(cell) && m_unheld == 0)
            return std::nullopt;
        const KeptCandidates kept = keptOf(cell);
        const std::size_t at = kept.findFrom(std::size_t(rank), [&](qint32 candidate) {
            return mayTake(cell, pictureOf(candidate));
        });
        if (at == kept.size())
            return std::nullopt;
        return Offer{costed(cell, kept[at]), cell, qint32(at)};
    };
    // Every cell's first offer, made on the worker threads (nothing is held yet, so they read
    // only) and sorted, and the later offers in a heap: the cheaper of their first is the
    // cheapest of all, and offers never tie, so they come out in the same order as from one
    // heap, with far fewer steps through a heap as large as the grid.
    auto offered = std::vector<std::optional<Offer>>(std::size_t(cells));
    forEveryCell(cells, [&](qint32 cell) { offered[std::size_t(cell)] = offer(cell, 0); });
    std::vector<Offer> firstOffers;
    firstOffers.reserve(std::size_t(cells));
    for (const std::optional<Offer> &first : offered) {
        if (first)
            firstOffers.push_back(*first);
    }
    offered = {};
    std::sort(firstOffers.begin(), firstOffers.end(),
              [](const Offer &a, const Offer &b) { return b > a; });
    std::priority_queue<Offer, std::vector<Offer>, std::greater<>> laterOffers;
    auto nextFirst = firstOffers.begin();
    const auto cheapestOffer = [&]() -> std::optional<Offer> {
        if (!laterOffers.empty() &&
            (nextFirst == firstOffers.end() || *nextFirst > laterOffers.top())) {
            const Offer later = laterOffers.top();
            laterOffers.pop();
            return later;
        }
        if (nextFirst == firstOffers.end())
            return std::nullopt;
        return *nextFirst++;
    };
    // Where every cell lies near every other, no offer is taken once every picture is held.
    while (!(m_spansGrid && m_unheld == 0)) {
        const std::optional<Offer> best = cheapestOffer();
        if (!best)
            break;
        if (mayTake(best->cell, pictureOf(best->candidate.candidate)))
            put(best->cell, best->candidate);
        else if (const std::optional<Offer> next = offer(best->cell, best->rank + 1))
            laterOffers.push(*next);
    }
    for (qint32 cell = 0; cell < cells; ++cell) {
        if (m_held[std::size_t(cell)] == 0)
            placeFromAll(cell);
    }
    forEveryCell(cells, [&](qint32 cell) {
        if (m_breaking[std::size_t(cell)])
            m_costs[std::size_t(cell)] = costOf(cell, m_held[std::size_t(cell)]);
    });

    for (int pass = 0; pass < ImprovementPasses; ++pass) {
        bool improved = false;
        for (qint32 cell = 0; cell < cells; ++cell) {
            if (!m_breaking[std::size_t(cell)])
                improved |= improve(cell);
        }
        if (!improved)
            break;
    }

    placement.pictures = m_held;
    placement.differences.resize(std::size_t(cells));
    forEveryCell(cells, [&](qint32 cell) {
        const qint32 candidate = m_held[std::size_t(cell)];
        placement.differences[std::size_t(cell)] = rgbDifferenceOf(cell, candidate);
    });
    return qint32(std::count(m_breaking.begin(), m_breaking.end(), true));
}
