/*
 * Checks the colour metrics in two ways: inMetricSpace() against CIELAB figures and an independent
 * calculation, and PictureComparer against itself. The comparer tests all run the same path: RGB
 * means go into TileSignatures, a PictureComparer is built on them for one metric, convert() takes
 * a cell's RGB means into that metric, and compare() or difference() measures the converted cell
 * against the pictures. Results reached by different routes (cells together, a cell alone, one
 * pair, compacted sums) must be equal to the bit, so those checks use == instead of a tolerance.
 */
#include "job/colourmetric.h"
#include "job/layout.h"
#include "job/signatures.h"

#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <vector>

// Lets QTest carry the enum in a data column, which travels as a QVariant. It has to stand outside
// any namespace and ahead of the first addColumn or QFETCH of this type.
Q_DECLARE_METATYPE(ColourMetric)

namespace {

/// CIELAB by the library's powers and roots, to check the program's own against.
Channels referenceLab(Channels rgb)
{
    // Undoes the sRGB curve, whose lowest part is a straight line. A channel of 8 gives 8 / 255 =
    // 0.0314, below 0.04045, so it becomes 0.0314 / 12.92 = 0.00243 without a power.
    const auto linear = [](double c) {
        const double v = c / 255;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const double r = linear(rgb.first), g = linear(rgb.second), b = linear(rgb.third);
    // The divisors are the white point's x and z, so white comes out as 1 in both: 0.4124564 +
    // 0.3575761 + 0.1804375 = 0.95047. The middle row needs no divisor, but its factors sum to
    // 1.0000001.
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
    // Cube root above (6/29)³, about 0.00886, and a straight line below it. The two meet there:
    // the root is 6/29, and the line gives 2/29 + 4/29.
    const auto f = [](double t) {
        return t > std::pow(6.0 / 29, 3) ? std::cbrt(t)
                                         : t / (3 * std::pow(6.0 / 29, 2)) + 4.0 / 29;
    };
    // The factor 2.55 stretches lightness from 0..100 to 0..255, the range of an RGB channel. The
    // other two axes take the same factor, so distances keep their proportions.
    return {(116 * f(y) - 16) * 2.55, 500 * (f(x) - f(y)) * 2.55, 200 * (f(y) - f(z)) * 2.55};
}

/// Two one-colour signatures' difference in a metric, through the comparer.
double differenceOf(ColourMetric metric, Channels cellColour, Channels pictureColour)
{
    // A sub-grid of one entry and room for two pictures. Pictures count from 1, so entry 0 goes
    // unused and the colour is written at index 1.
    TileSignatures signatures;
    signatures.reset(1, 2);
    signatures.channel(0)[1] = pictureColour.first;
    signatures.channel(1)[1] = pictureColour.second;
    signatures.channel(2)[1] = pictureColour.third;
    const PictureComparer comparer(signatures, metric);
    CellSignatures rgb, inMetric;
    rgb.channels[0] = {cellColour.first};
    rgb.channels[1] = {cellColour.second};
    rgb.channels[2] = {cellColour.third};
    // The cell has to be converted before it is compared: compare() and difference() take cells
    // already in the comparer's metric.
    comparer.convert(rgb, inMetric);
    double difference = 0;
    // The span holds one result because there is one candidate; picture 1 lands at index 0. A
    // mismatch below stops the program with qFatal(), as QVERIFY returns without a value and so
    // cannot be used in a function that returns a double.
    comparer.compare(inMetric, std::span<double>(&difference, 1));
    // One pair's difference is the sweep's to the bit.
    if (comparer.difference(inMetric, 1) != difference)
        qFatal("one pair's difference differs from the sweep's");
    return difference;
}

} // namespace

// QTest runs each private slot as a test, and a slot that has a partner ending in _data once for
// every row the partner adds. Column names there must match the QFETCH names exactly, types
// included.
class TstColourMetric : public QObject
{
    Q_OBJECT

private slots:
    /// Published CIELAB values of the sRGB primaries and white (D65), scaled by 2.55.
    void labOfKnownColours_data()
    {
        // Red, green and blue are channel values from 0 to 255; l, a and b are in plain CIELAB
        // units and get their factor of 2.55 only in the test.
        QTest::addColumn<double>("red");
        QTest::addColumn<double>("green");
        QTest::addColumn<double>("blue");
        QTest::addColumn<double>("l");
        QTest::addColumn<double>("a");
        QTest::addColumn<double>("b");
        QTest::newRow("white") << 255.0 << 255.0 << 255.0 << 100.0 << 0.0 << 0.0;
        QTest::newRow("black") << 0.0 << 0.0 << 0.0 << 0.0 << 0.0 << 0.0;
        QTest::newRow("red") << 255.0 << 0.0 << 0.0 << 53.2408 << 80.0925 << 67.2032;
        QTest::newRow("green") << 0.0 << 255.0 << 0.0 << 87.7347 << -86.1827 << 83.1793;
        QTest::newRow("blue") << 0.0 << 0.0 << 255.0 << 32.2970 << 79.1875 << -107.8602;
        // Dark enough to miss both the power and the cube root: the linear value 0.00243 is under
        // the 0.00886 where the root begins.
        QTest::newRow("dark grey, on the linear part") << 8.0 << 8.0 << 8.0 << 2.1915 << 0.0 << 0.0;
    }

