#pragma once

#include "nearestcandidates.h"
#include "platform/randomsource.h"
#include "signatures.h"

#include <QString>

#include <memory>
#include <optional>
#include <span>
#include <vector>

class JobHost;
struct JobSettings;
struct Layout;
class RuledPlacement;

/// The candidate chosen for every cell and its difference in RGB, column by column and top to
/// bottom within a column: cell (TX, TY) at TX × TilesDown + TY, the order in which cells are
/// decided. A candidate is picture j, or with mirrors taken, pictureCount + j for picture j
/// mirrored left to right.
struct Placement
{
    qint32 tilesDown = 0;
    /// 0 when no candidate is a mirror.
    qint32 pictureCount = 0;
    std::vector<qint32> pictures;
    std::vector<double> differences;

    std::size_t indexOf(qint32 tx, qint32 ty) const
    {
        return std::size_t(tx) * std::size_t(tilesDown) + std::size_t(ty);
    }
    /// The source picture in a cell, mirrored or not.
    qint32 pictureAt(std::size_t cell) const
    {
        return mirroredAt(cell) ? pictures[cell] - pictureCount : pictures[cell];
    }
    bool mirroredAt(std::size_t cell) const
    {
        return pictureCount > 0 && pictures[cell] > pictureCount;
    }
};

struct SelectionResult
{
    Placement placement;
    double DifferenceSum = 0;
    qint32 DecidedCells = 0;
    /// Cells where no picture kept the repetition rules, so that they took the least used of
    /// their best few.
    qint32 RuleBreakingCells = 0;
};

/// Limits on repeated pictures, a picture and its mirror counting as one; none is set unless
/// asked for.
struct RepetitionRules
{
    /// No picture fills more cells than this.
    std::optional<qint32> maxRepeats;
    /// No two cells within this many cells of each other (in either direction, diagonals
    /// included) hold the same picture.
    std::optional<qint32> minDistance;

    bool any() const { return maxRepeats || minDistance; }
};

/// The lowest-numbered picture with the smallest difference; differences[0] is picture 1.
qint32 bestPicture(std::span<const double> differences);

/// ((L × r^(randomness / 2)) / 100) × 255, where L is the limit in percent.
double SelectionThreshold(double limitPercent, double r, qint16 randomness);

/// The picture with the largest difference not above threshold, the lowest-numbered among
/// equals; the best picture when none lies at or below it.
qint32 pictureUnderThreshold(std::span<const double> differences, double threshold);

/// Decides cells as their differences become known, in the order the cells are visited: the
/// best candidate, or the one under a threshold drawn per cell from random. Nothing else draws
/// from random between the examination of the cells and the report of the decisions, so
/// deciding while the cells are examined gives the draws the report's order would.
///
/// Each cell is chosen as it is prepared, on the worker threads, from draws taken ahead when
/// its batch is announced; random itself is drawn from as each cell is visited, so that it is
/// where the decisions reached should the job end early.
///
/// Without repetition rules each cell is decided at once and no cell's differences are kept;
/// in RGB they are not even worked out, as NearestCandidates finds the choice.
/// With rules, the candidate each cell would take without them sets its aim, and the whole grid
/// is placed once every cell is known (see RuledPlacement), so that the best pictures are not
/// spent on the first columns.
class PlacementDecider : public CellVisitor
{
public:
    /// comparer must outlive the decider.
    PlacementDecider(const JobSettings &settings, const Layout &layout, RandomSource &random,
                     const PictureComparer &comparer, const RepetitionRules &rules = {});
    ~PlacementDecider() override;

    bool needsDifferences() const override { return !m_nearest; }
    void expect(qint32 tx) override;
    /// Decides the cell, or keeps it for finish().
    void prepare(const ExaminedCell &cell) override;
    /// Takes the cell's draw from random.
    void visit(const ExaminedCell &cell) override;
    /// Once every cell has been visited: the placement.
    Placement finish();
    qint32 ruleBreakingCells() const { return m_ruleBreakingCells; }

private:
    /// The cell's choice among its differences.
    CellChoice choiceAmong(std::span<const double> differences, double threshold) const;

    const bool m_deterministic;
    const double m_limit;
    const qint16 m_randomness;
    RandomSource &m_random;
    /// random's sequence, drawn ahead for the cells announced.
    RandomSource m_drawsAhead;
    /// Each cell's draw, once its column is announced; none for the deterministic rule.
    std::vector<double> m_draws;
    const PictureComparer &m_comparer;
    std::unique_ptr<RuledPlacement> m_ruled;
    /// Without rules, where it finds the choice exactly.
    std::unique_ptr<NearestCandidates> m_nearest;
    /// Every cell's choice as it is prepared; with rules, finish() places the grid.
    Placement m_placement;
    qint32 m_ruleBreakingCells = 0;
};

/// Goes through the decided cells column by column as the choosing phase shows them, counting
/// them and summing their differences.
SelectionResult reportPlacements(JobHost &host, const Layout &layout, Placement placement);

/// The sentence that states the random rule's law; nothing when the limit box is checked and
/// its text is not a number.
std::optional<QString> MethodLine(int slider, bool limitChecked, const QString &limitText);

/// What the method line says while the deterministic rule is on.
inline const QString DeterministicMethodLine =
    QStringLiteral("Method: Always the best picture will be selected.");
