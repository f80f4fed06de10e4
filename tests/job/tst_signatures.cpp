/*
 * Exercises the two passes of a job: reducing each source picture to colour means per sub-grid
 * cell, then measuring how far every cell of the main picture lies from each of them. Most tests
 * build an Examination, whose examineSources fills the signatures that its examineCells reads, so
 * the two must run in that order. A fake host records the statuses, message boxes and pumps both
 * passes produce. Other tests call the sub-grid, summing and comparing functions directly or run a
 * whole job. Means and differences are mostly compared to the last bit, so the order of arithmetic
 * counts as behaviour here.
 */
#include "imaging/surface.h"
#include "job/layout.h"
#include "job/parameters.h"
#include "job/scan.h"
#include "job/signatures.h"
#include "job/tilecache.h"
#include "job/tileprefetcher.h"
#include "platform/parallel.h"
#include "support/fakehost.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"

#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <map>
#include <random>

/// QCOMPARE forgives small differences between doubles; these must match to the last bit.
#define COMPARE_EXACTLY(actual, expected)                                                          \
    QCOMPARE(QString::number(actual, 'g', 17), QString::number(expected, 'g', 17))

namespace {

// Both texts are prefixes. The sources pass appends a percentage, a line break and the picture's
// path, the cells pass a percentage alone, and the tests compare the complete strings.
const QString SourcesPhase = QStringLiteral("Examining source pictures... ");
const QString CellsPhase = QStringLiteral("Examining every part of the main picture... ");

/// A picture of width × height, black with the rectangle area white.
QImage blackWithWhite(int width, int height, QRect area)
{
    QImage image = solidImage(width, height, Qt::black);
    // QRect's right() and bottom() are the last column and row inside it, hence the <=. QRect(10,
    // 0, 10, 10) whitens x 10 to 19 and y 0 to 9.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            image.setPixel(x, y, qRgb(255, 255, 255));
    return image;
}

/// What the examinations of one job work on, with its tiles and output sized as a job sizes them.
struct Examination
{
    // The default output of 0 × 0 is for tests that examine source pictures only; a test that goes
    // on to examineCells has to give a real size.
    Examination(QSize tile, qint16 subgridFactor, QSize output = QSize(0, 0))
    {
        JobSettings settings;
        settings.TileWidth = tile.width();
        settings.TileHeight = tile.height();
        settings.SubgridFactor = subgridFactor;
        outputSurface.setSize(float(output.width()), float(output.height()));
        // The layout takes its output size back from the surface, so the two agree, and it is set
        // before planTileGrid receives the layout.
        layout.OutputWidth = outputSurface.width();
        layout.OutputHeight = outputSurface.height();
        planTileGrid(settings, tileSurface, layout);
        // The factor that turns a cell's pixel sum into a mean: 0.01 for a 50 × 50 tile with
        // factor 5, where a cell has 100 pixels, and 0.5 for 44 × 22 with factor 22.
        layout.MeanFactor = meanFactor(subgridFactor, tile.width(), tile.height());
    }

    /// Writes a picture into the source folder and returns its path.
    QString source(const QString &name, const QImage &image)
    {
        writeImage(image, dir.filePath(name));
        return dir.filePath(name);
    }
    // The file exists but holds plain text, so it fails on being decoded. A path with no file
    // behind it is a different case, with an error of its own.
    QString corruptSource(const QString &name)
    {
        writeTextFile(dir.filePath(name), "not a picture");
        return dir.filePath(name);
    }

    // Starts from an empty source list and fresh signatures on each call, then hands over to the
    // free function of the same name. A JobError passes through to the caller, which the refusal
    // tests rely on.
    void examineSources(const QStringList &paths, bool withMirrors = false)
    {
        sources.reset();
        for (const QString &path : paths)
            sources.add(path);
        // Pictures are numbered from 1, so the table needs one slot more than there are pictures.
        // With mirrors, the mirror of picture j is found at the picture count plus j: of three
        // pictures, picture 1's mirror is entry 4.
        signatures.reset(layout.SubgridFactor, sources.count() + 1, withMirrors);
        const QSize tileSize(layout.TileWidth, layout.TileHeight);
        // The prefetcher and the tile cache below get the same tile size and framing, so that a
        // tile has the same shape whichever of them supplies it. Both live for this call only; the
        // signatures are what remains.
        TilePrefetcher prefetcher(sources.paths(), tileSize, 4,
                                  TilePrefetcher::stampedTiles(tileSize, Framing::Whole, nullptr));
        TileCache tiles(sources, tileSize, Framing::Whole, 0, nullptr);
        ::examineSources(host, layout, sources, prefetcher, signatures, tiles);
    }

