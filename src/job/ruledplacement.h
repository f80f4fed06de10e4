#pragma once

#include "selection.h"
#include "signatures.h"

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

struct Layout;

/// Places every cell of the grid at once under repetition rules, so that quality is spread
/// over the whole grid rather than spent on the cells decided first. Each cell comes with the
/// difference of the candidate it would take without rules, its aim; a candidate's cost in a
/// cell is how far its difference lies from that aim, so that without rules that bind every
/// cell keeps its own choice.
///
/// The pairs of cell and candidate are taken cheapest first over the whole grid, each where the
/// rules still allow it; a cell none of whose cheapest candidates is left takes the cheapest
/// allowed one of all, and a cell with none allowed breaks the rules with the least used of its
/// best few. Then cells move to cheaper candidates, or swap with a cell that holds one, while
/// that lowers the total cost and keeps every rule. Each step takes the cheapest, then the
/// lowest-numbered, so the same cells give the same placement.
///
/// Memory and work grow with cells × (pictures + CandidatesKept): each cell keeps its signature
/// and its cheapest candidates, and any other difference is worked out when it is needed.
class RuledPlacement
{
public:
    /// How many of its cheapest candidates a cell keeps.
    static constexpr qint32 CandidatesKept = 96;
    static_assert(CandidatesKept <= std::numeric_limits<quint8>::max());
    /// Among how many of its best a cell that breaks the rules takes the least used.
    static constexpr qint32 FallbackChoices = 8;
    static_assert(FallbackChoices <= CandidatesKept);
    /// How many of the cells that hold a used-up picture are asked to give it up.
    static constexpr qsizetype GiversTried = 8;

    /// comparer must outlive the placement.
    RuledPlacement(const Layout &layout, const PictureComparer &comparer,
                   const RepetitionRules &rules);

    /// Keeps a cell with its aim, its signatures and its cheapest candidates. Each cell is kept
    /// once, on any thread, beside other cells being kept.
    void keep(const ExaminedCell &cell, double aim);
    /// Places every cell kept into placement's pictures and differences; returns how many cells
    /// broke the rules.
    qint32 place(Placement &placement);

private:
    struct Candidate
    {
        double cost;
        qint32 candidate;
        auto operator<=>(const Candidate &) const = default;
    };

    /// The candidates a cell keeps, cheapest first, from 16-bit numbers where every candidate
    /// fits in them (half the memory, and half the reading while cells are placed), else from
    /// 32-bit ones.
    class KeptCandidates
    {
    public:
        class Iterator
        {
        public:
            Iterator(const KeptCandidates &kept, std::size_t at) : m_kept(&kept), m_at(at) {}
            qint32 operator*() const { return (*m_kept)[m_at]; }
            Iterator &operator++()
            {
                ++m_at;
                return *this;
            }
            bool operator==(const Iterator &) const = default;

        private:
            const KeptCandidates *m_kept;
            std::size_t m_at;
        };

        KeptCandidates(const quint16 *narrow, const qint32 *wide, std::size_t count)
            : m_narrow(narrow), m_wide(wide), m_count(count)
        {
        }
        qint32 operator[](std::size_t at) const { return m_narrow ? m_narrow[at] : m_wide[at]; }
        std::size_t size() const { return m_count; }
        /// The first at or after from that satisfies predicate, or size().
        template<typename Predicate>
        std::size_t findFrom(std::size_t from, Predicate predicate) const
        {
            const auto find = [&](const auto *numbers) {
                return std::size_t(std::find_if(numbers + from, numbers + m_count, predicate) -
                                   numbers);
            };
            return m_narrow ? find(m_narrow) : find(m_wide);
        }
        Iterator begin() const { return {*this, 0}; }
        Iterator end() const { return {*this, m_count}; }

    private:
        const quint16 *m_narrow;
        const qint32 *m_wide;
        std::size_t m_count;
    };

