#include "selection.h"

#include "jobhost.h"
#include "layout.h"
#include "numbers.h"
#include "parameters.h"
#include "platform/joberror.h"
#include "progress.h"

#include <cmath>

namespace {

constexpr auto AnyPicture = [](std::size_t) { return true; };

/// The lowest-numbered picture with the smallest difference among those allowed; start is
/// the first allowed one. Pictures are numbered from 0 here.
template<typename Allowed>
std::size_t bestAmong(std::span<const double> differences, std::size_t start,
                      const Allowed &allowed)
{
    std::size_t best = start;
    for (std::size_t j = start + 1; j < differences.size(); ++j) {
        if (allowed(j) && differences[j] < differences[best])
            best = j;
    }
    return best;
}

/// The allowed picture with the largest difference not above threshold, the lowest-numbered
/// among equals; best when none lies at or below it.
template<typename Allowed>
std::size_t underThresholdAmong(std::span<const double> differences, std::size_t best,
                                double threshold, const Allowed &allowed)
{
    std::size_t chosen = best;
    double current = differences[chosen];
    for (std::size_t j = 0; j < differences.size(); ++j) {
        if (allowed(j) && differences[j] <= threshold && differences[j] > current) {
            chosen = j;
            current = differences[j];
        }
    }
    return chosen;
}

/// The rule's choice among the allowed pictures, start being the first of them: the best, or
/// the one under the threshold when there is one.
template<typename Allowed>
std::size_t chosenAmong(std::span<const double> differences, std::size_t start,
                        std::optional<double> threshold, const Allowed &allowed)
{
    const std::size_t best = bestAmong(differences, start, allowed);
    return threshold ? underThresholdAmong(differences, best, *threshold, allowed) : best;
}

} // namespace

qint32 bestPicture(std::span<const double> differences)
{
    return qint32(bestAmong(differences, 0, AnyPicture)) + 1;
}

double SelectionThreshold(double limitPercent, double r, qint16 randomness)
{
    return ((limitPercent * std::pow(r, double(randomness) / 2)) / 100) * 255;
}

qint32 pictureUnderThreshold(std::span<const double> differences, qint32 best, double threshold)
{
    return qint32(underThresholdAmong(differences, std::size_t(best - 1), threshold, AnyPicture)) +
           1;
}

PlacementDecider::PlacementDecider(const JobSettings &settings, const Layout &layout,
                                   RandomSource &random, const RepetitionRules &rules)
    : m_deterministic(settings.Deterministic),
      m_limit(settings.NotMore ? settings.DifferenceLimit : 100), m_randomness(settings.Randomness),
      m_random(random), m_rules(rules)
{
    m_placement.tilesDown = layout.TilesDown;
    m_placement.pictures.reserve(std::size_t(layout.cellCount()));
    m_placement.differences.reserve(std::size_t(layout.cellCount()));
}

void PlacementDecider::decide(std::span<const double> differences)
{
    // One draw for every cell, whatever the rules leave to choose from, so that a seeded run
    // repeats.
    std::optional<double> threshold;
    if (!m_deterministic)
        threshold = SelectionThreshold(m_limit, m_random.next(), m_randomness);
    const std::size_t chosen = m_rules.any() ? chosenUnderRules(differences, threshold)
                                             : chosenAmong(differences, 0, threshold, AnyPicture);
    m_placement.pictures.push_back(qint32(chosen) + 1);
    m_placement.differences.push_back(differences[chosen]);
}

std::size_t PlacementDecider::chosenUnderRules(std::span<const double> differences,
                                               std::optional<double> threshold)
{
    if (m_uses.empty()) {
        m_uses.assign(differences.size(), 0);
        m_barredAt.assign(differences.size(), -1);
    }
    const qint64 cell = qint64(m_placement.pictures.size());
    markBarredPictures();
    // A corrupt picture is never allowed: it could not be drawn.
    const auto allowed = [&](std::size_t j) {
        return differences[j] <= LargestDifference &&
               (!m_rules.maxRepeats || m_uses[j] < *m_rules.maxRepeats) && m_barredAt[j] != cell;
    };
    std::size_t first = 0;
    while (first < differences.size() && !allowed(first))
        ++first;
    std::size_t chosen;
    if (first < differences.size()) {
        chosen = chosenAmong(differences, first, threshold, allowed);
    } else {
        ++m_ruleBreakingCells;
        chosen = bestAmong(differences, 0, AnyPicture);
    }
    ++m_uses[chosen];
    return chosen;
}

void PlacementDecider::markBarredPictures()
{
    if (!m_rules.minDistance)
        return;
    // Cells are decided column by column, top to bottom: the ones decided before this one
    // within the distance lie in the columns to its left and above it in its own column.
    const qint64 distance = *m_rules.minDistance;
    const qint64 tilesDown = m_placement.tilesDown;
    const qint64 cell = qint64(m_placement.pictures.size());
    const qint64 tx = cell / tilesDown;
    const qint64 ty = cell % tilesDown;
    for (qint64 x = std::max<qint64>(0, tx - distance); x <= tx; ++x) {
        const qint64 lastRow = x < tx ? std::min(tilesDown - 1, ty + distance) : ty - 1;
        for (qint64 y = std::max<qint64>(0, ty - distance); y <= lastRow; ++y)
            m_barredAt[std::size_t(m_placement.pictures[std::size_t(x * tilesDown + y)] - 1)] =
                cell;
    }
}

SelectionResult reportPlacements(JobHost &host, const Layout &layout, Placement placement)
{
    SelectionResult result;
    const double columnsAfterFirst =
        (double(layout.OutputWidth) - layout.TileWidth) / layout.TileWidth;
    for (qint32 tx = 0; tx < layout.TilesAcross; ++tx) {
        const double fraction = columnsAfterFirst == 0 ? 0 : tx / columnsAfterFirst;
        showProgress(host, QStringLiteral("Deciding where the source pictures will be put... "),
                     fraction);
        for (qint32 ty = 0; ty < layout.TilesDown; ++ty) {
            ++result.DecidedCells;
            host.pumpEvents();
            result.DifferenceSum += placement.differences[placement.indexOf(tx, ty)];
        }
    }
    result.placement = std::move(placement);
    return result;
}

std::optional<QString> MethodLine(int slider, bool limitChecked, const QString &limitText)
{
    double limit = 100;
    if (limitChecked) {
        try {
            limit = StrictNumber(limitText);
        } catch (const JobError &) {
            return std::nullopt;
        }
    }
    const double a = roundedToDecimals(100 * std::pow(0.1, 1 / (double(slider) / 2)), 1);
    const double b = roundedToDecimals(limit / 10, 2);
    QString line = QStringLiteral("Method:  ") + localeNumberText(a) +
                   QStringLiteral("% of the times a picture with differences less than ") +
                   localeNumberText(b) + QStringLiteral("% will be selected.");
    if (limitChecked)
        line += QStringLiteral(" And no pictures with more than ") + limitText +
                QStringLiteral("% differences will be selected.");
    return line + QStringLiteral(" (except if there are no others)");
}
