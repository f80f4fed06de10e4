#include "job/layout.h"
#include "job/parameters.h"
#include "job/selection.h"
#include "job/signatures.h"
#include "platform/parallel.h"
#include "support/fakehost.h"

#include <QLocale>
#include <QTest>

#include <cmath>
#include <limits>
#include <map>

using Differences = QList<double>;

namespace {

/// A grid of tilesAcross × tilesDown cells of 10 × 10 pixels with a sub-grid of one, cells and
/// pictures each of one colour. Given differences make every cell black and picture j grey at
/// differences[j - 1], so that the RGB difference is exactly that.
struct SelectionCase
{
    SelectionCase(qint32 tilesAcross, qint32 tilesDown, const Differences &perCell)
        : cellColours(std::size_t(tilesAcross * tilesDown))
    {
        layout.TileWidth = layout.TileHeight = 10;
        layout.SubgridFactor = 1;
        layout.TilesAcross = tilesAcross;
        layout.TilesDown = tilesDown;
        layout.OutputWidth = float(tilesAcross * 10);
        layout.OutputHeight = float(tilesDown * 10);
        for (double grey : perCell)
            pictureColours.push_back({grey, grey, grey});
        settings.Randomness = 6;
        settings.DifferenceLimit = 15;
    }

    /// Decides every cell as the examination hands them over, then reports them.
    SelectionResult decide()
    {
        TileSignatures signatures;
        const qint32 count = qint32(pictureColours.size());
        signatures.reset(1, count + 1, mirrors);
        for (qint32 j = 1; j <= signatures.candidateCount(); ++j) {
            const Channels colour = pictureColours[std::size_t((j - 1) % count)];
            signatures.channel(0)[signatures.index(0, 0, j)] = colour.first;
            signatures.channel(1)[signatures.index(0, 0, j)] = colour.second;
            signatures.channel(2)[signatures.index(0, 0, j)] = colour.third;
        }
        const PictureComparer comparer(signatures, metric);
        PlacementDecider decider(settings, layout, random, comparer, rules);
        const std::size_t candidates = std::size_t(signatures.candidateCount());
        std::vector<double> differences(std::size_t(layout.TilesDown) * candidates);
        std::vector<CellSignatures> rgb(std::size_t(layout.TilesDown));
        std::vector<CellSignatures> inMetric(rgb.size());
        // A column at a time, each cell prepared before any is visited, as the examination
        // hands them over.
        for (qint32 tx = 0; tx < layout.TilesAcross; ++tx) {
            decider.expect(tx);
            const auto cell = [&](qint32 ty) {
                const std::size_t at = std::size_t(ty);
                return ExaminedCell{
                    tx, ty,
                    std::span<const double>(differences).subspan(at * candidates, candidates),
                    rgb[at], inMetric[at]};
            };
            for (qint32 ty = 0; ty < layout.TilesDown; ++ty) {
                const Channels colour = cellColours[std::size_t(tx * layout.TilesDown + ty)];
                const std::size_t at = std::size_t(ty);
                rgb[at].channels[0] = {colour.first};
                rgb[at].channels[1] = {colour.second};
                rgb[at].channels[2] = {colour.third};
                comparer.convert(rgb[at], inMetric[at]);
                comparer.compare(
                    inMetric[at],
                    std::span<double>(differences).subspan(at * candidates, candidates));
                decider.prepare(cell(ty));
            }
            for (qint32 ty = 0; ty < layout.TilesDown; ++ty)
                decider.visit(cell(ty));
        }
        SelectionResult result = reportPlacements(host, layout, decider.finish());
        result.RuleBreakingCells = decider.ruleBreakingCells();
        return result;
    }