    /// Fills kept with the cheapest of the candidates that decode, cheapest first; returns how
    /// many there are.
    template<typename Number>
    static std::size_t keepCheapest(std::span<const double> differences, double aim,
                                    std::span<Number> kept);
    KeptCandidates keptOf(qint32 cell) const;
    /// A candidate with its cost in cell.
    Candidate costed(qint32 cell, qint32 candidate) const;
    double costOf(qint32 cell, qint32 candidate) const;
    /// The source picture of a candidate: mirrors count as their picture.
    qint32 pictureOf(qint32 candidate) const
    {
        return m_mirrorsAbove > 0 && candidate > m_mirrorsAbove ? candidate - m_mirrorsAbove
                                                                : candidate;
    }
    struct Twins
    {
        static constexpr std::size_t Most = 2;
        std::array<qint32, Most> cells{};
        std::size_t count = 0;
    };
    /// The cells within the distance of a cell, columns left to right and rows top to bottom.
    struct Area
    {
        qint64 left, right, top, bottom;
        qint64 cells() const { return (right - left + 1) * (bottom - top + 1); }
    };
    Area areaAround(qint32 cell) const;
    /// Per picture, whether a cell within the distance of cell holds it.
    std::vector<bool> picturesAround(qint32 cell) const;
    /// Up to most (at most Twins::Most) of the cells other than cell and ignored within the
    /// distance that hold picture.
    Twins twinsNear(qint32 cell, qint32 picture, qint32 ignored, std::size_t most) const;
    /// Whether picture fills as many cells as it may.
    bool usedUp(qint32 picture) const
    {
        return m_rules.maxRepeats && m_uses[std::size_t(picture)] >= *m_rules.maxRepeats;
    }
    /// Whether cell may take picture, which it does not hold. Inline, as cells pass over most
    /// of their candidates where the distance spans the grid.
    bool mayTake(qint32 cell, qint32 picture) const
    {
        // Where every cell lies near every other, any cell that holds the picture is a twin.
        if (m_spansGrid)
            return !usedUp(picture) && m_uses[std::size_t(picture)] == 0;
        return !usedUp(picture) && twinsNear(cell, picture, -1, 1).count == 0;
    }
    /// The cells one of which would have to give picture up for cell to take it.
    std::vector<qint32> giversOf(qint32 cell, qint32 picture) const;
    /// Gives cell candidate at its cost in the cell.
    void put(qint32 cell, Candidate candidate);
    void takeAway(qint32 cell);
    /// The key of picture's cells in the block at column bx and row by of blocks.
    qint64 blockKey(qint32 picture, qint64 bx, qint64 by) const;
    /// The key of picture's cells in the block that holds cell.
    qint64 blockKeyOf(qint32 cell, qint32 picture) const;
    /// Whether every cell of the grid lies within the distance of cell.
    bool nearEveryCell(qint32 cell) const;
    /// Every candidate that decodes, in no order.
    std::vector<Candidate> allCandidates(qint32 cell) const;
    /// The pictures that decode, each costed by how far its difference lies from aim.
    static std::vector<Candidate> candidatesOf(std::span<const double> differences, double aim);
    /// The cheapest candidate cell may take that is not of picture excluded.
    std::optional<Candidate> cheapestAllowed(qint32 cell, qint32 excluded) const;
    /// Lets cell take candidate once another cell that holds its picture moves to another one
    /// it may take; false, and nothing changed, when none can.
    bool takeByMoving(qint32 cell, qint32 candidate);
    /// Takes the cheapest allowed candidate of all, or one that another cell moves away from,
    /// or breaks the rules.
    void placeFromAll(qint32 cell);
    /// Moves cell to a cheaper candidate, or swaps with a cell that holds one; false when none
    /// lowers the cost.
    bool improve(qint32 cell);
    /// The cheaper of picture's candidates in cell.
    Candidate cheapestOf(qint32 cell, qint32 picture) const;
    /// The RGB signature of cell, made from its sums.
    CellSignatures rgbOf(qint32 cell) const;
    /// The sums of cell's RGB signature, when kept.
    std::span<const quint16> sumsOf(qint32 cell) const;
    /// The RGB difference of candidate in cell, for the score.
    double rgbDifferenceOf(qint32 cell, qint32 candidate) const;

    const PictureComparer &m_comparer;
    const RepetitionRules m_rules;
    const qint32 m_tilesAcross;
    const qint32 m_tilesDown;
    const qint32 m_candidateCount;
    /// 0 when no candidate is a mirror.
    const qint32 m_mirrorsAbove;
    const qint32 m_kept;
    /// Whether every cell lies within the distance of every other.
    const bool m_spansGrid;
    /// Under a distance that does not span the grid, the side of the square blocks of cells
    /// that index the cells holding each picture: the distance plus one, so that the cells
    /// within the distance of a cell lie in the nine blocks around its own, and a cell's twins
    /// are found among a few cells whatever the distance. 0 without blocks.
    const qint64 m_blockSide;
    const qint64 m_blocksAcross;
    const qint64 m_blocksDown;

    /// Turns the sums of a tile's sub-grid cells into their means.
    const double m_meanFactor;
    const std::size_t m_subgridCells;
    /// Whether the cells' RGB signatures are kept as the 16-bit sums they are the means of: the
    /// small tiles of a grid of many cells have sums that fit, in a fifth of the memory of the
    /// means. In RGB they stand for the signatures in the metric, which are then not kept.
    const bool m_rgbAsSums;

    // Per cell, in the order they are decided. Only the candidates are kept, not their costs,
    // which are worked out again as they are needed: that takes a quarter of the memory.
    std::vector<CellSignatures> m_inMetric; // unless in RGB, kept as sums
    std::vector<CellSignatures> m_rgb;      // when the metric is not RGB, unless kept as sums
    std::vector<quint16> m_rgbSums;         // channel by channel, 3 × m_subgridCells a cell
    std::vector<double> m_aims;
    // m_kept a cell, cheapest first, in one of the two; the rest of a cell's entries are unused.
    std::vector<quint16> m_narrowCheapest;
    std::vector<qint32> m_wideCheapest;
    std::vector<quint8> m_keptCounts;

    // The placement under way.
    std::vector<qint32> m_held; // per cell, 0 while none
    std::vector<double> m_costs;
    std::vector<bool> m_breaking;
    std::vector<qint32> m_uses;                 // per picture, 1 at 0
    std::vector<std::vector<qint32>> m_cellsOf; // per picture, 1 at 0
    /// With blocks: the first cell that holds a picture in a block, at blockKey(), and per cell
    /// the next in its block that holds the same picture; -1 for none.
    std::vector<qint32> m_firstInBlock;
    std::vector<qint32> m_nextInBlock;
    std::vector<bool> m_decodes; // per picture, false at 0
    std::vector<qint32> m_spare; // the pictures that decode and are not used up, in order
    qint32 m_unheld = 0;         // pictures that decode and no cell holds
    /// Cells only take pictures while they are placed, so that what a cell may take only
    /// shrinks, until one gives its picture up for another: per cell, the count of those moves
    /// when it last found nothing else it may take; -1 while it has not.
    std::vector<qint64> m_stuckSince;
    qint64 m_moves = 0;
};
