#include "job/layout.h"
#include "job/parameters.h"
#include "job/selection.h"
#include "job/signatures.h"
#include "support/fakehost.h"

#include <QLocale>
#include <QTest>

#include <cmath>

using Differences = QList<double>;

namespace {

/// A grid of tilesAcross × tilesDown cells of 10 × 10 pixels, every cell with the same
/// differences.
struct SelectionCase
{
    SelectionCase(qint32 tilesAcross, qint32 tilesDown, const Differences &perCell)
    {
        layout.TileWidth = layout.TileHeight = 10;
        layout.TilesAcross = tilesAcross;
        layout.TilesDown = tilesDown;
        layout.OutputWidth = float(tilesAcross * 10);
        layout.OutputHeight = float(tilesDown * 10);
        differences = perCell;
        settings.Randomness = 6;
        settings.DifferenceLimit = 15;
    }

    /// Decides every cell as the examination hands them over, then reports them.
    SelectionResult decide()
    {
        PlacementDecider decider(settings, layout, random, rules);
        for (qint64 cell = 0; cell < layout.cellCount(); ++cell)
            decider.decide(differences);
        SelectionResult result = reportPlacements(host, layout, std::move(decider.placement()));
        result.RuleBreakingCells = decider.ruleBreakingCells();
        return result;
    }

    Layout layout;
    Differences differences;
    JobSettings settings;
    RepetitionRules rules;
    FakeHost host;
    RandomSource random;
};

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
    }

    void underThreshold()
    {
        QFETCH(Differences, differences);
        QFETCH(double, threshold);
        QFETCH(qint32, expected);
        QCOMPARE(pictureUnderThreshold(differences, bestPicture(differences), threshold), expected);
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
    /// cells away from them. Replaying the cells in decision order, a cell breaks a rule only
    /// when the rules left it nothing, and it then holds its best picture.
    void repetitionRulesHold_data()
    {
        QTest::addColumn<int>("across");
        QTest::addColumn<int>("down");
        QTest::addColumn<int>("pictures");
        QTest::addColumn<int>("maxRepeats");  // 0: none
        QTest::addColumn<int>("minDistance"); // 0: none
        QTest::addColumn<bool>("deterministic");
        QTest::addColumn<int>("breaking");
        QTest::newRow("repeats, enough pictures") << 6 << 4 << 8 << 3 << 0 << true << 0;
        QTest::newRow("repeats, random rule") << 6 << 4 << 8 << 3 << 0 << false << 0;
        QTest::newRow("repeats that cannot be kept") << 4 << 4 << 3 << 4 << 0 << true << 4;
        QTest::newRow("distance 1 takes four pictures") << 7 << 5 << 4 << 0 << 1 << true << 0;
        // Within distance 2 a cell has at most 2 x 5 + 2 cells decided before it.
        QTest::newRow("distance 2, random rule") << 9 << 6 << 13 << 0 << 2 << false << 0;
        // Cells 2, 3, 5, 6 and 8 find both pictures within two cells above them.
        QTest::newRow("distance 2 with too few pictures") << 1 << 9 << 2 << 0 << 2 << true << 5;
        QTest::newRow("one column") << 1 << 9 << 3 << 0 << 2 << true << 0;
        QTest::newRow("both rules") << 8 << 8 << 20 << 4 << 2 << false << 0;
    }

    void repetitionRulesHold()
    {
        QFETCH(int, across);
        QFETCH(int, down);
        QFETCH(int, pictures);
        QFETCH(int, maxRepeats);
        QFETCH(int, minDistance);
        QFETCH(bool, deterministic);
        QFETCH(int, breaking);
        Differences differences;
        for (int j = 0; j < pictures; ++j)
            differences << 2.0 * j;
        differences << CorruptSignature; // never placed, even when nothing else is allowed
        SelectionCase c(across, down, differences);
        c.settings.Deterministic = deterministic;
        if (maxRepeats > 0)
            c.rules.maxRepeats = maxRepeats;
        if (minDistance > 0)
            c.rules.minDistance = minDistance;
        RandomSource expected = c.random;
        const SelectionResult result = c.decide();

        std::vector<int> uses(differences.size() + 1, 0);
        int broken = 0;
        for (int cell = 0; cell < across * down; ++cell) {
            const qint32 picture = result.placement.pictures[std::size_t(cell)];
            bool breaks = maxRepeats > 0 && uses[std::size_t(picture)] >= maxRepeats;
            for (int earlier = 0; earlier < cell && minDistance > 0; ++earlier) {
                const int distance = std::max(std::abs(earlier / down - cell / down),
                                              std::abs(earlier % down - cell % down));
                breaks |= distance <= minDistance &&
                          result.placement.pictures[std::size_t(earlier)] == picture;
            }
            if (breaks) {
                ++broken;
                QCOMPARE(picture, 1);
            }
            ++uses[std::size_t(picture)];
        }
        QCOMPARE(broken, breaking);
        QCOMPARE(result.RuleBreakingCells, breaking);
        QCOMPARE(uses.back(), 0);
        if (!deterministic) {
            for (int draw = 0; draw < across * down; ++draw)
                expected.next();
            QCOMPARE(c.random.next(), expected.next());
        }
    }

    void rulesThatNeverBindChangeNothing_data()
    {
        QTest::addColumn<bool>("deterministic");
        QTest::newRow("best picture") << true;
        QTest::newRow("random rule") << false;
    }

    /// A limit on repeats that no picture can reach decides every cell, and draws from random,
    /// as no limit does.
    void rulesThatNeverBindChangeNothing()
    {
        QFETCH(bool, deterministic);
        Differences differences;
        for (int j = 0; j < 12; ++j)
            differences << 2.0 * j;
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
