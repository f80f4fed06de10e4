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
};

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
/// would, and no cell's differences need to be kept.
class PlacementDecider
{
public:
    PlacementDecider(const JobSettings &settings, const Layout &layout, RandomSource &random);

    /// Decides the next cell; differences[0] is picture 1.
    void decide(std::span<const double> differences);

    Placement &placement() { return m_placement; }

private:
    const bool m_deterministic;
    const double m_limit;
    const qint16 m_randomness;
    RandomSource &m_random;
    Placement m_placement;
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
