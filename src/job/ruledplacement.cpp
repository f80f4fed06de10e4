#include "ruledplacement.h"

#include "layout.h"
#include "platform/parallel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <queue>
#include <tuple>

namespace {

/// Full passes of improvements at most; the last ones seldom find any.
constexpr int ImprovementPasses = 4;

/// How many differences the cells waiting for their cheapest candidates to be picked out hold
/// at most, unless one cell holds more: enough cells to keep every thread busy.
constexpr qint64 PendingEntries = qint64(2) << 20;

} // namespace

RuledPlacement::RuledPlacement(const Layout &layout, const PictureComparer &comparer,
                               const RepetitionRules &rules)
    : m_comparer(comparer), m_rules(rules), m_tilesDown(layout.TilesDown),
      m_candidateCount(comparer.signatures().candidateCount()),
      m_mirrorsAbove(comparer.signatures().withMirrors() ? comparer.signatures().pictureCount()
                                                         : 0),
      m_kept(std::min(CandidatesKept, m_candidateCount)),
      m_spansGrid(rules.minDistance &&
                  *rules.minDistance >= std::max(layout.TilesAcross, layout.TilesDown) - 1)
{
    // Reserved once: growing by doubling would copy the kept candidates, the bulk of the
    // placement's memory, over and over, and hold half as much again at each step.
    const auto cells = std::size_t(layout.cellCount());
    m_inMetric.reserve(cells);
    if (m_comparer.metric() != ColourMetric::Rgb)
        m_rgb.reserve(cells);
    m_aims.reserve(cells);
    m_cheapest.reserve(cells * std::size_t(m_kept));
    m_pending.reserve(std::size_t(std::clamp<qint64>(PendingEntries / std::max(1, m_candidateCount),
                                                     1, std::max<qint64>(1, layout.cellCount()))) *
                      std::size_t(m_candidateCount));
}

qint32 RuledPlacement::pictureOf(qint32 candidate) const
{
    return m_mirrorsAbove > 0 && candidate > m_mirrorsAbove ? candidate - m_mirrorsAbove
                                                            : candidate;
}

double RuledPlacement::costOf(qint32 cell, qint32 candidate) const
{
    const double difference = m_comparer.difference(m_inMetric[std::size_t(cell)], candidate);
    return std::fabs(difference - m_aims[std::size_t(cell)]);
}

void RuledPlacement::add(const ExaminedCell &cell, double aim)
{
    m_inMetric.push_back(cell.inMetric);
    if (m_comparer.metric() != ColourMetric::Rgb)
        m_rgb.push_back(cell.rgb);
    m_aims.push_back(aim);
    m_pending.insert(m_pending.end(), cell.differences.begin(), cell.differences.end());
    if (m_pending.size() + cell.differences.size() > m_pending.capacity())
        keepPending();
}

void RuledPlacement::keepPending()
{
    const std::size_t count = std::size_t(m_candidateCount);
    const std::size_t cells = count == 0 ? 0 : m_pending.size() / count;
    const std::size_t first = m_aims.size() - cells;
    m_cheapest.resize(m_aims.size() * std::size_t(m_kept));
    parallelFor(int(cells), [&](int k) {
        const std::size_t cell = first + std::size_t(k);
        keepCheapest(
            std::span(m_pending).subspan(std::size_t(k) * count, count), m_aims[cell],
            std::span(m_cheapest).subspan(cell * std::size_t(m_kept), std::size_t(m_kept)));
    });
    m_pending.clear();
}

void RuledPlacement::keepCheapest(std::span<const double> differences, double aim,
                                  std::span<Candidate> kept)
{
    // Candidates gather until there are twice as many as are kept, and then the cheapest half
    // stays: once a few have gone by, most candidates cost one comparison with the dearest
    // kept. Candidates come in rising number, so a later one that costs as much is dearer.
    const auto size = qsizetype(kept.size());
    std::array<Candidate, 2 * CandidatesKept> gathered;
    qsizetype count = 0;
    double dearest = std::numeric_limits<double>::infinity();
    const auto keepCheapestHalf = [&] {
        std::nth_element(gathered.begin(), gathered.begin() + size - 1, gathered.begin() + count);
        count = size;
        dearest = gathered[std::size_t(size - 1)].cost;
    };
    for (std::size_t j = 0; j < differences.size(); ++j) {
        if (differences[j] > CorruptDifference)
            continue;
        const double cost = std::fabs(differences[j] - aim);
        if (cost >= dearest)
            continue;
        gathered[std::size_t(count++)] = {cost, qint32(j) + 1};
        if (count == 2 * size)
            keepCheapestHalf();
    }
    if (count > size)
        keepCheapestHalf();
    std::sort(gathered.begin(), gathered.begin() + count);
    std::copy(gathered.begin(), gathered.begin() + count, kept.begin());
    std::fill(kept.begin() + count, kept.end(), Candidate{0, 0});
}