    Layout layout;
    std::vector<Channels> pictureColours;
    std::vector<Channels> cellColours; // cell (tx, ty) at tx × tilesDown + ty
    bool mirrors = false;
    ColourMetric metric = ColourMetric::Rgb;
    JobSettings settings;
    RepetitionRules rules;
    FakeHost host;
    RandomSource random;
};

/// The columns that the tables of grids under repetition rules start with.
void addGridColumns()
{
    QTest::addColumn<int>("across");
    QTest::addColumn<int>("down");
    QTest::addColumn<int>("pictures");
    QTest::addColumn<int>("maxRepeats");  // 0: none
    QTest::addColumn<int>("minDistance"); // 0: none
    QTest::addColumn<bool>("deterministic");
}

/// A row of those columns.
struct Grid
{
    int across;
    int down;
    int pictures;
    RepetitionRules rules;
    bool deterministic;
};

Grid fetchedGrid()
{
    QFETCH(int, across);
    QFETCH(int, down);
    QFETCH(int, pictures);
    QFETCH(int, maxRepeats);
    QFETCH(int, minDistance);
    QFETCH(bool, deterministic);
    Grid grid{across, down, pictures, {}, deterministic};
    if (maxRepeats > 0)
        grid.rules.maxRepeats = maxRepeats;
    if (minDistance > 0)
        grid.rules.minDistance = minDistance;
    return grid;
}

/// Whether no picture fills more cells than the rules allow and no two cells within their
/// distance hold the same picture; cell (tx, ty) at tx × down + ty.
bool rulesHold(const std::vector<qint32> &placed, int down, const RepetitionRules &rules)
{
    std::map<qint32, std::vector<int>> cellsOf;
    for (int cell = 0; cell < int(placed.size()); ++cell)
        cellsOf[placed[std::size_t(cell)]].push_back(cell);
    for (const auto &[picture, cells] : cellsOf) {
        if (rules.maxRepeats && int(cells.size()) > *rules.maxRepeats)
            return false;
        for (std::size_t a = 0; a < cells.size() && rules.minDistance; ++a)
            for (std::size_t b = a + 1; b < cells.size(); ++b)
                if (std::max(std::abs(cells[a] / down - cells[b] / down),
                             std::abs(cells[a] % down - cells[b] % down)) <= *rules.minDistance)
                    return false;
    }
    return true;
}

/// A hash of the pictures placed, to pin a placement.
quint64 placedHash(const Placement &placement)
{
    quint64 hash = 14695981039346656037ull; // FNV-1a
    for (const qint32 picture : placement.pictures)
        hash = (hash ^ quint64(quint32(picture))) * 1099511628211ull;
    return hash;
}

/// A grid of cells and pictures of scattered colours, as a photo's.
SelectionCase scatteredCase(const Grid &grid, bool mirrors, ColourMetric metric)
{
    SelectionCase c(grid.across, grid.down, {});
    quint32 state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return double(state >> 24);
    };
    for (Channels &colour : c.cellColours)
        colour = {next(), next(), next()};
    for (int j = 0; j < grid.pictures; ++j)
        c.pictureColours.push_back({next(), next(), next()});
    c.settings.Deterministic = grid.deterministic;
    c.mirrors = mirrors;
    c.metric = metric;
    c.rules = grid.rules;
    return c;
}

} // namespace

class TstSelection : public QObject
{
    Q_OBJECT

private slots:
    void bestIsTheLowestAmongEquals()
    {
        QCOMPARE(bestPicture(Differences{7, 3, 3, 9}), 2);
        QCOMPARE(bestPicture(Differences{5}), 1);
    }

    void underThreshold_data()
    {
        QTest::addColumn<Differences>("differences");
        QTest::addColumn<double>("threshold");
        QTest::addColumn<qint32>("expected");
        QTest::newRow("largest not above") << Differences{1, 8, 4, 12} << 10.0 << 2;
        QTest::newRow("equality admits") << Differences{1, 8, 10, 12} << 10.0 << 3;
        QTest::newRow("lowest among equals") << Differences{1, 9, 9, 12} << 10.0 << 2;
        QTest::newRow("all above: the best") << Differences{30, 20, 25} << 10.0 << 2;
        QTest::newRow("zero threshold: the first perfect match")
            << Differences{3, 0, 0} << 0.0 << 2;
        QTest::newRow("largest under ahead of the best") << Differences{8, 1, 9, 4} << 8.5 << 1;
        QTest::newRow("no threshold: the best")
            << Differences{5, 2, 7} << std::numeric_limits<double>::quiet_NaN() << 2;
    }

    void underThreshold()
    {
        QFETCH(Differences, differences);
        QFETCH(double, threshold);
        QFETCH(qint32, expected);
        QCOMPARE(pictureUnderThreshold(differences, threshold), expected);
    }

