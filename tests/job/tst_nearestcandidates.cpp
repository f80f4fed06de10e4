/*
 * Checks that the quick search for a cell's picture picks the same candidate, with the same
 * difference to the last bit, as a comparison with every picture. Random sub-grid sums are turned
 * into picture signatures and cells, and one PictureComparer over these signatures serves both the
 * search under test and choiceAmongAll, the reference. A second test covers the cases in which no
 * search is made, or a search hands a cell back. The mode is set by a static call and takes effect
 * when a search is made, so setMode has to come before NearestCandidates::of.
 */
#include "job/nearestcandidates.h"
#include "job/selection.h"

#include <QRandomGenerator>
#include <QTest>

#include <bit>
#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

// The metric is a column of the test table, whose values are stored by meta type.
Q_DECLARE_METATYPE(ColourMetric)

namespace {

constexpr double Infinity = std::numeric_limits<double>::infinity();
/// 257 pixels a sub-grid cell: the largest sums that 16 bits keep, means up to 255.
constexpr double MeanFactor = 1.0 / 257;
// Times MeanFactor this is 65534 / 257, about 254.996. The draws are bounded by LargestSum + 1, so
// they include 65534 itself.
constexpr quint16 LargestSum = 65534;

/// Sub-grid sums of one picture or cell, channel by channel: sums[channel][k].
using Sums = std::array<std::vector<quint16>, 3>;

/// Draws signatures of a kind: "spread" anywhere, "extremes" only 0 or the largest sum, "near"
/// about a colour of its own with little detail, "ties" one of a few signatures.
class SignatureDraws
{
public:
    // The fixed default seed makes every run draw the same signatures, so a failing row fails
    // again. Each draw depends on those before it: an extra call to random changes all later
    // pictures and cells of the row.
    SignatureDraws(const QString &kind, std::size_t subgridCells, quint32 seed = 11)
        : kind(kind), subgridCells(subgridCells), random(seed)
    {
    }

    Sums next()
    {
        // The five signatures are drawn once, on the first call, and then handed out at random.
        // With 90 pictures many candidates have equal differences, which tests which of the equals
        // is chosen. The inner draws are of the kind "spread", as "ties" would recurse without
        // end.
        if (kind == u"ties"_s) {
            while (few.size() < 5) {
                SignatureDraws spread(u"spread"_s, subgridCells, random());
                few.push_back(spread.next());
            }
            return few[random.bounded(quint32(few.size()))];
        }
        Sums sums;
        for (int channel = 0; channel < 3; ++channel) {
            // One base a channel, shared by its sub-grid cells. It is drawn for the other kinds
            // too, though only "near" uses it.
            const int base = int(random.bounded(LargestSum + 1));
            for (std::size_t k = 0; k < subgridCells; ++k) {
                int sum = int(random.bounded(LargestSum + 1));
                // For "near" the offset runs from -1000 to 1000, under 4 in units of a mean. The
                // clamp keeps the sum within 16 bits: base 500 with offset -1000 gives -500, which
                // becomes 0 instead of wrapping to 65036 in the cast.
                if (kind == u"extremes"_s)
                    sum = random.bounded(2) ? LargestSum : 0;
                else if (kind == u"near"_s)
                    sum = std::clamp(base + int(random.bounded(2001)) - 1000, 0, int(LargestSum));
                sums[channel].push_back(quint16(sum));
            }
        }
        return sums;
    }

private:
    const QString kind;
    const std::size_t subgridCells;
    QRandomGenerator random;
    std::vector<Sums> few;
};

// Uses the same product, sum * MeanFactor, as the test does for the pictures, so a cell made from
// a picture's sums starts with the very means written for that picture.
CellSignatures cellOf(const Sums &sums)
{
    CellSignatures cell;
    for (int channel = 0; channel < 3; ++channel)
        for (quint16 sum : sums[std::size_t(channel)])
            cell.channels[channel].push_back(double(sum) * MeanFactor);
    return cell;
}

/// What the selection takes from every difference.
CellChoice choiceAmongAll(const PictureComparer &comparer, const CellSignatures &cell,
                          double threshold)
{
    std::vector<double> differences(std::size_t(comparer.signatures().candidateCount()));
    comparer.compare(cell, differences);
    // A threshold of -Infinity asks for the best picture outright. A NaN threshold is not equal to
    // it and so goes to pictureUnderThreshold. Candidates count from 1, hence the - 1 for the
    // index into the differences.
    const qint32 candidate = threshold == -Infinity ? bestPicture(differences)
                                                    : pictureUnderThreshold(differences, threshold);
    return {candidate, differences[std::size_t(candidate - 1)]};
}

} // namespace