std::vector<qint32> RuledPlacement::twinsNear(qint32 cell, qint32 picture, qint32 ignored,
                                              std::size_t most) const
{
    std::vector<qint32> twins;
    if (!m_rules.minDistance)
        return twins;
    const auto visit = [&](qint32 other) {
        if (other != cell && other != ignored && isNear(cell, other))
            twins.push_back(other);
        return twins.size() < most;
    };
    const qint64 distance = *m_rules.minDistance;
    const qint64 tx = cell / m_tilesDown, ty = cell % m_tilesDown;
    const std::vector<qint32> &holders = m_cellsOf[std::size_t(picture)];
    const qint64 tilesAcross = qint64(m_held.size()) / m_tilesDown;
    const qint64 left = std::max<qint64>(0, tx - distance);
    const qint64 right = std::min(tilesAcross - 1, tx + distance);
    const qint64 top = std::max<qint64>(0, ty - distance);
    const qint64 bottom = std::min<qint64>(m_tilesDown - 1, ty + distance);
    // Whichever is fewer: the picture's cells, or the cells around this one.
    if (qint64(holders.size()) <= (right - left + 1) * (bottom - top + 1)) {
        for (const qint32 other : holders)
            if (!visit(other))
                break;
        return twins;
    }
    for (qint64 x = left; x <= right; ++x) {
        for (qint64 y = top; y <= bottom; ++y) {
            const qint32 other = qint32(x * m_tilesDown + y);
            const qint32 held = m_held[std::size_t(other)];
            if (held != 0 && pictureOf(held) == picture && !visit(other))
                return twins;
        }
    }
    return twins;
}

bool RuledPlacement::usedUp(qint32 picture) const
{
    return m_rules.maxRepeats && m_uses[std::size_t(picture)] >= *m_rules.maxRepeats;
}

bool RuledPlacement::mayTake(qint32 cell, qint32 picture) const
{
    return !usedUp(picture) && twinsNear(cell, picture, -1, 1).empty();
}

std::vector<qint32> RuledPlacement::giversOf(qint32 cell, qint32 picture) const
{
    // The one twin nearby, or where none is near but the picture is used up, the cells that
    // hold it; none where two twins are near.
    std::vector<qint32> givers = twinsNear(cell, picture, -1, 2);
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
        --m_spare;
    m_cellsOf[std::size_t(picture)].push_back(cell);
}

void RuledPlacement::takeAway(qint32 cell)
{
    const qint32 picture = pictureOf(m_held[std::size_t(cell)]);
    if (m_uses[std::size_t(picture)]-- == m_rules.maxRepeats)
        ++m_spare;
    if (m_uses[std::size_t(picture)] == 0)
        ++m_unheld;
    std::vector<qint32> &cells = m_cellsOf[std::size_t(picture)];
    cells.erase(std::find(cells.begin(), cells.end(), cell));
    m_held[std::size_t(cell)] = 0;
}

std::vector<RuledPlacement::Candidate> RuledPlacement::allCandidates(qint32 cell) const
{
    auto differences = std::vector<double>(std::size_t(m_candidateCount));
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
    const qint64 tilesAcross = qint64(m_held.size()) / m_tilesDown;
    return tx - distance <= 0 && tx + distance >= tilesAcross - 1 && ty - distance <= 0 &&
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
    const auto allowed = [&](const Candidate &c) {
        const qint32 picture = pictureOf(c.candidate);
        return c.candidate != 0 && picture != excluded && mayTake(cell, picture);
    };
    const auto cheapest = m_cheapest.begin() + qsizetype(cell) * m_kept;
    if (const auto kept = std::find_if(cheapest, cheapest + m_kept, allowed);
        kept != cheapest + m_kept)
        return *kept;
    std::optional<Candidate> cheapestOfAll;
    for (const Candidate &c : allCandidates(cell))
        if ((!cheapestOfAll || c < *cheapestOfAll) && allowed(c))
            cheapestOfAll = c;
    return cheapestOfAll;
}

bool RuledPlacement::takeByMoving(qint32 cell, Candidate candidate)
{
    const qint32 picture = pictureOf(candidate.candidate);
    for (const qint32 other : giversOf(cell, picture)) {
        const Candidate held{m_costs[std::size_t(other)], m_held[std::size_t(other)]};
        takeAway(other);
        if (const std::optional<Candidate> instead = cheapestAllowed(other, picture)) {
            put(other, *instead);
            put(cell, candidate);
            return true;
        }
        put(other, held);
    }
    return false;
}