    void threshold()
    {
        QCOMPARE(SelectionThreshold(100, 0.5, 6), ((100 * 0.125) / 100) * 255);
        QCOMPARE(SelectionThreshold(15, 0, 6), 0.0);
    }

    void deterministicTakesTheBestAndDrawsNothing()
    {
        SelectionCase c(3, 2, {40, 5, 5, 90});
        c.settings.Deterministic = true;
        RandomSource untouched = c.random;
        const SelectionResult result = c.decide();
        QCOMPARE(result.placement.pictures, std::vector<qint32>(6, 2));
        QCOMPARE(result.DecidedCells, 6);
        QCOMPARE(result.DifferenceSum, 30.0);
        QCOMPARE(c.random.next(), untouched.next());
        QCOMPARE(c.host.pumps, 6);
        QCOMPARE(c.host.statuses,
                 (QStringList{"Deciding where the source pictures will be put... 0%",
                              "Deciding where the source pictures will be put... 50%",
                              "Deciding where the source pictures will be put... 100%"}));
    }

    void zeroLimitGivesTheBestButStillDraws()
    {
        SelectionCase c(4, 5, {0.5, 0, 0, 3});
        c.settings.NotMore = true;
        c.settings.DifferenceLimit = 0;
        RandomSource expected = c.random;
        const SelectionResult result = c.decide();
        QCOMPARE(result.placement.pictures, std::vector<qint32>(20, 2));
        for (int draw = 0; draw < 20; ++draw)
            expected.next();
        QCOMPARE(c.random.next(), expected.next());
    }

    void singlePictureEverywhere()
    {
        SelectionCase c(2, 2, {200});
        const SelectionResult result = c.decide();
        QCOMPARE(result.placement.pictures, std::vector<qint32>(4, 1));
        QCOMPARE(result.DifferenceSum, 800.0);
    }

    void oneTileWideShowsZeroPercent()
    {
        SelectionCase c(1, 3, {1, 2});
        c.decide();
        QCOMPARE(c.host.statuses,
                 QStringList{"Deciding where the source pictures will be put... 0%"});
    }

    /// The best picture (d = 0) is kept exactly when the threshold falls below 25.5, a tenth of
    /// its largest value: P = 0.1^(2 / Randomness).
    void thresholdFollowsItsLaw_data()
    {
        QTest::addColumn<int>("randomness");
        QTest::newRow("2") << 2;
        QTest::newRow("6") << 6;
        QTest::newRow("60") << 60;
    }

    void thresholdFollowsItsLaw()
    {
        QFETCH(int, randomness);
        SelectionCase c(500, 200, {0, 25.5});
        c.settings.Randomness = qint16(randomness);
        c.random.reseed(float(randomness));
        const SelectionResult result = c.decide();
        const double cells = 500.0 * 200;
        const double kept = double(
            std::count(result.placement.pictures.begin(), result.placement.pictures.end(), 1));
        const double p = std::pow(0.1, 2.0 / randomness);
        // 5 standard deviations: exceeded by chance less than once in a million runs.
        const double tolerance = 5 * std::sqrt(cells * p * (1 - p));
        QVERIFY2(std::abs(kept - cells * p) <= tolerance,
                 qPrintable(QStringLiteral("kept %1 of %2, expected %3 ± %4")
                                .arg(kept)
                                .arg(cells)
                                .arg(cells * p)
                                .arg(tolerance)));
    }

