/*
 * Checks how a mosaic is drawn: the blending arithmetic, the cheat factor of each cell, and where
 * the tiles come from. A test sets up a layout, a placement and an output surface that already
 * holds the main picture; renderMosaic() then blends each cell's tile over that surface, fetching
 * tiles through a TileCache. Because the surface is both input and result, a test that compares
 * several drawings must put the main picture back before each. The later tests vary the cache's
 * capacity, the tile library and the number of threads, and expect the same pixels each time.
 */
#include "imaging/surface.h"
#include "imaging/tileloader.h"
#include "job/drawing.h"
#include "job/layout.h"
#include "job/parameters.h"
#include "job/scan.h"
#include "job/selection.h"
#include "job/tilecache.h"
#include "platform/joberror.h"
#include "platform/parallel.h"
#include "support/fakehost.h"
#include "support/fixtures.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <random>

namespace {

// The seed fixes the numbers drawn, but C++ leaves open which of the three calls in qRgb() runs
// first, so the channels may be swapped between compilers. Tests must therefore compare with the
// image returned, not with stored colours.
QImage noise(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           qRgb(int(random() % 256), int(random() % 256), int(random() % 256)));
    return image;
}

/// A 25 × 12 output of one grey holding two 10 × 10 cells side by side (5 columns and 2 rows
/// of margin), each drawn from a solid picture of its own.
struct DrawingCase
{
    DrawingCase()
    {
        // Two cells of 10 cover 20 × 10 of the 25 × 12 output, so columns 20 to 24 and rows 10 and
        // 11 belong to no cell.
        layout.TileWidth = layout.TileHeight = 10;
        layout.TilesAcross = 2;
        layout.TilesDown = 1;
        layout.OutputWidth = 25;
        layout.OutputHeight = 12;
        output.setSize(25, 12);
        output.setImage(solidImage(25, 12, QColor(100, 100, 100)));
        // Pictures are numbered from 1 in the order they are added: red is 1, blue is 2. One is
        // smaller than a tile and the other larger, so both have to be scaled.
        sources.add(
            writeSolidPicture(dir.filePath(QStringLiteral("red.bmp")), 4, 4, QColor(200, 0, 0)));
        sources.add(
            writeSolidPicture(dir.filePath(QStringLiteral("blue.bmp")), 30, 20, QColor(0, 0, 255)));
        placement.tilesDown = 1;
        placement.pictures = {1, 2};
        // The two ends of the scale, which give the two cells opposite results once the cheat
        // factor follows the difference.
        placement.differences = {0, 255};
    }

    // A new cache with no capacity and no library, so the tiles come from the picture files as
    // they are at this moment.
    void render() { render(TileCache(sources, QSize(10, 10), Framing::Whole, 0, nullptr)); }
    // Lets a temporary cache be passed. Inside, the named parameter is an lvalue, so the call
    // picks the overload below and does not recurse.
    void render(TileCache &&tiles) { render(tiles); }
    // Draws over whatever output holds. A second call blends with the first call's result unless
    // the main picture is set again.
    void render(TileCache &tiles)
    {
        renderMosaic(host, settings, layout, placement, tiles, output);
    }

    // Owns the picture files and deletes them with the case. As the first member, it is destroyed
    // after all the others.
    QTemporaryDir dir;
    Layout layout;
    JobSettings settings;
    SourceList sources;
    Placement placement;
    Surface output;
    FakeHost host;
};

} // namespace

class TstDrawing : public QObject
{
    Q_OBJECT

private slots:
    void blendRoundsHalfToEven()
    {
        // The arguments are the tile's channel, the main picture's, and the cheat factor as the
        // main picture's share. Here 0.5 goes down to 0, while 1.5 in the next line goes up to 2:
        // both to the even neighbour.
        QCOMPARE(blendedChannel(0, 1, 0.5), 0);
        QCOMPARE(blendedChannel(0, 3, 0.5), 2);
        QCOMPARE(blendedChannel(37, 200, 0), 37);
        QCOMPARE(blendedChannel(37, 200, 1), 200);
    }