bool RuledPlacement::isNear(qint32 cell, qint32 other) const
{
    return std::max(std::abs(other / m_tilesDown - cell / m_tilesDown),
                    std::abs(other % m_tilesDown - cell % m_tilesDown)) <= *m_rules.minDistance;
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
    const auto cheapest = m_cheapest.begin() + qsizetype(cell) * m_kept;
    const auto end = std::find_if(cheapest, cheapest + m_kept,
                                  [](const Candidate &c) { return c.candidate == 0; });
    if ((!m_rules.maxRepeats || m_spare > 0) && !(m_spansGrid && m_unheld == 0)) {
        for (auto c = cheapest; c != end; ++c) {
            if (takeByMoving(cell, *c))
                return;
        }
    }
    // No picture keeps the rules here: the least used of the best few, so that the cells that
    // break them share the blame. The kept candidates start with them.
    const auto few = cheapest + std::min<qsizetype>(FallbackChoices, end - cheapest);
    const auto leastUsed = std::min_element(cheapest, few, [&](const auto &a, const auto &b) {
        return m_uses[std::size_t(pictureOf(a.candidate))] <
               m_uses[std::size_t(pictureOf(b.candidate))];
    });
    m_breaking[std::size_t(cell)] = true;
    put(cell, *leastUsed);
}

RuledPlacement::Candidate RuledPlacement::cheapestOf(qint32 cell, qint32 picture) const
{
    const Candidate plain{costOf(cell, picture), picture};
    if (m_mirrorsAbove == 0)
        return plain;
    return std::min(plain,
                    Candidate{costOf(cell, picture + m_mirrorsAbove), picture + m_mirrorsAbove});
}

bool RuledPlacement::improve(qint32 cell)
{
    const qint32 held = m_held[std::size_t(cell)];
    const qint32 picture = pictureOf(held);
    const double cost = m_costs[std::size_t(cell)];
    const auto cheapest = m_cheapest.begin() + qsizetype(cell) * m_kept;
    for (auto c = cheapest; c != cheapest + m_kept && c->candidate != 0 && c->cost < cost; ++c) {
        const qint32 wanted = pictureOf(c->candidate);
        if (wanted == picture || mayTake(cell, wanted)) {
            takeAway(cell);
            put(cell, *c);
            return true;
        }
        // A cell that holds the wanted picture gives it up for this cell's.
        for (const qint32 other : giversOf(cell, wanted)) {
            const Candidate instead = cheapestOf(other, picture);
            if (c->cost + instead.cost >= cost + m_costs[std::size_t(other)] ||
                !twinsNear(other, picture, cell, 1).empty())
                continue;
            takeAway(cell);
            takeAway(other);
            put(cell, *c);
            put(other, instead);
            return true;
        }
    }
    return false;
}

qint32 RuledPlacement::place(Placement &placement)
{
    keepPending();
    const qint32 cells = qint32(m_aims.size());
    const qint32 pictures = m_mirrorsAbove > 0 ? m_mirrorsAbove : m_candidateCount;
    m_held.assign(std::size_t(cells), 0);
    m_costs.assign(std::size_t(cells), 0);
    m_breaking.assign(std::size_t(cells), false);
    m_uses.assign(std::size_t(pictures) + 1, 0);
    m_cellsOf.assign(std::size_t(pictures) + 1, {});
    const TileSignatures &signatures = m_comparer.signatures();
    m_spare = 0;
    for (qint32 j = 1; j <= pictures; ++j)
        m_spare += signatures.channel(0)[signatures.index(0, 0, j)] == CorruptSignature ? 0 : 1;
    m_unheld = m_spare;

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
    std::priority_queue<Offer, std::vector<Offer>, std::greater<>> offers;
    // Cells only take pictures here, never give them up, so a candidate that a cell may not
    // take now it may never take: it is passed over at once rather than offered in its turn,
    // which would take the same pairs in the same order. Under a distance that spans the grid
    // nearly every cell passes over all its candidates.
    const auto offer = [&](qint32 cell, qint32 rank) {
        // As in cheapestAllowed(): nothing is left for a cell that every cell lies near.
        if (nearEveryCell(cell) && m_unheld == 0)
            return;
        const auto cheapest = m_cheapest.begin() + qsizetype(cell) * m_kept;
        for (; rank < m_kept && cheapest[rank].candidate != 0; ++rank) {
            if (mayTake(cell, pictureOf(cheapest[rank].candidate))) {
                offers.push({cheapest[rank], cell, rank});
                return;
            }
        }
    };
    for (qint32 cell = 0; cell < cells; ++cell)
        offer(cell, 0);
    while (!offers.empty()) {
        const Offer best = offers.top();
        offers.pop();
        if (mayTake(best.cell, pictureOf(best.candidate.candidate)))
            put(best.cell, best.candidate);
        else
            offer(best.cell, best.rank + 1);
    }
    for (qint32 cell = 0; cell < cells; ++cell) {
        if (m_held[std::size_t(cell)] == 0)
            placeFromAll(cell);
    }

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
    for (qint32 cell = 0; cell < cells; ++cell) {
        const qint32 candidate = m_held[std::size_t(cell)];
        placement.differences[std::size_t(cell)] =
            m_comparer.metric() == ColourMetric::Rgb
                ? m_comparer.difference(m_inMetric[std::size_t(cell)], candidate)
                : m_comparer.rgbDifference(m_rgb[std::size_t(cell)], candidate);
    }
    return qint32(std::count(m_breaking.begin(), m_breaking.end(), true));
}
