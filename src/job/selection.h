#pragma once

#include "platform/randomsource.h"

#include <QString>

#include <optional>
#include <span>
#include <vector>

class JobHost;
struct JobSettings;
struct Layout;

/// The picture chosen for every cell and its difference, column by column and top to bottom
/// within a column: cell (TX, TY) at TX × TilesDown + TY, the order in which cells are decided.
struct Placement
{
    qint32 tilesDown = 0;
    std::vector<qint32> pictures;
    std::vector<double> differences;

    std::size_t indexOf(qint32 tx, qint32 ty) const
    {
        return std::size_t(tx) * std::size_t(tilesDown) + std::size_t(ty);
    }
};

struct SelectionResult
{
    Placement placement;
    double DifferenceSum = 0;
    qint32 DecidedCells = 0;
    /// Cells where no picture kept the repetition rules, so that they took their best.
    qint32 RuleBreakingCells = 0;
};

/// Limits on repeated pictures; none is set unless asked for.
struct RepetitionRules
{
    /// No picture fills more cells than this.
    std::optional<qint32> maxRepeats;
    /// No picture is placed within this many cells (in either direction, diagonals included)
    /// of a cell decided earlier that holds it.
    std::optional<qint32> minDistance;

    bool any() const { return maxRepeats || minDistance; }
};

/// The largest difference a picture that decodes can have; a corrupt picture's lie far above.
constexpr double LargestDifference = 255;

/// The lowest-numbered picture with the smallest difference; differences[0] is picture 1.
qint32 bestPicture(std::span<const double> differences);

/// ((L × r^(randomness / 2)) / 100) × 255, where L is the limit in percent.
double SelectionThreshold(double limitPercent, double r, qint16 randomness);

/// The picture with the largest difference not above threshold, the lowest-numbered among
/// equals; the best picture when none lies at or below it.
qint32 pictureUnderThreshold(std::span<const double> differences, qint32 best, double threshold);

/// Decides cells one by one as their differences become known, in the order the cells are
/// visited: the best picture, or the one under a threshold drawn per cell from random. Nothing
/// else draws from random between the examination of the cells and the report of the
/// decisions, so deciding while the cells are examined gives the draws the report's order
/// would, and no cell's differences need to be kept. Repetition rules narrow the pictures a
/// cell may take; a cell that none is left to takes its best picture all the same.
class PlacementDecider
{
public:
    PlacementDecider(const JobSettings &settings, const Layout &layout, RandomSource &random,
                     const RepetitionRules &rules = {});

    /// Decides the next cell; differences[0] is picture 1.
    void decide(std::span<const double> differences);

    Placement &placement() { return m_placement; }
    qint32 ruleBreakingCells() const { return m_ruleBreakingCells; }

private:
    /// The next cell's picture (picture 1 at 0) among those the rules allow.
    std::size_t chosenUnderRules(std::span<const double> differences,
                                 std::optional<double> threshold);
    /// Marks the pictures that a twin nearby keeps out of the next cell.
    void markBarredPictures();

    const bool m_deterministic;
    const double m_limit;
    const qint16 m_randomness;
    RandomSource &m_random;
    const RepetitionRules m_rules;
    Placement m_placement;
    qint32 m_ruleBreakingCells = 0;
    /// Per picture (picture 1 at 0): the cells it fills so far, and the last cell it was
    /// barred from by a twin nearby.
    std::vector<qint32> m_uses;
    std::vector<qint64> m_barredAt;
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