    void labOfKnownColours()
    {
        QFETCH(double, red);
        QFETCH(double, green);
        QFETCH(double, blue);
        QFETCH(double, l);
        QFETCH(double, a);
        QFETCH(double, b);
        const Channels lab = inMetricSpace(ColourMetric::Lab, {red, green, blue});
        // The tolerance applies to the scaled values, so it allows about 0.004 in CIELAB units.
        // The message divides by 2.55 again, to be read against the table.
        QVERIFY2(std::abs(lab.first - l * 2.55) < 0.01 && std::abs(lab.second - a * 2.55) < 0.01 &&
                     std::abs(lab.third - b * 2.55) < 0.01,
                 qPrintable(QStringLiteral("%1 %2 %3")
                                .arg(lab.first / 2.55)
                                .arg(lab.second / 2.55)
                                .arg(lab.third / 2.55)));
    }

    /// The roots worked out step by step agree with the library's over the whole range,
    /// fractional means included.
    void labAgreesWithTheLibrarysPowers()
    {
        double largest = 0;
        // The odd steps give mostly fractional channels, as means are, in 69 × 49 × 22 = 74382
        // colours. They stop short of 255 (red ends at 251.6), so the full ends of the range are
        // left to the table of known colours.
        for (double red = 0; red <= 255; red += 3.7)
            for (double green = 0; green <= 255; green += 5.3)
                for (double blue = 0; blue <= 255; blue += 11.9) {
                    const Channels own = inMetricSpace(ColourMetric::Lab, {red, green, blue});
                    const Channels library = referenceLab({red, green, blue});
                    // Keeps the worst error of any channel so far, so that one check after the
                    // loops covers every colour and reports how far off the worst was.
                    largest = std::max({largest, std::abs(own.first - library.first),
                                        std::abs(own.second - library.second),
                                        std::abs(own.third - library.third)});
                }
        QVERIFY2(largest < 1e-9, qPrintable(QString::number(largest)));
    }

    void blackAndWhiteLie255Apart_data()
    {
        QTest::addColumn<ColourMetric>("metric");
        QTest::newRow("rgb") << ColourMetric::Rgb;
        QTest::newRow("yiq") << ColourMetric::Yiq;
        QTest::newRow("lab") << ColourMetric::Lab;
    }

    void blackAndWhiteLie255Apart()
    {
        QFETCH(ColourMetric, metric);
        // The published matrix puts white a hair off the white point.
        QVERIFY(std::abs(differenceOf(metric, {0, 0, 0}, {255, 255, 255}) - 255) < 0.01);
        // QCOMPARE's tolerance for doubles is relative and so shrinks to nothing against 0.0. The
        // cell's and the picture's conversions must therefore agree exactly for equal colours.
        QCOMPARE(differenceOf(metric, {94, 79, 45}, {94, 79, 45}), 0.0);
    }

    /// Olive grass against a mauve tile and a grey-brown one that RGB finds about as far: the
    /// eye's metrics put the mauve one much further.
    void hueWeighsAsTheEyeSeesIt()
    {
        // From olive, mauve differs by -5, -17 and +21, so its channels move in opposite
        // directions and the hue shifts. Grey-brown differs by +16, +17 and +31, mostly a change
        // in brightness.
        const Channels olive{94, 79, 45}, mauve{89, 62, 66}, greyBrown{110, 96, 76};
        const double rgbRatio = differenceOf(ColourMetric::Rgb, olive, mauve) /
                                differenceOf(ColourMetric::Rgb, olive, greyBrown);
        // Each metric is judged by the ratio of its own two differences, which cancels its scale.
        // It passes if that ratio exceeds RGB's by more than a fifth.
        for (ColourMetric metric : {ColourMetric::Yiq, ColourMetric::Lab}) {
            const double ratio =
                differenceOf(metric, olive, mauve) / differenceOf(metric, olive, greyBrown);
            QVERIFY2(ratio > 1.2 * rgbRatio,
                     qPrintable(QStringLiteral("%1 against %2").arg(ratio).arg(rgbRatio)));
        }
    }

