#pragma once

#include <QString>

#include <optional>
#include <span>
#include <vector>

class CellDifferences;
class JobHost;
class RandomSource;
struct JobSettings;
struct Layout;

/// The picture chosen for every cell and its difference, column by column and top to bottom
/// within a column: cell (TX, TY) at TX × TilesDown + TY, the order in which cells are decided.
struct Placement
{
    qint32 tilesDown = 0;
    std::vector<qint32> pictures;
    std::vector<double> differences;

    std::size_t indexOf(qint32 tx, qint32 ty) const { return std::size_t(tx) * std::size_t(tilesDown) + std::size_t(ty); }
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

/// Decides every cell, column by column: the best picture, or under a random threshold drawn
/// per cell from random.
SelectionResult decidePlacements(JobHost &host, const JobSettings &settings, const Layout &layout,
                                 const CellDifferences &differences, RandomSource &random);

/// The sentence that states the random rule's law; nothing when the limit box is checked and
/// its text is not a number.
std::optional<QString> MethodLine(int slider, bool limitChecked, const QString &limitText);

/// What the method line says while the deterministic rule is on.
inline const QString DeterministicMethodLine =
    QStringLiteral("Method: Always the best picture will be selected.");