    void cheatFactor_data()
    {
        QTest::addColumn<bool>("autoCheat");
        QTest::addColumn<int>("level");
        QTest::addColumn<double>("difference");
        QTest::addColumn<double>("expected");
        // With automatic cheating off, the typed factor of 0.25 applies whatever the difference;
        // the level and the 200 must have no effect.
        QTest::newRow("typed") << false << int(CheatLevel::Hard) << 200.0 << 0.25;
        QTest::newRow("perfect match soft") << true << int(CheatLevel::Soft) << 0.0 << 0.0;
        QTest::newRow("perfect match normal") << true << int(CheatLevel::Normal) << 0.0 << 0.0;
        QTest::newRow("perfect match hard") << true << int(CheatLevel::Hard) << 0.0 << 0.0;
        QTest::newRow("hard at 255") << true << int(CheatLevel::Hard) << 255.0 << 1.0;
        // 51 / 255 = 0.2. Soft expects its square, 0.04, and normal the value itself, 0.2.
        QTest::newRow("soft at 51") << true << int(CheatLevel::Soft) << 51.0 << 0.04;
        QTest::newRow("normal at 51") << true << int(CheatLevel::Normal) << 51.0 << 0.2;
    }

    void cheatFactor()
    {
        QFETCH(bool, autoCheat);
        QFETCH(int, level);
        QFETCH(double, difference);
        QFETCH(double, expected);
        JobSettings settings;
        settings.AutoCheat = autoCheat;
        settings.CheatFactor = 0.25;
        settings.CheatExponent = cheatExponentFor(CheatLevel(level));
        QCOMPARE(cellCheatFactor(settings, difference), expected);
    }

    void drawsTilesAndKeepsMargins_data()
    {
        QTest::addColumn<double>("cheat");
        QTest::addColumn<QRgb>("left"); // the drawn colours
        QTest::addColumn<QRgb>("right");
        QTest::newRow("cheat 0 draws the tiles") << 0.0 << qRgb(200, 0, 0) << qRgb(0, 0, 255);
        QTest::newRow("cheat 1 draws the main picture")
            << 1.0 << qRgb(100, 100, 100) << qRgb(100, 100, 100);
        // Left: (200 + 100) / 2 = 150 and (0 + 100) / 2 = 50. Right: the blue channel is (255 +
        // 100) / 2 = 177.5, which rounds to the even 178.
        QTest::newRow("cheat 0.5 blends") << 0.5 << qRgb(150, 50, 50) << qRgb(50, 50, 178);
    }