    void cellsComparedTogetherAsAlone_data()
    {
        QTest::addColumn<ColourMetric>("metric");
        QTest::addColumn<int>("cells");
        QTest::addColumn<int>("factor");
        // One cell makes no group of four, seven make one group with three over, and nine make two
        // groups with one over. The factor is the sub-grid's side: 3 gives 9 means per channel, 17
        // gives 289.
        QTest::newRow("rgb, one cell") << ColourMetric::Rgb << 1 << 3;
        QTest::newRow("rgb, seven cells") << ColourMetric::Rgb << 7 << 3;
        QTest::newRow("rgb, nine cells") << ColourMetric::Rgb << 9 << 3;
        QTest::newRow("rgb, nine cells of a large sub-grid") << ColourMetric::Rgb << 9 << 17;
        QTest::newRow("yiq, nine cells") << ColourMetric::Yiq << 9 << 3;
        QTest::newRow("lab, nine cells") << ColourMetric::Lab << 9 << 3;
    }

    /// Cells compared together get, to the bit, the differences each gets alone and each pair
    /// gets by itself (with plain division), over candidates that take more than one stretch
    /// and end in a part of one, and in a part of four; cells in groups of four and the rest;
    /// means of every fraction, so that each rounding is tried.
    void cellsComparedTogetherAsAlone()
    {
        QFETCH(ColourMetric, metric);
        QFETCH(int, cells);
        QFETCH(int, factor);
        const qint16 Factor = qint16(factor);
        // 601 is 4 × 150 + 1, so one candidate is left over after the fours.
        constexpr qint32 Candidates = 601;
        // A fixed seed repeats the same means on each run, so a failure can be reproduced.
        QRandomGenerator random(5);
        const auto mean = [&random] { return random.bounded(255.0); };
        TileSignatures signatures;
        signatures.reset(Factor, Candidates + 1);
        // Picture 0 is skipped. The counter k splits into two sub-grid coordinates: with a factor
        // of 3, k = 5 becomes (1, 2). The cells below append their means in the same order of k.
        for (int channel = 0; channel < 3; ++channel)
            for (qint32 j = 1; j <= Candidates; ++j)
                for (int k = 0; k < Factor * Factor; ++k)
                    signatures.channel(channel)[signatures.index(k / Factor, k % Factor, j)] =
                        mean();
        const PictureComparer comparer(signatures, metric);
        std::vector<CellSignatures> inMetric(static_cast<std::size_t>(cells));
        for (CellSignatures &cell : inMetric) {
            CellSignatures rgb;
            for (std::vector<double> &channel : rgb.channels)
                for (int k = 0; k < Factor * Factor; ++k)
                    channel.push_back(mean());
            comparer.convert(rgb, cell);
        }
        std::vector<double> together(std::size_t(cells * Candidates));
        comparer.compare(inMetric, together);
        std::vector<double> alone(Candidates);
        for (std::size_t i = 0; i < inMetric.size(); ++i) {
            comparer.compare(inMetric[i], alone);
            for (qint32 j = 1; j <= Candidates; ++j) {
                // Results lie cell after cell, each with one entry per candidate from picture 1
                // on. For cell 2 and picture 1 that is 2 × 601 + 0 = 1202.
                const double difference = together[i * Candidates + std::size_t(j - 1)];
                // Plain == on purpose: QCOMPARE would accept doubles that differ in their last
                // bits.
                QVERIFY(alone[std::size_t(j - 1)] == difference);
                QVERIFY(comparer.difference(inMetric[i], j) == difference);
            }
        }
    }

    void compactSignaturesCompareAsTheirMeans_data()
    {
        QTest::addColumn<ColourMetric>("metric");
        QTest::addColumn<int>("largestSum");
        QTest::addColumn<double>("strayMean");
        QTest::addColumn<bool>("compacts");
        // 8 × 8 pixels to a sub-grid cell sum to 16320 at most; the stray mean replaces one.
        QTest::newRow("rgb") << ColourMetric::Rgb << 16320 << -1.0 << true;
        QTest::newRow("yiq") << ColourMetric::Yiq << 16320 << -1.0 << true;
        QTest::newRow("lab") << ColourMetric::Lab << 16320 << -1.0 << true;
        QTest::newRow("rgb, the largest sum that fits")
            << ColourMetric::Rgb << 65534 << -1.0 << true;
        QTest::newRow("rgb, sums beyond 16 bits stay means")
            << ColourMetric::Rgb << 65535 << -1.0 << false;
        QTest::newRow("yiq, a mean no sum makes stays a mean")
            << ColourMetric::Yiq << 16320 << 100.3 << false;
    }