class TestNearestCandidates : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test function and each of its data rows, also after a failure, so a mode set
    // by one does not reach the next.
    void cleanup() { NearestCandidates::setMode(NearestCandidates::Mode::Fastest); }

    void choosesAsEveryDifferenceWould_data()
    {
        QTest::addColumn<int>("factor");
        QTest::addColumn<int>("pictures");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("mirrors");
        QTest::addColumn<int>("corruptEvery"); // 0: none
        QTest::addColumn<ColourMetric>("metric");

        constexpr ColourMetric Rgb = ColourMetric::Rgb, Yiq = ColourMetric::Yiq;
        QTest::newRow("one picture") << 1 << 1 << u"spread"_s << false << 0 << Rgb;
        QTest::newRow("sub-grid 1, extremes") << 1 << 60 << u"extremes"_s << false << 0 << Rgb;
        QTest::newRow("sub-grid 1, corrupt pictures")
            << 1 << 60 << u"spread"_s << false << 5 << Rgb;
        QTest::newRow("sub-grid 2, ties and mirrors") << 2 << 90 << u"ties"_s << true << 0 << Rgb;
        QTest::newRow("sub-grid 5, near colours") << 5 << 400 << u"near"_s << false << 0 << Rgb;
        QTest::newRow("sub-grid 5, corrupt pictures, mirrors")
            << 5 << 150 << u"near"_s << true << 7 << Rgb;
        QTest::newRow("sub-grid 17, extremes") << 17 << 40 << u"extremes"_s << false << 0 << Rgb;
        QTest::newRow("sub-grid 17, spread, half corrupt")
            << 17 << 30 << u"spread"_s << false << 2 << Rgb;
        QTest::newRow("YIQ, sub-grid 1, ties") << 1 << 50 << u"ties"_s << false << 0 << Yiq;
        QTest::newRow("YIQ, sub-grid 5, corrupt pictures, mirrors")
            << 5 << 150 << u"near"_s << true << 7 << Yiq;
        QTest::newRow("YIQ, sub-grid 17, extremes")
            << 17 << 40 << u"extremes"_s << false << 0 << Yiq;
    }

    void choosesAsEveryDifferenceWould()
    {
        QFETCH(int, factor);
        QFETCH(int, pictures);
        QFETCH(QString, kind);
        QFETCH(bool, mirrors);
        QFETCH(int, corruptEvery);
        QFETCH(ColourMetric, metric);
        const std::size_t subgridCells = std::size_t(factor * factor);
        SignatureDraws draws(kind, subgridCells);

        TileSignatures signatures;
        signatures.reset(qint16(factor), pictures + 1, mirrors);
        // Fills one slot from one picture's sums, which lie column by column. A mirrored slot
        // swaps the columns and keeps the rows: with factor 5, column 0 and row 2 read sum 2, or
        // sum 4 * 5 + 2 = 22 when mirrored. Empty sums mark a corrupt picture, whose means all
        // become CorruptSignature; this is tested first, as there is no element to read.
        const auto write = [&](qint32 slot, const Sums &sums, bool mirrored) {
            for (int c = 0; c < factor; ++c)
                for (int r = 0; r < factor; ++r)
                    for (int channel = 0; channel < 3; ++channel) {
                        const int from = (mirrored ? factor - 1 - c : c) * factor + r;
                        signatures.channel(channel)[signatures.index(c, r, slot)] =
                            sums[0].empty()
                                ? CorruptSignature
                                : double(sums[std::size_t(channel)][std::size_t(from)]) *
                                      MeanFactor;
                    }
        };
        std::vector<Sums> drawn;
        // Pictures take the slots from 1 on and their mirrored forms follow after all of them: of
        // 90 pictures, number 3 has its mirrored form in slot 93.
        for (qint32 j = 1; j <= pictures; ++j) {
            const bool corrupt = corruptEvery > 0 && j % corruptEvery == 0;
            drawn.push_back(corrupt ? Sums{} : draws.next());
            write(j, drawn.back(), false);
            if (mirrors)
                write(pictures + j, drawn.back(), true);
        }
        // Comes after the last write, and before the search, which is made only for compact
        // signatures.
        signatures.compact(MeanFactor);
        QVERIFY(signatures.isCompact());
        const PictureComparer comparer(signatures, metric);

        // Cells drawn alike, cells that equal a picture, and the darkest and brightest.
        std::vector<CellSignatures> cells;
        for (int i = 0; i < 12; ++i)
            cells.push_back(cellOf(draws.next()));
        // Adds at most six cells to the twelve above. Corrupt pictures are passed over, as they
        // have no sums to make a cell from.
        for (const Sums &sums : drawn)
            if (!sums[0].empty() && cells.size() < 18)
                cells.push_back(cellOf(sums));
        for (quint16 sum : {quint16(0), LargestSum})
            cells.push_back(cellOf(Sums{std::vector<quint16>(subgridCells, sum),
                                        std::vector<quint16>(subgridCells, sum),
                                        std::vector<quint16>(subgridCells, sum)}));
        // The copy is the source because the result goes into the same cell; the conversion thus
        // never reads a mean it has already replaced.
        for (CellSignatures &cell : cells)
            comparer.convert(CellSignatures(cell), cell);

        for (const NearestCandidates::Mode mode :
             {NearestCandidates::Mode::Fastest, NearestCandidates::Mode::Portable}) {
            NearestCandidates::setMode(mode);
            const std::unique_ptr<NearestCandidates> search = NearestCandidates::of(comparer);
            QVERIFY(search);
            for (std::size_t i = 0; i < cells.size(); ++i) {
                std::vector<double> differences(std::size_t(signatures.candidateCount()));
                comparer.compare(cells[i], differences);
                std::vector<double> sorted = differences;
                std::sort(sorted.begin(), sorted.end());
                // Thresholds on no side of any difference, and on, just below and just above
                // the best, the next ones, a middle one and the farthest.
                std::vector<double> thresholds = {-Infinity, 0,    4,        30,
                                                  255,       1e12, Infinity, std::nan("")};
                // With a single picture the places 1 and 2 do not exist, so std::min takes place 0
                // again. Repeated thresholds only repeat a check.
                for (const std::size_t at : {std::size_t(0), std::size_t(1), std::size_t(2),
                                             sorted.size() / 2, sorted.size() - 1}) {
                    const double difference = sorted[std::min(at, sorted.size() - 1)];
                    // The neighbouring doubles show whether a difference equal to the threshold is
                    // treated as the reference treats it; no value lies between them and the
                    // difference.
                    thresholds.insert(thresholds.end(),
                                      {difference, std::nextafter(difference, -Infinity),
                                       std::nextafter(difference, Infinity)});
                }
                for (const double threshold : thresholds) {
                    const std::optional<CellChoice> choice = search->choose(cells[i], threshold);
                    QVERIFY(choice);
                    const CellChoice expected = choiceAmongAll(comparer, cells[i], threshold);
                    // 17 significant digits tell any two doubles apart, so neighbouring thresholds
                    // read differently in a failure message.
                    const QByteArray where = u"cell %1, threshold %2, mode %3"_s.arg(i)
                                                 .arg(threshold, 0, 'g', 17)
                                                 .arg(int(mode))
                                                 .toUtf8();
                    QVERIFY2(choice->candidate == expected.candidate, where);
                    // Comparing bits is stricter than ==, which takes 0.0 and -0.0 as equal.
                    QVERIFY2(std::bit_cast<quint64>(choice->difference) ==
                                 std::bit_cast<quint64>(expected.difference),
                             where);
                }
            }
        }
    }

    void searchesOnlyWhereItIsExact()
    {
        TileSignatures signatures;
        signatures.reset(2, 4);
        for (int channel = 0; channel < 3; ++channel)
            for (double &mean : signatures.channel(channel))
                mean = 10 * MeanFactor;
        // The copy is compacted and the original is kept as it is, so that both forms can be
        // offered to NearestCandidates::of.
        TileSignatures compact = signatures;
        compact.compact(MeanFactor);
        QVERIFY(compact.isCompact());

        // Means that are not sums, CIELAB, or the search turned off: none.
        QVERIFY(!NearestCandidates::of(PictureComparer(signatures, ColourMetric::Rgb)));
        QVERIFY(!NearestCandidates::of(PictureComparer(compact, ColourMetric::Lab)));
        NearestCandidates::setMode(NearestCandidates::Mode::Off);
        QVERIFY(!NearestCandidates::of(PictureComparer(compact, ColourMetric::Rgb)));
        NearestCandidates::setMode(NearestCandidates::Mode::Fastest);
        const PictureComparer comparer(compact, ColourMetric::Rgb);
        const std::unique_ptr<NearestCandidates> search = NearestCandidates::of(comparer);
        QVERIFY(search);

        // A cell whose means lie beyond any picture's is left to the full comparison.
        for (const double odd : {std::nan(""), Infinity, -300.0, 1e6}) {
            CellSignatures cell;
            for (auto &channel : cell.channels)
                channel.assign(4, 0.0);
            // One mean of the twelve is enough: the other eleven are an ordinary 0, so only this
            // value can make the search give the cell back.
            cell.channels[1][3] = odd;
            QVERIFY(!search->choose(cell, 10));
        }
    }
};

QTEST_APPLESS_MAIN(TestNearestCandidates)
#include "tst_nearestcandidates.moc"