    /// Every cell prefers the same pictures in the same order, so that the rules have to push
    /// cells away from them. Where the rules can hold they hold between every two cells; where
    /// they cannot, the cells that break them spread over the best few pictures.
    void repetitionRulesHold_data()
    {
        addGridColumns();
        QTest::addColumn<int>("breaking"); // -1: some
        QTest::newRow("repeats, enough pictures") << 6 << 4 << 8 << 3 << 0 << true << 0;
        QTest::newRow("repeats, random rule") << 6 << 4 << 8 << 3 << 0 << false << 0;
        QTest::newRow("repeats, exactly enough") << 5 << 4 << 5 << 4 << 0 << false << 0;
        QTest::newRow("distance 1 takes four pictures") << 7 << 5 << 4 << 0 << 1 << true << 0;
        QTest::newRow("distance 2, random rule") << 9 << 6 << 13 << 0 << 2 << false << 0;
        QTest::newRow("distance 2 takes nine pictures") << 9 << 9 << 9 << 0 << 2 << true << 0;
        QTest::newRow("one column") << 1 << 9 << 3 << 0 << 2 << true << 0;
        QTest::newRow("both rules") << 8 << 8 << 20 << 4 << 2 << false << 0;
        QTest::newRow("repeats that cannot be kept") << 4 << 4 << 3 << 4 << 0 << true << 4;
        QTest::newRow("repeats that cannot be kept, random rule")
            << 10 << 10 << 12 << 5 << 0 << false << 40;
        QTest::newRow("distance 2 with too few pictures") << 1 << 9 << 2 << 0 << 2 << true << -1;
    }

    void repetitionRulesHold()
    {
        const auto [across, down, pictures, rules, deterministic] = fetchedGrid();
        QFETCH(int, breaking);
        Differences differences;
        for (int j = 0; j < pictures; ++j)
            differences << 2.0 * j;
        differences << CorruptSignature; // never placed, even when nothing else is allowed
        SelectionCase c(across, down, differences);
        c.settings.Deterministic = deterministic;
        c.rules = rules;
        RandomSource expected = c.random;
        const SelectionResult result = c.decide();

        const std::vector<qint32> &placed = result.placement.pictures;
        std::vector<int> uses(differences.size() + 1, 0);
        for (qint32 picture : placed)
            ++uses[std::size_t(picture)];
        QCOMPARE(uses.back(), 0);
        if (breaking < 0) {
            QVERIFY(result.RuleBreakingCells > 0);
        } else {
            QCOMPARE(result.RuleBreakingCells, breaking);
        }
        if (breaking == 0)
            QVERIFY2(rulesHold(placed, down, c.rules), "two cells break a rule");
        if (breaking > 0 && !rules.minDistance) {
            // Each breaking cell takes the least used of its best eight.
            const int share = (breaking + std::min(8, pictures) - 1) / std::min(8, pictures);
            QVERIFY(*std::max_element(uses.begin(), uses.end()) <= *rules.maxRepeats + share);
        }
        if (!deterministic) {
            for (int draw = 0; draw < across * down; ++draw)
                expected.next();
            QCOMPARE(c.random.next(), expected.next());
        }
    }

    /// Cells and pictures of scattered colours, as a photo's: under the rules the grid is
    /// placed as a whole, so the last columns are not left with the pictures that the first
    /// ones did not want, and the same cells give the same placement.
    void rulesSpreadQualityOverTheGrid_data()
    {
        addGridColumns();
        QTest::addColumn<bool>("mirrors");
        QTest::addColumn<int>("metric");
        QTest::newRow("repeats, pictures barely enough")
            << 20 << 15 << 80 << 4 << 0 << true << false << int(ColourMetric::Rgb);
        QTest::newRow("repeats, random rule")
            << 20 << 15 << 80 << 4 << 0 << false << false << int(ColourMetric::Rgb);
        QTest::newRow("repeats, mirrors, CIELAB")
            << 30 << 20 << 120 << 5 << 0 << true << true << int(ColourMetric::Lab);
        QTest::newRow("distance 5, YIQ")
            << 40 << 25 << 60 << 0 << 5 << true << false << int(ColourMetric::Yiq);
        QTest::newRow("both rules, random rule")
            << 25 << 20 << 150 << 4 << 3 << false << false << int(ColourMetric::Rgb);
    }