    /// Signatures kept as sums compare to the bit as the means they were made from, corrupt
    /// pictures and candidates over more than one stretch included; where a mean is no such
    /// sum the means are kept.
    void compactSignaturesCompareAsTheirMeans()
    {
        QFETCH(ColourMetric, metric);
        QFETCH(int, largestSum);
        QFETCH(double, strayMean);
        QFETCH(bool, compacts);
        constexpr qint16 Factor = 3;
        constexpr qint32 Candidates = 600;
        constexpr qint32 Corrupt = 7;
        // Turns a sum of pixels into their mean. A 24 × 24 tile cut 3 × 3 has 64 pixels to an
        // entry, so a sum of 16320 becomes 255.
        const double factor = meanFactor(Factor, 24, 24);
        QRandomGenerator random(9);
        TileSignatures means;
        means.reset(Factor, Candidates + 1, true);
        for (int channel = 0; channel < 3; ++channel) {
            std::vector<double> &entries = means.channel(channel);
            for (double &entry : entries)
                entry = double(random.bounded(largestSum + 1)) * factor;
            // Random draws might never reach the largest sum, so it is planted in picture 1.
            // Without it, the 65535 row would depend on luck.
            entries[means.index(0, 0, 1)] = double(largestSum) * factor;
            // Marks picture 7 corrupt in all nine entries of the channel. The rows that must
            // compact contain it too, so the marker must not prevent compacting.
            for (int k = 0; k < Factor * Factor; ++k)
                entries[means.index(k / Factor, k % Factor, Corrupt)] = CorruptSignature;
        }
        // 100.3 × 64 = 6419.2 is not a whole sum, so this single entry must keep the whole set as
        // means.
        if (strayMean >= 0)
            means.channel(2)[means.index(1, 2, 3)] = strayMean;
        // Compacting changes the signatures in place, so it is done on a copy and the means stay
        // as the reference.
        TileSignatures compact = means;
        compact.compact(factor);
        QCOMPARE(compact.isCompact(), compacts);

        const PictureComparer fromMeans(means, metric);
        const PictureComparer fromCompact(compact, metric);
        // Five cells make one group of four and one over.
        std::vector<CellSignatures> cells(5);
        for (CellSignatures &cell : cells) {
            CellSignatures rgb;
            for (std::vector<double> &channel : rgb.channels)
                for (int k = 0; k < Factor * Factor; ++k)
                    channel.push_back(random.bounded(255.0));
            // Converted once and given to both comparers, so a converted cell must not depend on
            // how the signatures are stored.
            fromMeans.convert(rgb, cell);
        }
        const std::size_t count = std::size_t(means.candidateCount());
        std::vector<double> expected(cells.size() * count), actual(cells.size() * count);
        fromMeans.compare(cells, expected);
        fromCompact.compare(cells, actual);
        // Holds for the rows that stay means as well. A NaN on either side would fail here, since
        // it equals nothing.
        QVERIFY(actual == expected);
        // Picture 7 sits at index 6 of the first cell's results.
        QVERIFY(actual[std::size_t(Corrupt - 1)] > CorruptDifference);
        for (qint32 j = 1; j <= qint32(count); ++j) {
            QVERIFY(fromCompact.difference(cells[0], j) == fromMeans.difference(cells[0], j));
            QVERIFY(fromCompact.rgbDifference(cells[1], j) == fromMeans.rgbDifference(cells[1], j));
        }
    }

    void namesInAnyCase()
    {
        // An unknown name must give no metric at all, not a default one.
        QCOMPARE(colourMetricNamed(QStringLiteral("LAB")), ColourMetric::Lab);
        QCOMPARE(colourMetricNamed(QStringLiteral("yiq")), ColourMetric::Yiq);
        QCOMPARE(colourMetricNamed(QStringLiteral("rgb")), ColourMetric::Rgb);
        QCOMPARE(colourMetricNamed(QStringLiteral("hsv")), std::nullopt);
    }
};

// Runs the tests without a GUI application. The .moc include after it is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstColourMetric)
#include "tst_colourmetric.moc"