    void drawsTilesAndKeepsMargins()
    {
        QFETCH(double, cheat);
        QFETCH(QRgb, left);
        QFETCH(QRgb, right);
        DrawingCase c;
        c.settings.CheatFactor = cheat;
        c.render();
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 25; ++x) {
                // The margins are tested first, since they keep the main picture's grey at any
                // cheat factor.
                const QRgb expected = y >= 10 || x >= 20 ? qRgb(100, 100, 100)
                                      : x < 10           ? left
                                                         : right;
                QCOMPARE(c.output.image().pixel(x, y), expected);
            }
        }
        // One pump and one status for each column of cells, not for each cell or row. The second
        // column starts at pixel 10 of 25, hence 40% and not the 50% that counting columns would
        // give.
        QCOMPARE(c.host.pumps, 2);
        QCOMPARE(c.host.statuses, (QStringList{"Drawing the output picture... 0%",
                                               "Drawing the output picture... 40%"}));
    }

    void autoCheatFollowsTheDifference()
    {
        DrawingCase c;
        c.settings.AutoCheat = true;
        c.settings.CheatExponent = cheatExponentFor(CheatLevel::Hard);
        c.render();
        // d = 0: the tile unchanged; d = 255 at Hard: the main picture.
        QCOMPARE(c.output.image().pixel(0, 0), qRgb(200, 0, 0));
        // The last pixel of the second cell, so the blend must reach the cell's far corner.
        QCOMPARE(c.output.image().pixel(19, 9), qRgb(100, 100, 100));
    }

    /// A grid of many megabytes of tiles, drawn a band of columns at a time: every cell takes
    /// its own picture and its own cheat factor, blended as blendedChannel() blends.
    void everyCellOfALargeGridTakesItsOwnBlend()
    {
        DrawingCase c;
        constexpr int Side = 64, Across = 40, Down = 48; // 30 MiB of tiles
        c.layout.TileWidth = c.layout.TileHeight = Side;
        c.layout.TilesAcross = Across;
        c.layout.TilesDown = Down;
        // The cells fill the output exactly, with no margin.
        c.layout.OutputWidth = Side * Across;
        c.layout.OutputHeight = Side * Down;
        const QColor grey(100, 100, 100);
        c.output.setSize(Side * Across, Side * Down);
        c.output.setImage(solidImage(Side * Across, Side * Down, grey));
        c.placement.tilesDown = Down;
        c.placement.pictures.clear();
        c.placement.differences.clear();
        // Pictures alternate while differences run from 0 to 250. As 251 is odd, the pairs repeat
        // only after 502 cells, so the 1920 cells cover every difference with both pictures.
        for (int cell = 0; cell < Across * Down; ++cell) {
            c.placement.pictures.push_back(1 + cell % 2);
            c.placement.differences.push_back(cell % 251);
        }
        c.settings.AutoCheat = true;
        c.settings.CheatExponent = cheatExponentFor(CheatLevel::Normal);
        // Needs a cache of its own, because render() without arguments makes tiles of 10 × 10.
        c.render(TileCache(c.sources, QSize(Side, Side), Framing::Whole, 0, nullptr));
        const QColor sources[] = {QColor(200, 0, 0), QColor(0, 0, 255)};
        for (int tx = 0; tx < Across; ++tx) {
            for (int ty = 0; ty < Down; ++ty) {
                // Placements run down each column before moving to the next. The cell at column 1,
                // row 2 is 1 × 48 + 2 = 50: picture 1, difference 50.
                const int cell = tx * Down + ty;
                const double cheat = cellCheatFactor(c.settings, cell % 251);
                const QColor &source = sources[cell % 2];
                const QRgb expected = qRgb(blendedChannel(source.red(), grey.red(), cheat),
                                           blendedChannel(source.green(), grey.green(), cheat),
                                           blendedChannel(source.blue(), grey.blue(), cheat));
                // One pixel per cell is enough, as sources and main picture are solid. It shifts
                // with the cell number so that different columns within the tile get tested: cell
                // 50 is read at x = 64 + 50 = 114, y = 128.
                const QRgb drawn = c.output.image().pixel(tx * Side + cell % Side, ty * Side);
                QVERIFY2(drawn == expected,
                         qPrintable(QStringLiteral("cell %1, %2").arg(tx).arg(ty)));
            }
        }
    }

    void everyPixelBlendsAsItsChannelsDo_data()
    {
        QTest::addColumn<double>("cheat");
        QTest::newRow("the tiles") << 0.0;
        QTest::newRow("halves") << 0.5;
        QTest::newRow("a fraction") << 0.37;
        QTest::newRow("the main picture") << 1.0;
    }

    /// Tiles and a main picture of noise, the last column of cells cut by the output's edge:
    /// every pixel is blendedChannel() of its tile's and the main picture's channels.
    void everyPixelBlendsAsItsChannelsDo()
    {
        QFETCH(double, cheat);
        DrawingCase c;
        c.layout.TilesAcross = 3; // 23 pixels across: the third cell keeps 3 of its columns
        c.layout.OutputWidth = 23;
        // Seeds 1, 2 and 3 give the main picture and the two tiles different noise, so a pixel
        // taken from the wrong image or position shows up.
        const QImage main = noise(23, 12, 1);
        c.output.setSize(23, 12);
        c.output.setImage(main);
        c.placement.pictures = {1, 2, 1};
        c.placement.differences = {0, 255, 7};
        c.settings.CheatFactor = cheat;
        const QImage tiles[] = {noise(10, 10, 2), noise(10, 10, 3)};
        TileCache cache(c.sources, QSize(10, 10), Framing::Whole, 1 << 20, nullptr);
        // Puts the noise tiles in place of the red and blue files. They are used only while their
        // stamps match the files, so each is kept with its file's current stamp.
        for (const qint32 j : {1, 2})
            cache.keep(j, tiles[j - 1], fileStamp(c.sources.at(j)));
        c.render(cache);
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 23; ++x) {
                const QRgb under = main.pixel(x, y);
                QRgb expected = under; // the margin below the cells
                if (y < 10) {
                    // Cells alternate between the two tiles, matching pictures 1, 2, 1: x = 21
                    // lies in the third cell and takes column 1 of the first tile.
                    const QRgb tile = tiles[(x / 10) % 2].pixel(x % 10, y);
                    expected = qRgb(blendedChannel(qRed(tile), qRed(under), cheat),
                                    blendedChannel(qGreen(tile), qGreen(under), cheat),
                                    blendedChannel(qBlue(tile), qBlue(under), cheat));
                }
                QVERIFY2(c.output.image().pixel(x, y) == expected,
                         qPrintable(QStringLiteral("pixel %1, %2").arg(x).arg(y)));
            }
        }
    }

    void keptTilesServeWhileTheirFilesAreUnchanged()
    {
        DrawingCase c;
        TileCache tiles(c.sources, QSize(10, 10), Framing::Whole, 1 << 20, nullptr);
        const QString red = c.sources.at(1);
        // Green on purpose, unlike the red file, so the colour drawn tells whether the tile came
        // from the cache or from the file.
        tiles.keep(1, solidImage(10, 10, QColor(0, 255, 0)), fileStamp(red));
        c.render(tiles);
        QCOMPARE(c.output.image().pixel(0, 0), qRgb(0, 255, 0)); // the kept tile, not the red file

        QTest::qWait(5); // a modification time of its own
        // The new picture has the same 4 × 4 dimensions, so its size gives no sign of the change;
        // the later modification time has to. The kept green tile must then be passed over and the
        // file read.
        writeSolidPicture(red, 4, 4, QColor(0, 0, 10));
        c.render(tiles);
        QCOMPARE(c.output.image().pixel(0, 0), qRgb(0, 0, 10));
    }

    void tilesThroughTheLibraryDrawTheSameMosaic_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one thread") << 1;
        QTest::newRow("eight threads") << 8;
    }

    /// Tiles loaded again through the tile library, empty and then holding them, draw the
    /// mosaic that tiles decoded afresh draw, on one thread or many.
    void tilesThroughTheLibraryDrawTheSameMosaic()
    {
        QFETCH(int, threads);
        setWorkerThreadCount(threads);
        // Restores the setting even when a failed check returns early, so that the thread count
        // does not leak into the tests that follow.
        const auto restore = qScopeGuard([] { setWorkerThreadCount(0); });
        DrawingCase c;
        c.render();
        const QImage decoded = c.output.image();
        TileLibrary library(c.dir.filePath(QStringLiteral("tiles.sqlite")));
        for (const char *state : {"empty library", "filled library"}) {
            // The last drawing left its tiles on the surface, so the main picture is put back
            // first.
            c.output.setImage(solidImage(25, 12, QColor(100, 100, 100)));
            c.render(TileCache(c.sources, QSize(10, 10), Framing::Whole, 0, &library));
            QVERIFY2(c.output.image() == decoded, state);
            // Writes out what this pass stored, so that the second pass can find it.
            library.flush();
        }
        // The blue file is large enough to be kept; the red one, smaller than its tile's bytes,
        // is loaded afresh each time.
        QCOMPARE(library.foundCount(), 1);
    }

    void tilesKeptHeldOrLoadedDrawTheSameMosaic_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one thread") << 1;
        QTest::newRow("two threads") << 2;
        QTest::newRow("eight threads") << 8;
    }

    /// However the drawing's tiles come (kept from the examination, held between the cells that
    /// take them, or loaded for every cell, each with and without the tile library), on any
    /// number of threads, the mosaic is the same; and a picture that no cell takes is never
    /// loaded, so its file may have gone bad.
    void tilesKeptHeldOrLoadedDrawTheSameMosaic()
    {
        QFETCH(int, threads);
        QTemporaryDir dir;
        SourceList sources;
        // Sizes grow from 7 × 5, smaller than a tile, to 122 × 100, and the formats alternate
        // between BMP and JPEG, so scaling up, scaling down and both decoders take part.
        for (int k = 0; k < 6; ++k) {
            QImage picture(7 + 23 * k, 5 + 19 * k, QImage::Format_RGB32);
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x)
                    picture.setPixel(
                        x, y,
                        qRgb((x * 9 + k * 50) % 256, (y * 4 + k * 70) % 256, (x * y + k) % 256));
            const QString path =
                dir.filePath(QStringLiteral("%1.%2").arg(k).arg(k % 2 ? "jpg" : "bmp"));
            writeImage(picture, path);
            sources.add(path);
        }
        const QSize tileSize(10, 8);
        Layout layout;
        layout.TileWidth = tileSize.width();
        layout.TileHeight = tileSize.height();
        layout.TilesAcross = 4;
        layout.TilesDown = 3;
        layout.OutputWidth = 40;
        layout.OutputHeight = 24;
        // Pictures 1 to 5, 6 never: some taken once, some again columns later, some mirrored.
        Placement placement;
        placement.tilesDown = 3;
        placement.pictureCount = 6;
        // Numbers above the count of 6 are mirrored pictures: 7 is picture 1, 8 is picture 2 and
        // 11 is picture 5. In threes these are the columns, so picture 1 appears in columns 0, 1
        // and 3, the last time both plain and mirrored.
        placement.pictures = {1, 2, 3, 8, 1, 4, 5, 11, 2, 1, 7, 3};
        placement.differences.assign(placement.pictures.size(), 60);
        JobSettings settings;
        FakeHost host;
        // Starts from a fresh surface on each call, so no drawing blends over an earlier one.
        const auto draw = [&](TileCache &tiles) {
            Surface output;
            output.setSize(40, 24);
            output.setImage(solidImage(40, 24, QColor(90, 140, 30)));
            renderMosaic(host, settings, layout, placement, tiles, output);
            return output.image();
        };
        // Does what an examination would leave behind: a tile for each picture with its file's
        // stamp, taken before loading. Picture 6 is left out because no cell uses it.
        const auto examine = [&](TileCache &tiles) {
            for (qint32 j = 1; j <= 5; ++j) {
                const FileStamp stamp = fileStamp(sources.at(j));
                tiles.keep(j, loadTile(sources.at(j), tileSize, Framing::Whole), stamp);
            }
        };
        TileCache reference(sources, tileSize, Framing::Whole, 1 << 20, nullptr);
        examine(reference);
        // Drawn from kept tiles alone, before the thread count changes and before picture 6 is
        // spoilt.
        const QImage expected = draw(reference);

        // From here on, loading picture 6 would fail as not a picture and end the drawing, so any
        // needless load shows up.
        writeTextFile(sources.at(6), "no longer a picture");
        setWorkerThreadCount(threads);
        const auto restore = qScopeGuard([] { setWorkerThreadCount(0); });
        TileLibrary library(dir.filePath(QStringLiteral("tiles.sqlite")));
        // 10 × 8 × 4 = 320 bytes, so the middle capacity of 640 holds two tiles, fewer than the
        // five pictures in use.
        const qint64 tileBytes = qint64(tileSize.width()) * tileSize.height() * 4;
        const std::pair<const char *, qint64> caps[] = {
            {"kept", 1 << 20}, {"two held", 2 * tileBytes}, {"none held", 0}};
        for (const auto &[capName, cap] : caps) {
            // The library comes twice so that a later pass can find what an earlier one stored. It
            // is shared by all capacities and keeps filling. The cast gives the braced list a
            // single element type.
            for (TileLibrary *libraryInUse : {(TileLibrary *)nullptr, &library, &library}) {
                TileCache tiles(sources, tileSize, Framing::Whole, cap, libraryInUse);
                // Only the largest capacity keeps tiles from an examination; with the others the
                // drawing has to fetch them itself.
                QCOMPARE(tiles.keepsExaminedTiles(), cap == 1 << 20);
                if (tiles.keepsExaminedTiles())
                    examine(tiles);
                QVERIFY2(draw(tiles) == expected,
                         qPrintable(
                             QStringLiteral("%1 tiles, %2")
                                 .arg(capName, libraryInUse ? "through the library" : "decoded")));
                library.flush();
            }
        }
        // Guards against a pass that proves nothing: the mosaics would also match if the library
        // never returned a tile.
        QVERIFY(library.foundCount() > 0);
    }

    void aPictureChangedSinceExaminationEndsTheJob()
    {
        DrawingCase c;
        // Replaces the blue picture, which the second cell needs, so the drawing cannot avoid it.
        // The job must end with an error and not leave the cell blank.
        writeTextFile(c.sources.at(2), "no longer a picture");
        try {
            c.render();
            QFAIL("the drawing went on");
        } catch (const JobError &error) {
            QCOMPARE(error.code(), ErrorCode::NotAPicture);
        }
        // A missing file must be told apart from an unreadable one by its own error code. The
        // surface may be partly drawn by now, but only the code is checked.
        QFile::remove(c.sources.at(2));
        try {
            c.render();
            QFAIL("the drawing went on");
        } catch (const JobError &error) {
            QCOMPARE(error.code(), ErrorCode::FileNotFound);
        }
    }
};

// No GUI application is needed, since the images are QImages handled in memory and in files.
QTEST_GUILESS_MAIN(TstDrawing)
#include "tst_drawing.moc"