    void rulesSpreadQualityOverTheGrid()
    {
        // Named, not bound: a lambda below takes them.
        const Grid grid = fetchedGrid();
        const int across = grid.across, down = grid.down;
        QFETCH(bool, mirrors);
        QFETCH(int, metric);
        SelectionCase c = scatteredCase(grid, mirrors, ColourMetric(metric));
        const SelectionResult result = c.decide();
        QCOMPARE(result.RuleBreakingCells, 0);
        std::vector<qint32> placed;
        for (std::size_t cell = 0; cell < result.placement.pictures.size(); ++cell)
            placed.push_back(result.placement.pictureAt(cell));
        QVERIFY2(rulesHold(placed, down, grid.rules), "two cells break a rule");

        const auto meanOfColumns = [&](int first, int columns) {
            double sum = 0;
            for (int cell = first * down; cell < (first + columns) * down; ++cell)
                sum += result.placement.differences[std::size_t(cell)];
            return sum / (columns * down);
        };
        const int fifth = across / 5;
        const double firstFifth = meanOfColumns(0, fifth);
        const double lastFifth = meanOfColumns(across - fifth, fifth);
        QVERIFY2(
            lastFifth <= 1.5 * firstFifth,
            qPrintable(
                QStringLiteral("first fifth %1, last fifth %2").arg(firstFifth).arg(lastFifth)));

        SelectionCase again = scatteredCase(grid, mirrors, ColourMetric(metric));
        const SelectionResult repeated = again.decide();
        QCOMPARE(repeated.placement.pictures, result.placement.pictures);
        QCOMPARE(repeated.placement.differences, result.placement.differences);
    }

    /// The placement under the rules is pinned, as the straightforward search over every
    /// candidate of every cell made it, so that its shortcuts change no cell; most cells break
    /// the rules under a distance that spans the grid.
    void placementUnderRulesIsPinned_data()
    {
        addGridColumns();
        QTest::addColumn<bool>("mirrors");
        QTest::addColumn<int>("metric");
        QTest::addColumn<int>("breaking");
        QTest::addColumn<quint64>("pinned"); // a hash of the pictures placed
        QTest::newRow("distance that spans the grid")
            << 12 << 10 << 30 << 0 << 50 << true << false << int(ColourMetric::Rgb) << 90
            << quint64(3625848869221870720ull);
        QTest::newRow("distance that spans the grid, both rules, mirrors, CIELAB")
            << 12 << 10 << 40 << 2 << 11 << false << true << int(ColourMetric::Lab) << 80
            << quint64(13234644742740923489ull);
        QTest::newRow("distance 3, random rule")
            << 25 << 20 << 150 << 0 << 3 << false << false << int(ColourMetric::Rgb) << 0
            << quint64(6284341171607878452ull);
        QTest::newRow("distance that spans the grid, more pictures than a cell keeps")
            << 16 << 12 << 120 << 0 << 30 << false << false << int(ColourMetric::Rgb) << 72
            << quint64(7222358695286029973ull);
        QTest::newRow("repeats that cannot be kept, more pictures than a cell keeps, mirrors")
            << 20 << 15 << 110 << 2 << 0 << false << true << int(ColourMetric::Yiq) << 80
            << quint64(14861318863992224000ull);
        QTest::newRow("distance 8 and repeats that cannot both be kept")
            << 32 << 20 << 200 << 3 << 8 << false << false << int(ColourMetric::Rgb) << 40
            << quint64(18207710949235824850ull);
        QTest::newRow("distance that spans the grid, many more pictures than a cell keeps")
            << 24 << 16 << 1000 << 0 << 30 << false << false << int(ColourMetric::Rgb) << 0
            << quint64(12401522676107635888ull);
        QTest::newRow("distance 4 over pictures that fill many cells each")
            << 48 << 32 << 40 << 0 << 4 << false << false << int(ColourMetric::Rgb) << 13
            << quint64(2122333623727513512ull);
    }

    void placementUnderRulesIsPinned()
    {
        const Grid grid = fetchedGrid();
        QFETCH(bool, mirrors);
        QFETCH(int, metric);
        QFETCH(int, breaking);
        QFETCH(quint64, pinned);
        // The same placement whatever the thread count.
        for (const int threads : {1, 2, 8}) {
            setWorkerThreadCount(threads);
            SelectionCase c = scatteredCase(grid, mirrors, ColourMetric(metric));
            const SelectionResult result = c.decide();
            setWorkerThreadCount(0);
            QCOMPARE(result.RuleBreakingCells, breaking);
            QVERIFY2(placedHash(result.placement) == pinned,
                     qPrintable(QStringLiteral("%1 threads").arg(threads)));
        }
    }