    /// Keeps every cell's differences as it is visited; fails to prepare one cell if asked.
    struct DifferenceRecorder : CellVisitor
    {
        void prepare(const ExaminedCell &cell) override
        {
            // Throwing from here stands in for a visitor that cannot get the memory for a cell,
            // and lets a test choose exactly which cell that is.
            if (QPoint(cell.tx, cell.ty) == failing)
                throw JobError(ErrorCode::OutOfMemory, QStringLiteral("Out of memory."));
        }
        void visit(const ExaminedCell &cell) override
        {
            // Copies the numbers, so the record does not depend on how long the cell's own storage
            // lasts. A second visit to the same cell would overwrite the first, which is why tests
            // count the host's pumps as well as the entries.
            differences[{cell.tx, cell.ty}].assign(cell.differences.begin(),
                                                   cell.differences.end());
        }
        // A default QPoint is (0, 0), which is a real cell. It has to be set before the recorder
        // is used, or the first cell would fail; (-1, -1) matches none.
        QPoint failing;
        std::map<std::pair<qint32, qint32>, std::vector<double>> differences;
    };

    /// With the columns in flight holding up to entriesInFlight differences; failing is a cell
    /// whose preparation fails.
    void examineCells(qint64 entriesInFlight = 1 << 20, QPoint failing = QPoint(-1, -1))
    {
        DifferenceRecorder recorder;
        recorder.failing = failing;
        // Hands the record over even when the call below throws, so a test can see which cells
        // were visited before the failure. Being declared after the recorder, the guard runs while
        // the recorder still exists.
        const auto keep = qScopeGuard([&] { differences = std::move(recorder.differences); });
        ::examineCells(host, layout, outputSurface, PictureComparer(signatures, ColourMetric::Rgb),
                       recorder, entriesInFlight);
    }

    /// Cell (tx, ty)'s difference to picture j.
    double difference(qint32 tx, qint32 ty, qint32 j) const
    {
        // Pictures count from 1 but the vector starts with picture 1 at index 0, so picture 3 is
        // read from index 2. A cell that was never visited makes at() throw instead of yielding a
        // number.
        return differences.at({tx, ty})[std::size_t(j - 1)];
    }

    // Channels 0, 1 and 2 are red, green and blue; c is the sub-grid column and r the row. Here j
    // may also be a mirror's entry, past the last picture.
    double entry(int channel, int c, int r, qint32 j) const
    {
        return signatures.mean(channel, signatures.index(c, r, j));
    }

