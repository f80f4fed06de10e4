/*
 * Chooses a picture for each cell of the grid, either the nearest or one under a random threshold,
 * and then totals the differences. For each column PlacementDecider needs expect() first, then
 * prepare() for its cells in any order, then visit() in grid order; finish() hands over the
 * placement that reportPlacements walks. Candidates are numbered from 1 while the spans of
 * differences start at 0, hence the shifts by one.
 */
#include "selection.h"

#include "jobhost.h"
#include "layout.h"
#include "numbers.h"
#include "parameters.h"
#include "platform/joberror.h"
#include "progress.h"
#include "ruledplacement.h"

#include <algorithm>
#include <cmath>
#include <limits>

qint32 bestPicture(std::span<const double> differences)
{
    // The smallest so far stays in a register rather than being loaded again for every
    // candidate, which made each comparison wait for the one before.
    std::size_t best = 0;
    // Reads the first entry unconditionally, so the span must not be empty.
    double smallest = differences[0];
    for (std::size_t j = 1; j < differences.size(); ++j) {
        // The strict comparison leaves a tie with the lower number.
        if (differences[j] < smallest) {
            best = j;
            smallest = differences[j];
        }
    }
    return qint32(best) + 1;
}

double SelectionThreshold(double limitPercent, double r, qint16 randomness)
{
    // With a limit of 100, r = 0.25 and randomness 1, the power is 0.5 and the threshold 127.5.
    // Randomness 0 makes the power 1, so the draw has no effect.
    return ((limitPercent * std::pow(r, double(randomness) / 2)) / 100) * 255;
}

qint32 pictureUnderThreshold(std::span<const double> differences, double threshold)
{
    // The best is found in the same pass, for the case where none lies under the threshold:
    // a pass of its own read every difference twice.
    std::size_t best = 0;
    double smallest = differences[0];
    std::size_t under = differences.size(); // none yet
    double largestUnder = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < differences.size(); ++j) {
        const double difference = differences[j];
        if (difference < smallest) {
            best = j;
            smallest = difference;
        }
        // For differences 30, 10, 20 and a threshold of 25, this ends on 20, picture 3; with a
        // threshold of 5 it never holds and the best, picture 2, is returned.
        if (difference <= threshold && difference > largestUnder) {
            under = j;
            largestUnder = difference;
        }
    }
    return qint32(under < differences.size() ? under : best) + 1;
}

PlacementDecider::PlacementDecider(const JobSettings &settings, const Layout &layout,
                                   RandomSource &random, const PictureComparer &comparer,
                                   const RepetitionRules &rules)
    : m_deterministic(settings.Deterministic),
      m_limit(settings.NotMore ? settings.DifferenceLimit : 100), m_randomness(settings.Randomness),
      m_random(random), m_drawsAhead(random), m_comparer(comparer)
{
    m_placement.tilesDown = layout.TilesDown;
    if (comparer.signatures().withMirrors())
        m_placement.pictureCount = comparer.signatures().pictureCount();
    if (rules.any())
        m_ruled = std::make_unique<RuledPlacement>(layout, comparer, rules);
    else
        m_nearest = NearestCandidates::of(comparer);
    // Sized once here, because worker threads later write to their own elements at the same time
    // and a reallocation would pull the memory from under them.
    m_placement.pictures.resize(std::size_t(layout.cellCount()));
    m_placement.differences.resize(std::size_t(layout.cellCount()));
    if (!m_deterministic)
        m_draws.resize(std::size_t(layout.cellCount()));
}

// Defined here, where RuledPlacement is a complete type, as its unique_ptr needs in order to
// delete it.
PlacementDecider::~PlacementDecider() = default;

void PlacementDecider::expect(qint32 tx)
{
    if (m_deterministic)
        return;
    // One draw per cell, top to bottom, in the order visit() draws from random, so both sequences
    // agree whichever thread prepares a cell first.
    for (qint32 ty = 0; ty < m_placement.tilesDown; ++ty)
        m_draws[m_placement.indexOf(tx, ty)] = m_drawsAhead.next();
}

CellChoice PlacementDecider::choiceAmong(std::span<const double> differences,
                                         double threshold) const
{
    const qint32 candidate =
        m_deterministic ? bestPicture(differences) : pictureUnderThreshold(differences, threshold);
    return {candidate, differences[std::size_t(candidate - 1)]};
}

void PlacementDecider::prepare(const ExaminedCell &cell)
{
    const std::size_t at = m_placement.indexOf(cell.tx, cell.ty);
    // No difference lies at or below minus infinity, so a threshold rule given it falls back to
    // the best candidate.
    const double threshold = m_deterministic
                                 ? -std::numeric_limits<double>::infinity()
                                 : SelectionThreshold(m_limit, m_draws[at], m_randomness);
    std::optional<CellChoice> choice;
    if (m_nearest)
        choice = m_nearest->choose(cell.inMetric, threshold);
    // The examination hands over no differences when m_nearest exists, so a cell it declines is
    // compared with all candidates here.
    if (!choice && cell.differences.empty()) {
        // A cell whose means the search does not take.
        std::vector<double> differences(std::size_t(m_comparer.signatures().candidateCount()));
        m_comparer.compare(cell.inMetric, differences);
        choice = choiceAmong(differences, threshold);
    } else if (!choice) {
        choice = choiceAmong(cell.differences, threshold);
    }
    // With rules the choice only sets the cell's aim; m_placement is filled in finish().
    if (m_ruled) {
        m_ruled->keep(cell, choice->difference);
        return;
    }
    m_placement.pictures[at] = choice->candidate;
    // The choice was made in the metric's space, but the stored difference is in RGB, so it is
    // worked out again for other metrics.
    m_placement.differences[at] = m_comparer.metric() == ColourMetric::Rgb
                                      ? choice->difference
                                      : m_comparer.rgbDifference(cell.rgb, choice->candidate);
}

void PlacementDecider::visit(const ExaminedCell & /*cell*/)
{
    if (!m_deterministic)
        m_random.next(); // the draw that prepare() took ahead
}

Placement PlacementDecider::finish()
{
    // Placing needs every cell kept, so this must follow the last prepare(). The placement is then
    // moved out, so finish() serves only once.
    if (m_ruled) {
        m_ruleBreakingCells = m_ruled->place(m_placement);
        m_ruled.reset();
    }
    return std::move(m_placement);
}

SelectionResult reportPlacements(JobHost &host, const Layout &layout, Placement placement)
{
    SelectionResult result;
    // An output 950 wide with tiles of 100 gives 8.5, so column 9 would reach 1.06 and is capped
    // at 1. A single column gives 0 or less, and the fraction stays 0 rather than dividing by it.
    const double columnsAfterFirst =
        (double(layout.OutputWidth) - layout.TileWidth) / layout.TileWidth;
    for (qint32 tx = 0; tx < layout.TilesAcross; ++tx) {
        // A partial last column (edges filled) counts as the last whole one.
        const double fraction = columnsAfterFirst <= 0 ? 0 : std::min(1.0, tx / columnsAfterFirst);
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
    // The share of evenly spread draws r for which r^(slider / 2) is at most 0.1, which puts the
    // threshold at a tenth of the limit or lower, hence limit / 10 below. Slider 2 gives 10%,
    // slider 4 gives 31.6%; slider 0 makes the exponent infinite and the share 0.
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