    /// Cells all alike want the same pictures, so that near a cell all of its cheapest are
    /// taken while most pictures are left to it: the placement is pinned as the straightforward
    /// search over every candidate made it.
    void alikeCellsArePinned_data()
    {
        QTest::addColumn<int>("pictures");
        QTest::addColumn<int>("maxRepeats"); // 0: none
        QTest::addColumn<int>("minDistance");
        QTest::addColumn<quint64>("pinned");
        QTest::newRow("distance 5 and repeats")
            << 400 << 3 << 5 << quint64(17636882499132634197ull);
        QTest::newRow("distance 12") << 1000 << 0 << 12 << quint64(7133891506780004601ull);
    }

    void alikeCellsArePinned()
    {
        QFETCH(int, pictures);
        QFETCH(int, maxRepeats);
        QFETCH(int, minDistance);
        QFETCH(quint64, pinned);
        Differences differences;
        for (int j = 0; j < pictures; ++j)
            differences << 1.0 + 0.25 * ((j * 37) % pictures);
        SelectionCase c(30, 24, differences);
        c.settings.Deterministic = true;
        if (maxRepeats > 0)
            c.rules.maxRepeats = maxRepeats;
        c.rules.minDistance = minDistance;
        const SelectionResult result = c.decide();
        QVERIFY(rulesHold(result.placement.pictures, 24, c.rules));
        QCOMPARE(result.RuleBreakingCells, 0);
        QCOMPARE(placedHash(result.placement), pinned);
    }

    void pictureIndexChangesNoPlacement_data()
    {
        addGridColumns();
        QTest::newRow("distance 2") << 40 << 30 << 60 << 0 << 2 << true;
        QTest::newRow("distance 2, random rule") << 40 << 30 << 60 << 0 << 2 << false;
        QTest::newRow("distance 3 and repeats that cannot be kept")
            << 40 << 30 << 60 << 12 << 3 << true;
    }

    /// Pictures that do not decode are never placed, but a great many of them leave out the
    /// index of each picture's cells by blocks: the twins are then looked for among the cells
    /// around, and the pictures left to a cell are compared with it alone or all at once,
    /// with the same placement.
    void pictureIndexChangesNoPlacement()
    {
        const Grid grid = fetchedGrid();
        SelectionCase indexed = scatteredCase(grid, false, ColourMetric::Rgb);
        SelectionCase unindexed = scatteredCase(grid, false, ColourMetric::Rgb);
        unindexed.pictureColours.resize(unindexed.pictureColours.size() + 8000,
                                        {CorruptSignature, CorruptSignature, CorruptSignature});
        const SelectionResult expected = indexed.decide();
        const SelectionResult result = unindexed.decide();
        QCOMPARE(result.RuleBreakingCells, expected.RuleBreakingCells);
        QCOMPARE(result.placement.pictures, expected.placement.pictures);
        QCOMPARE(result.placement.differences, expected.placement.differences);
    }

    void rgbKeptAsSumsScoresAsTheMeans_data()
    {
        QTest::addColumn<int>("metric");
        QTest::newRow("rgb") << int(ColourMetric::Rgb);
        QTest::newRow("cielab") << int(ColourMetric::Lab);
    }

    /// Under the rules, the cells' RGB signatures are kept as the sums they are the means of
    /// where these fit in 16 bits: the same cells and scores as with the means kept whole.
    void rgbKeptAsSumsScoresAsTheMeans()
    {
        QFETCH(int, metric);
        constexpr double MeanFactor = 0.01; // a 10 × 10 sub-grid cell: sums up to 25,500
        const Grid grid{16, 12, 40, RepetitionRules{3, 2}, false};
        SelectionCase whole = scatteredCase(grid, true, ColourMetric(metric));
        SelectionCase asSums = scatteredCase(grid, true, ColourMetric(metric));
        asSums.layout.MeanFactor = MeanFactor; // the means kept whole know of no sums
        for (SelectionCase *c : {&whole, &asSums})
            for (Channels &colour : c->cellColours)
                for (double *mean : {&colour.first, &colour.second, &colour.third})
                    *mean = double(qint64(*mean) * 100 + 37) * MeanFactor;
        const SelectionResult expected = whole.decide();
        const SelectionResult result = asSums.decide();
        QCOMPARE(result.placement.pictures, expected.placement.pictures);
        QCOMPARE(result.placement.differences, expected.placement.differences);
    }