    // Deletes the folder and its pictures when the Examination ends. As the first member it is
    // destroyed last, after everything that was given paths into it.
    QTemporaryDir dir;
    // Its records add up over both passes. A test that counts only what examineCells does must
    // clear them after examineSources or allow for the earlier ones.
    FakeHost host;
    Layout layout;
    Surface tileSurface;
    Surface outputSurface;
    SourceList sources;
    TileSignatures signatures;
    // Replaced as a whole by each examineCells call, keyed by tile column, then row.
    std::map<std::pair<qint32, qint32>, std::vector<double>> differences;
};

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds. A
// failed QCOMPARE returns from the slot at once, so whatever must be undone afterwards, such as
// the worker thread count, is left to a scope guard.
class TstSignatures : public QObject
{
    Q_OBJECT

private slots:
    void cutsTilesIntoSubgridCells_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("subgridFactor");
        QTest::addColumn<QList<int>>("pixelsPerCell");
        QTest::newRow("50 by 5: ten each") << 50 << 5 << QList<int>{10, 10, 10, 10, 10};
        // (30 / 44) × 22 falls just short of 15.
        QTest::newRow("44 by 22: cell 14 takes three, 15 one")
            << 44 << 22
            << QList<int>{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 1, 2, 2, 2, 2, 2, 2};
        // 15 / 22 is the same double as 30 / 44, so pixel 15 also falls just short and joins pixel
        // 14 in cell 14, leaving cell 15 empty.
        QTest::newRow("22 by 22: cell 15 takes none")
            << 22 << 22
            << QList<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 0, 1, 1, 1, 1, 1, 1};
    }

    void cutsTilesIntoSubgridCells()
    {
        QFETCH(int, length);
        QFETCH(int, subgridFactor);
        QFETCH(QList<int>, pixelsPerCell);
        // Starting with a zero for each cell makes a cell without pixels show up as 0 in the
        // comparison, where a tally of only the indices met would leave it out.
        QList<int> counted(subgridFactor, 0);
        for (qint16 cell : subgridIndices(length, qint16(subgridFactor)))
            ++counted[cell];
        QCOMPARE(counted, pixelsPerCell);
    }

    void examinesSourcePictures_data()
    {
        QTest::addColumn<QImage>("picture");
        QTest::addColumn<int>("subgridFactor");
        QTest::addColumn<QPoint>("cell");
        QTest::addColumn<double>("red");
        QTest::addColumn<double>("green");
        QTest::addColumn<double>("blue");

        // Every picture has the tile's size, so that the stretch leaves it as it is.
        QImage twoColours = solidImage(4, 2, QColor(200, 100, 0));
        for (int y = 0; y < 2; ++y)
            for (int x = 2; x < 4; ++x)
                twoColours.setPixel(x, y, qRgb(0, 50, 255));
        // Half the pixels are (200, 100, 0) and half (0, 50, 255). Blue, for example, sums to 4 ×
        // 255 = 1020 over the eight pixels, and 1020 × 0.125 gives 127.5, a mean that must keep
        // its fraction.
        QTest::newRow("factor 1: the mean colour")
            << twoColours << 1 << QPoint(0, 0) << 100.0 << 75.0 << 127.5;

        const QImage white = solidImage(50, 50, Qt::white);
        QTest::newRow("defaults: white gives 255, first cell")
            << white << 5 << QPoint(0, 0) << 255.0 << 255.0 << 255.0;
        QTest::newRow("defaults: white gives 255, last cell")
            << white << 5 << QPoint(4, 4) << 255.0 << 255.0 << 255.0;
        // The white block fills exactly one cell, and the rows below look at that cell and two
        // neighbours. A swap of column and row would show, since cell (0, 1) is black.
        const QImage block = blackWithWhite(50, 50, QRect(10, 0, 10, 10));
        QTest::newRow("defaults: cell (1, 0) is pixels 10-19 by 0-9")
            << block << 5 << QPoint(1, 0) << 255.0 << 255.0 << 255.0;
        QTest::newRow("defaults: the cell left of it sees none of it")
            << block << 5 << QPoint(0, 0) << 0.0 << 0.0 << 0.0;
        QTest::newRow("defaults: the cell below it sees none of it")
            << block << 5 << QPoint(1, 1) << 0.0 << 0.0 << 0.0;
        // Kept as a product because the literal 2.55 is a different double and would fail the
        // exact comparison. The pixel (19, 9) is the last corner of cell (1, 0), so a boundary one
        // pixel off would lose it.
        const double onePixel = 255 * 0.01; // a sum times MeanFactor: 2.5500000000000003
        QTest::newRow("defaults: one pixel counts its sum times 0.01")
            << blackWithWhite(50, 50, QRect(19, 9, 1, 1)) << 5 << QPoint(1, 0) << onePixel
            << onePixel << onePixel;

        // 44 × 22 with factor 22: MeanFactor 0.5 for two pixels; cells 14 and 15 are uneven
        // across, and down (22 by 22) cell 14 takes two rows and 15 none.
        const QImage uneven = solidImage(44, 22, Qt::white);
        QTest::newRow("uneven: an ordinary cell")
            << uneven << 22 << QPoint(0, 0) << 255.0 << 255.0 << 255.0;
        // MeanFactor is the same for every cell, whatever number of pixels falls into it, so white
        // can exceed 255: three pixels give 765 × 0.5 = 382.5.
        QTest::newRow("uneven: column 14 collects three pixel columns")
            << uneven << 22 << QPoint(14, 0) << 382.5 << 382.5 << 382.5;
        QTest::newRow("uneven: column 15 collects one")
            << uneven << 22 << QPoint(15, 0) << 127.5 << 127.5 << 127.5;
        // Six pixels: 6 × 255 × 0.5 = 765.
        QTest::newRow("uneven: three columns by two rows")
            << uneven << 22 << QPoint(14, 14) << 765.0 << 765.0 << 765.0;
        QTest::newRow("uneven: row 15 collects none")
            << uneven << 22 << QPoint(3, 15) << 0.0 << 0.0 << 0.0;
    }

    void examinesSourcePictures()
    {
        QFETCH(QImage, picture);
        QFETCH(int, subgridFactor);
        QFETCH(QPoint, cell);
        QFETCH(double, red);
        QFETCH(double, green);
        QFETCH(double, blue);
        // The tile takes the picture's own size, which keeps scaling out of the expected numbers.
        Examination examination(picture.size(), qint16(subgridFactor));
        examination.examineSources({examination.source(QStringLiteral("p.bmp"), picture)});
        QVERIFY(examination.signatures.isCompact()); // the means read back from their sums
        COMPARE_EXACTLY(examination.entry(0, cell.x(), cell.y(), 1), red);
        COMPARE_EXACTLY(examination.entry(1, cell.x(), cell.y(), 1), green);
        COMPARE_EXACTLY(examination.entry(2, cell.x(), cell.y(), 1), blue);
    }

    void signatureSumsEveryPixelOfItsCell_data()
    {
        QTest::addColumn<QSize>("tile");
        QTest::addColumn<int>("subgridFactor");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<bool>("mirrored");
        QTest::newRow("even cells") << QSize(10, 8) << 5 << QPoint(10, 8) << false;
        QTest::newRow("uneven cells") << QSize(44, 22) << 22 << QPoint(3, 4) << false;
        QTest::newRow("uneven cells, columns mirrored")
            << QSize(44, 22) << 22 << QPoint(3, 4) << true;
        // The image is 100 × 44. Ten columns from x = 91 end at 100, one past the last column, 99;
        // eight rows from y = 40 run to 47, four past the last row, 43.
        QTest::newRow("past the right and bottom edges, one column short")
            << QSize(10, 8) << 3 << QPoint(91, 40) << false;
        // From x = 93 the tile reaches 102, so columns 100, 101 and 102 all repeat column 99.
        QTest::newRow("past the edges, three columns short, columns mirrored")
            << QSize(10, 8) << 3 << QPoint(93, 40) << true;
    }

    /// Each cell's means are its pixels' sums, the edge's column and row repeated past it, to
    /// the bit, as adding the pixels one by one gives them.
    void signatureSumsEveryPixelOfItsCell()
    {
        QFETCH(QSize, tile);
        QFETCH(int, subgridFactor);
        QFETCH(QPoint, at);
        QFETCH(bool, mirrored);
        QImage image(100, 44, QImage::Format_RGB32);
        // A fixed seed gives the same pixels on every run, so a failure can be repeated. Random
        // colours also make a pixel counted in the wrong cell very likely to change a sum.
        std::mt19937 random(5);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, random() | 0xff000000);
        Surface surface;
        surface.setImage(image);
        Layout layout;
        layout.TileWidth = tile.width();
        layout.TileHeight = tile.height();
        layout.SubgridFactor = qint16(subgridFactor);
        layout.MeanFactor = meanFactor(layout.SubgridFactor, tile.width(), tile.height());
        std::vector<qint16> columns = subgridIndices(tile.width(), layout.SubgridFactor);
        // Mirroring is done through the index table, not the pixels: reversed, pixel column x adds
        // to the cell its mirror column would have. With 44 columns and factor 22, pixel 0 then
        // counts for cell 21.
        if (mirrored)
            std::reverse(columns.begin(), columns.end());
        const std::vector<qint16> rows = subgridIndices(tile.height(), layout.SubgridFactor);
        CellSignatures signature;
        signatureOf(surface, at.x(), at.y(), layout, columns, rows, signature);

        const std::size_t cells = std::size_t(subgridFactor) * std::size_t(subgridFactor);
        // Three interleaved sums per cell, red, green and blue. They are whole numbers, so they
        // carry no rounding whatever the order of adding.
        std::vector<qint64> sums(3 * cells, 0);
        for (int y = 0; y < tile.height(); ++y)
            for (int x = 0; x < tile.width(); ++x) {
                // Clamping the coordinate is what repeats the edge: at x = 91 + 9 = 100 the pixel
                // read is column 99.
                const QRgb pixel = image.pixel(std::min(at.x() + x, image.width() - 1),
                                               std::min(at.y() + y, image.height() - 1));
                // Cells are numbered column by column, as in the signature: with factor 3, column
                // 2 and row 1 make cell 7.
                const std::size_t cell =
                    std::size_t(columns[std::size_t(x)] * subgridFactor + rows[std::size_t(y)]);
                sums[3 * cell] += qRed(pixel);
                sums[3 * cell + 1] += qGreen(pixel);
                sums[3 * cell + 2] += qBlue(pixel);
            }
        // The sum is multiplied once, at the end. Scaling each pixel before adding would round
        // many times and could miss the last bit.
        for (int channel = 0; channel < 3; ++channel)
            for (std::size_t cell = 0; cell < cells; ++cell)
                COMPARE_EXACTLY(signature.channels[channel][cell],
                                double(sums[3 * cell + std::size_t(channel)]) * layout.MeanFactor);
    }

    /// A picture's mirrored signature is the signature of the picture mirrored, to the bit,
    /// also where the sub-grid cuts the columns unevenly; a corrupt picture's mirror is corrupt.
    void mirroredSignaturesAreThoseOfMirroredPictures()
    {
        Examination examination(QSize(44, 6), 22);
        // The white area spans x 10 to 36 of 88, off centre, so that the picture and its mirror
        // image differ. The second source is that mirror image written out as a picture of its
        // own.
        const QImage picture = blackWithWhite(88, 12, QRect(10, 2, 27, 7));
        examination.examineSources(
            {examination.source(QStringLiteral("a.bmp"), picture),
             examination.source(QStringLiteral("b.bmp"), picture.mirrored(true, false)),
             examination.corruptSource(QStringLiteral("c.jpg"))},
            true);
        const TileSignatures &signatures = examination.signatures;
        QVERIFY(signatures.isCompact());
        QCOMPARE(signatures.candidateCount(), 6);
        for (int channel = 0; channel < 3; ++channel)
            for (int c = 0; c < 22; ++c)
                for (int r = 0; r < 22; ++r) {
                    // With three pictures the mirrors are entries 4 to 6. The mirror of picture 1
                    // must equal picture 2, and below, the mirror of picture 2 must equal picture
                    // 1.
                    QCOMPARE(examination.entry(channel, c, r, 3 + 1),
                             examination.entry(channel, c, r, 2));
                    QCOMPARE(examination.entry(channel, c, r, 3 + 2),
                             examination.entry(channel, c, r, 1));
                    QCOMPARE(examination.entry(channel, c, r, 3 + 3), CorruptSignature);
                }
        // Shows that the equalities above are not met by two equal pictures. Cell (3, 3) is chosen
        // because six pixel rows leave most of the 22 sub-grid rows empty; pixel row 1 lands in
        // row 3, as 1 / 6 × 22 is 3.67.
        QVERIFY(examination.entry(0, 3, 3, 1) != examination.entry(0, 3, 3, 2));
    }

    void reducesPicturesInBatches_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one thread") << 1;
        QTest::newRow("eight threads") << 8;
    }

    /// Many pictures, more than one batch of them reduced on the worker threads while the next
    /// is taken: each lands in its own entries and its mirror's, the last part batch too.
    void reducesPicturesInBatches()
    {
        QFETCH(int, threads);
        setWorkerThreadCount(threads);
        // The thread count outlasts the test, so the guard puts back 0 even when a comparison
        // fails and returns early.
        const auto cleanup = qScopeGuard([] { setWorkerThreadCount(0); });
        Examination examination(QSize(4, 4), 2);
        // Red equals k, so no two of the 150 pictures share a colour and one that lands in
        // another's entries is noticed.
        const auto colourOf = [](int k) { return qRgb(k, 255 - k, (k * 7) % 256); };
        // Makes pictures 5, 42, 79 and 116 corrupt, scattered among good ones.
        const auto corrupt = [](int k) { return k % 37 == 5; };
        QStringList paths;
        for (int k = 0; k < 150; ++k) {
            const QString name = QStringLiteral("%1.bmp").arg(k);
            paths << (corrupt(k) ? examination.corruptSource(name)
                                 : examination.source(name, solidImage(4, 4, colourOf(k))));
        }
        examination.examineSources(paths, true);
        for (int k = 0; k < 150; ++k) {
            const QRgb colour = colourOf(k);
            const double expected[] = {double(qRed(colour)), double(qGreen(colour)),
                                       double(qBlue(colour))};
            // The picture's own entry and its mirror's: 1 and 151 for the first, 150 and 300 for
            // the last. A picture of one colour is its own mirror, so both expect the same means.
            for (const qint32 slot : {k + 1, 150 + k + 1})
                for (int channel = 0; channel < 3; ++channel)
                    for (int c = 0; c < 2; ++c)
                        for (int r = 0; r < 2; ++r)
                            COMPARE_EXACTLY(examination.entry(channel, c, r, slot),
                                            corrupt(k) ? CorruptSignature : expected[channel]);
        }
    }

    void marksCorruptPicturesAndGoesOn()
    {
        Examination examination(QSize(50, 50), 5);
        // The corrupt picture sits between two good ones, to show that it keeps its number: the
        // black picture after it is still picture 3, not 2.
        const QStringList paths = {
            examination.source(QStringLiteral("a.bmp"), solidImage(50, 50, Qt::white)),
            examination.corruptSource(QStringLiteral("b.jpg")),
            examination.source(QStringLiteral("c.bmp"), solidImage(50, 50, Qt::black)),
        };
        examination.examineSources(paths);

        for (int channel = 0; channel < 3; ++channel) {
            for (int c = 0; c < 5; ++c) {
                for (int r = 0; r < 5; ++r) {
                    COMPARE_EXACTLY(examination.entry(channel, c, r, 1), 255.0);
                    COMPARE_EXACTLY(examination.entry(channel, c, r, 2), CorruptSignature);
                    COMPARE_EXACTLY(examination.entry(channel, c, r, 3), 0.0);
                }
            }
        }
        const FakeHost &host = examination.host;
        // The percentage counts the current picture as done, rounded to the nearest: 1 of 3 is 33,
        // 2 of 3 is 67. The corrupt picture gets its status like the others.
        QCOMPARE(host.statuses, (QStringList{SourcesPhase + "33%\r\n" + paths[0],
                                             SourcesPhase + "67%\r\n" + paths[1],
                                             SourcesPhase + "100%\r\n" + paths[2]}));
        QCOMPARE(host.pumps, 4); // one per picture and one after the last
        QCOMPARE(host.messages.size(), std::size_t(1));
        const ShownMessage &warning = host.messages.front();
        QCOMPARE(warning.text,
                 QStringLiteral("1 pictures will be ignored because they are corrupt."));
        QCOMPARE(warning.title, QStringLiteral("Warning"));
        QCOMPARE(warning.buttons, MessageButtons::Ok);
        QCOMPARE(warning.icon, MessageIcon::Exclamation);
    }

    void refusesWhenEveryPictureIsCorrupt()
    {
        Examination examination(QSize(50, 50), 5);
        const std::optional<JobError> error = thrownJobError([&] {
            examination.examineSources({examination.corruptSource(QStringLiteral("a.jpg")),
                                        examination.corruptSource(QStringLiteral("b.gif"))});
        });
        QVERIFY(error);
        QCOMPARE(error->code(), ErrorCode::AllPicturesCorrupt);
        QCOMPARE(error->description(), QStringLiteral("All pictures are corrupt! WTF?"));
        // The warning comes before the refusal, and one box covers both pictures. The refusal
        // itself is only thrown at this level; in a whole job it appears as a further box.
        QCOMPARE(examination.host.messages.size(), std::size_t(1));
        QCOMPARE(examination.host.messages.front().text,
                 QStringLiteral("2 pictures will be ignored because they are corrupt."));
    }

    void aMissingPictureIsNotCorrupt()
    {
        Examination examination(QSize(50, 50), 5);
        const QString good =
            examination.source(QStringLiteral("a.bmp"), solidImage(50, 50, Qt::red));
        // Adding the paths and examining them both happen inside the lambda, so the test holds
        // whichever of the two notices the missing file.
        const std::optional<JobError> error = thrownJobError([&] {
            examination.examineSources(
                {good, examination.dir.filePath(QStringLiteral("gone.jpg"))});
        });
        QVERIFY(error);
        QCOMPARE(error->code(), ErrorCode::FileNotFound);
        // A missing file ends the examination without the warning about corrupt pictures.
        QVERIFY(examination.host.messages.empty());
    }

    void corruptPicturesInAWholeJob_data()
    {
        QTest::addColumn<bool>("withAGoodPicture");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("one of two corrupt: the job goes on")
            << true << QStringList{"Info", "1 pictures will be ignored because they are corrupt."};
        QTest::newRow("all corrupt: refused after the warning")
            << false
            << QStringList{"Info", "2 pictures will be ignored because they are corrupt.",
                           "All pictures are corrupt! WTF?"};
    }

    void corruptPicturesInAWholeJob()
    {
        QFETCH(bool, withAGoodPicture);
        QFETCH(QStringList, boxes);
        JobFixture job;
        writeSolidPicture(job.path(QStringLiteral("main.bmp")), 100, 50, Qt::white);
        writeTextFile(job.path(QStringLiteral("sources/a.jpg")), "not a picture");
        // Decides the row's outcome, as a.jpg is corrupt in both. The bad alternative begins with
        // a GIF signature but has no image data after it.
        if (withAGoodPicture)
            writeSolidPicture(job.path(QStringLiteral("sources/b.bmp")), 50, 50, Qt::gray);
        else
            writeTextFile(job.path(QStringLiteral("sources/b.gif")), "GIF89a, cut short");
        job.set(JobField::OutputSizeFactor, QStringLiteral("1"));

        QCOMPARE(job.run().succeeded(), withAGoodPicture);
        QStringList shown; // the dimensions question by its title, the others by their text
        for (const ShownMessage &box : job.host.messages)
            shown << (box.title == u"Info" ? box.title : box.text);
        QCOMPARE(shown, boxes);
        // 0% is the status of the first column of cells, so its presence tells whether the job got
        // past the source pictures.
        const bool cellsExamined = job.host.statuses.contains(CellsPhase + "0%");
        QCOMPARE(cellsExamined, withAGoodPicture);
    }

    void comparesCellsWithPictures()
    {
        // Tile and output have the same size, so the main picture is the single cell (0, 0).
        Examination examination(QSize(50, 50), 5, QSize(50, 50));
        examination.outputSurface.setImage(solidImage(50, 50, Qt::black));
        examination.examineSources(
            {examination.source(QStringLiteral("black.bmp"), solidImage(50, 50, Qt::black)),
             examination.source(QStringLiteral("white.bmp"), solidImage(50, 50, Qt::white)),
             examination.corruptSource(QStringLiteral("corrupt.jpg"))});
        examination.examineCells();
        COMPARE_EXACTLY(examination.difference(0, 0, 1), 0.0);
        // Each channel differs by 255, so a sub-grid cell gives (255 + 255 + 255) / 3 = 255, and
        // the average over the 25 of them is again 255.
        COMPARE_EXACTLY(examination.difference(0, 0, 2), 255.0);
        // A corrupt picture gets a fixed difference, far above the 255 between black and white, so
        // it cannot pass for a near match.
        COMPARE_EXACTLY(examination.difference(0, 0, 3), 999999999.0);
    }

    void eachCellLandsInItsEntry_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<qint64>("entriesInFlight");
        QTest::addColumn<QPoint>("failing");
        const QPoint none(-1, -1);
        // The limit of 1 << 20 is far above the 24 differences of the whole picture: 12 columns of
        // two cells, with one source picture.
        QTest::newRow("every column in flight, one thread") << 1 << qint64(1 << 20) << none;
        QTest::newRow("every column in flight, eight threads") << 8 << qint64(1 << 20) << none;
        // A column alone holds two differences, so a limit of 1 is smaller than any column, and
        // the examination must still get through them all.
        QTest::newRow("two columns in flight, one thread") << 1 << qint64(1) << none;
        QTest::newRow("two columns in flight, eight threads") << 8 << qint64(1) << none;
        // Cell (5, 1) is the second of its column, so cell (5, 0) is fine by itself and yet must
        // not be visited.
        QTest::newRow("a cell that fails, one thread") << 1 << qint64(1) << QPoint(5, 1);
        QTest::newRow("a cell that fails, eight threads") << 8 << qint64(1) << QPoint(5, 1);
    }

    /// Every cell's differences reach its visit, however many columns are in flight and
    /// however many threads examine them, and a failure to prepare a cell comes in its turn:
    /// the columns before it are visited, and nothing after.
    void eachCellLandsInItsEntry()
    {
        QFETCH(int, threads);
        QFETCH(qint64, entriesInFlight);
        QFETCH(QPoint, failing);
        setWorkerThreadCount(threads);
        const auto cleanup = qScopeGuard([] { setWorkerThreadCount(0); });
        // Twelve columns of two cells of 10 × 10, a grey of its own in each, then 5 uncovered
        // white columns; one black picture, so that a cell's difference is its grey.
        QImage main = solidImage(125, 20, Qt::white);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 120; ++x) {
                // The integer divisions give the tile's column and row. The greys run from 10 in
                // cell (0, 0) to 240 in cell (11, 1), where 10 × (11 × 2 + 1 + 1) = 240, so no two
                // cells agree.
                const int grey = 10 * (x / 10 * 2 + y / 10 + 1);
                main.setPixel(x, y, qRgb(grey, grey, grey));
            }
        Examination examination(QSize(10, 10), 2, main.size());
        examination.outputSurface.setImage(main);
        examination.examineSources(
            {examination.source(QStringLiteral("black.bmp"), solidImage(10, 10, Qt::black))});
        // Leaves only the cells' statuses to count. The pumps are not reset, so their count below
        // includes the two made by the sources pass.
        examination.host.statuses.clear();
        const bool fails = failing.x() >= 0;
        const std::optional<JobError> error =
            thrownJobError([&] { examination.examineCells(entriesInFlight, failing); });
        QCOMPARE(error.has_value(), fails);
        // A failure in column 5 leaves columns 0 to 4, ten cells, and the size check then shows
        // that nothing later was visited.
        const int columns = fails ? failing.x() : 12;
        QCOMPARE(examination.differences.size(), std::size_t(columns * 2));
        for (int tx = 0; tx < columns; ++tx)
            for (int ty = 0; ty < 2; ++ty)
                COMPARE_EXACTLY(examination.difference(tx, ty, 1), 10.0 * (tx * 2 + ty + 1));
        // One status for each column visited; the column that fails shows none.
        QCOMPARE(examination.host.statuses.size(), columns);
        // A picture, after the pictures, each cell visited.
        QCOMPARE(examination.host.pumps, 1 + 1 + columns * 2);
    }

    void accumulatesInTheWrittenOrder()
    {
        // Factor 2, one picture. Added in any other order, or divided by 3 only at the end,
        // these terms come to 2.7 or 2.7000000000000006.
        const double cellRed[] = {0.3, 0.3, 0.35, 0.7};
        const double cellGreen[] = {0.1, 0.7, 0.35, 0.35};
        const double cellBlue[] = {0.7, 7.65, 0.35, 2.55};
        const double tileRed[] = {5.5, 0.25, 1.9, 0.25};
        const double tileGreen[] = {2.2, 5.5, 5.5, 2.2};
        const double tileBlue[] = {0.0, 1.9, 2.2, 5.5};
        CellSignatures cell;
        TileSignatures signatures;
        signatures.reset(2, 2);
        // k runs through (0, 0), (0, 1), (1, 0), (1, 1), the column changing slowest, so that the
        // values pushed onto the cell line up with the entries written through index().
        for (int k = 0; k < 4; ++k) {
            const int c = k / 2;
            const int r = k % 2;
            cell.channels[0].push_back(cellRed[k]);
            cell.channels[1].push_back(cellGreen[k]);
            cell.channels[2].push_back(cellBlue[k]);
            signatures.channel(0)[signatures.index(c, r, 1)] = tileRed[k];
            signatures.channel(1)[signatures.index(c, r, 1)] = tileGreen[k];
            signatures.channel(2)[signatures.index(c, r, 1)] = tileBlue[k];
        }
        // A difference is never negative, so -1 would betray a result that was not written. The
        // span has one element for the one picture.
        double difference = -1;
        compareWithPictures(cell, signatures, std::span<double>(&difference, 1));

        // The terms are about 2.67, 3.53, 2.85 and 1.75, together 10.8, and a quarter of that is
        // 2.7. Only the rounding on the way separates one order from another.
        double expected = 0;
        for (int k = 0; k < 4; ++k) // c outside, r inside
            expected =
                (std::fabs(cellRed[k] - tileRed[k]) + std::fabs(cellGreen[k] - tileGreen[k]) +
                 std::fabs(cellBlue[k] - tileBlue[k])) /
                    3 +
                expected;
        COMPARE_EXACTLY(difference, expected / 4);
        // A fixed number besides the computed one, so that the test still notices if both
        // calculations changed in the same way.
        COMPARE_EXACTLY(difference, 2.6999999999999997);
    }

    void showsProgressPerColumn_data()
    {
        QTest::addColumn<int>("outputWidth");
        QTest::addColumn<int>("tileWidth");
        QTest::addColumn<QList<int>>("percentages");
        // The percentage is the column's left edge against the output width, not columns done
        // against columns: the second starts at 50, and 50 / 130 is 38.46. The last status
        // therefore stays below 100.
        QTest::newRow("130 by 50: two columns, 100 to 129 uncovered")
            << 130 << 50 << QList<int>{0, 38};
        // Halves go to the even neighbour: 12.5 becomes 12 and 62.5 becomes 62, but 37.5 becomes
        // 38 and 87.5 becomes 88.
        QTest::newRow("400 by 50: 12.5 shows as 12")
            << 400 << 50 << QList<int>{0, 12, 25, 38, 50, 62, 75, 88};
        QTest::newRow("110 by 30: three columns, not four") << 110 << 30 << QList<int>{0, 27, 55};
    }

    void showsProgressPerColumn()
    {
        QFETCH(int, outputWidth);
        QFETCH(int, tileWidth);
        QFETCH(QList<int>, percentages);
        // An output 20 high with tiles 10 high has two cells per column, which is the factor 2 in
        // the pump count below.
        Examination examination(QSize(tileWidth, 10), 1, QSize(outputWidth, 20));
        examination.examineSources(
            {examination.source(QStringLiteral("a.bmp"), solidImage(tileWidth, 10, Qt::blue))});
        examination.host.statuses.clear();
        // Unlike the test of the cells' entries, this one drops the sources pass's pumps, so the
        // count is the cells' alone.
        examination.host.pumps = 0;
        examination.examineCells();

        QStringList expected;
        for (int percent : percentages)
            expected << CellsPhase + QString::number(percent) + u'%';
        QCOMPARE(examination.host.statuses, expected);
        QCOMPARE(examination.host.pumps, int(percentages.size()) * 2); // once per cell
    }
};

// Runs with a QCoreApplication, without a display; QImage does not need a GUI application. The moc
// file is included below because the Q_OBJECT class is declared in this source file, not in a
// header.
QTEST_GUILESS_MAIN(TstSignatures)
#include "tst_signatures.moc"