    void rulesThatNeverBindChangeNothing_data()
    {
        QTest::addColumn<bool>("deterministic");
        QTest::addColumn<int>("pictures");
        QTest::addColumn<double>("firstGrey");
        QTest::addColumn<double>("greyStep"); // from one picture to the next
        QTest::newRow("best picture") << true << 12 << 0.0 << 2.0;
        QTest::newRow("random rule") << false << 12 << 0.0 << 2.0;
        // The best pictures come last, numbered beyond 16 bits.
        QTest::newRow("best picture, many pictures") << true << 70000 << 210.0 << -0.003;
        QTest::newRow("random rule, many pictures") << false << 70000 << 210.0 << -0.003;
    }

    /// A limit on repeats that no picture can reach decides every cell, and draws from random,
    /// as no limit does.
    void rulesThatNeverBindChangeNothing()
    {
        QFETCH(bool, deterministic);
        QFETCH(int, pictures);
        QFETCH(double, firstGrey);
        QFETCH(double, greyStep);
        Differences differences;
        for (int j = 0; j < pictures; ++j)
            differences << firstGrey + greyStep * j;
        SelectionCase free(6, 4, differences), ruled(6, 4, differences);
        free.settings.Deterministic = ruled.settings.Deterministic = deterministic;
        ruled.rules.maxRepeats = 6 * 4;
        const SelectionResult expected = free.decide();
        const SelectionResult result = ruled.decide();
        QCOMPARE(result.placement.pictures, expected.placement.pictures);
        QCOMPARE(result.placement.differences, expected.placement.differences);
        QCOMPARE(result.RuleBreakingCells, 0);
        QCOMPARE(ruled.random.next(), free.random.next());
    }

    void methodLine_data()
    {
        QTest::addColumn<int>("slider");
        QTest::addColumn<bool>("limitChecked");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QString>("expected");
        const QString tail = QStringLiteral(" (except if there are no others)");
        QTest::newRow("defaults")
            << 6 << true << "15"
            << "Method:  46.4% of the times a picture with differences less than 1.5% will be "
               "selected. And no pictures with more than 15% differences will be selected. "
               "(except if there are no others)";
        QTest::newRow("limit unchecked")
            << 6 << false << "15"
            << "Method:  46.4% of the times a picture with differences less than 10% will be "
               "selected. (except if there are no others)";
        QTest::newRow("limit as typed")
            << 2 << true << "07"
            << "Method:  10% of the times a picture with differences less than 0.7% will be "
               "selected. And no pictures with more than 07% differences will be selected." +
                   tail;
        const std::pair<int, const char *> table[] = {{3, "21.5"},  {4, "31.6"},  {5, "39.8"},
                                                      {10, "63.1"}, {20, "79.4"}, {30, "85.8"},
                                                      {40, "89.1"}, {60, "92.6"}};
        for (const auto &[slider, a] : table)
            QTest::addRow("slider %d", slider)
                << slider << false << ""
                << QStringLiteral("Method:  %1% of the times a picture with differences less "
                                  "than 10% will be selected.")
                           .arg(QLatin1String(a)) +
                       tail;
    }

    void methodLine()
    {
        QFETCH(int, slider);
        QFETCH(bool, limitChecked);
        QFETCH(QString, limit);
        QFETCH(QString, expected);
        const QLocale saved;
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QCOMPARE(MethodLine(slider, limitChecked, limit), std::optional<QString>(expected));
        QLocale::setDefault(saved);
    }

    void methodLineWithoutANumberIsNothing()
    {
        QCOMPARE(MethodLine(6, true, QString()), std::nullopt);
        QVERIFY(MethodLine(6, false, QString()).has_value());
    }

    void methodLineUsesTheLocale()
    {
        const QLocale saved;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QVERIFY(MethodLine(6, true, QStringLiteral("15"))
                    ->startsWith(QStringLiteral("Method:  46,4% ")));
        QLocale::setDefault(saved);
    }
};

QTEST_GUILESS_MAIN(TstSelection)
#include "tst_selection.moc"
