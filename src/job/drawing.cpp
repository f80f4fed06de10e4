#include "drawing.h"

#include "imaging/surface.h"
#include "jobhost.h"
#include "layout.h"
#include "parameters.h"
#include "platform/parallel.h"
#include "progress.h"
#include "selection.h"
#include "tilecache.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

/// The output's pixels, taken once on the window's thread: Surface::row() on the worker
/// threads would each detach the image.
struct OutputPixels
{
    QRgb *first;
    qsizetype stride; // in pixels
    int width;
    int height;
};

/// Blends the tile into the output at (x0, y0), pixel by pixel and channel by channel, as far
/// as the output reaches.
void drawCell(const QImage &tile, double cheat, int x0, int y0, OutputPixels output)
{
    const int width = std::min(tile.width(), output.width - x0);
    const int height = std::min(tile.height(), output.height - y0);
    for (int j = 0; j < height; ++j) {
        const auto *tileLine = reinterpret_cast<const QRgb *>(tile.constScanLine(j));
        QRgb *outputLine = output.first + (y0 + j) * output.stride + x0;
        for (int i = 0; i < width; ++i) {
            const QRgb source = tileLine[i];
            const QRgb main = outputLine[i];
            outputLine[i] = qRgb(blendedChannel(qRed(source), qRed(main), cheat),
                                 blendedChannel(qGreen(source), qGreen(main), cheat),
                                 blendedChannel(qBlue(source), qBlue(main), cheat));
        }
    }
}

/// The tile mirrored left to right, in memory: the tile library keeps one tile a picture.
QImage mirroredTile(const QImage &tile)
{
    QImage mirrored = tile.mirrored(true, false);
    if (mirrored.isNull())
        throw std::bad_alloc();
    return mirrored;
}

} // namespace

double cellCheatFactor(const JobSettings &settings, double difference)
{
    return settings.AutoCheat ? std::pow(difference / 255, settings.CheatExponent)
                              : settings.CheatFactor;
}

int blendedChannel(int tile, int main, double cheat)
{
    // Adding and taking away 1.5 × 2^52 rounds to a whole number, halves to even, exactly as
    // std::nearbyint does for values this small, without a library call per channel.
    constexpr double Rounder = 0x1.8p52;
    const double blended = (1 - cheat) * tile + cheat * main;
    return int((blended + Rounder) - Rounder);
}

void renderMosaic(JobHost &host, const JobSettings &settings, const Layout &layout,
                  const Placement &placement, TileCache &tiles, Surface &outputSurface)
{
    // Columns without a cell still show their progress.
    const OutputPixels output =
        layout.cellCount() == 0
            ? OutputPixels{nullptr, 0, 0, 0}
            : OutputPixels{outputSurface.row(0),
                           outputSurface.image().bytesPerLine() / qsizetype(sizeof(QRgb)),
                           outputSurface.image().width(), outputSurface.image().height()};
    std::vector<qint32> pictures;
    pictures.reserve(std::size_t(layout.cellCount()));
    for (qint32 tx = 0; tx < layout.TilesAcross; ++tx)
        for (qint32 ty = 0; ty < layout.TilesDown; ++ty)
            pictures.push_back(placement.pictureAt(placement.indexOf(tx, ty)));
    tiles.startDrawing(std::move(pictures));
    std::vector<QImage> column(std::size_t(layout.TilesDown));
    for (qint32 tx = 0; tx < layout.TilesAcross; ++tx) {
        const int x0 = tx * layout.TileWidth;
        showProgress(host, QStringLiteral("Drawing the output picture... "),
                     double(x0) / double(layout.OutputWidth));
        // Taken in order, so that the first cell whose picture no longer loads ends the job.
        for (QImage &tile : column)
            tile = tiles.takeNext();
        // The cells of a column cover separate pixels, so they are drawn together on the
        // worker threads.
        parallelFor(layout.TilesDown, [&](int ty) {
            const std::size_t cell = placement.indexOf(tx, ty);
            const QImage &tile = column[std::size_t(ty)];
            drawCell(placement.mirroredAt(cell) ? mirroredTile(tile) : tile,
                     cellCheatFactor(settings, placement.differences[cell]), x0,
                     ty * layout.TileHeight, output);
        });
        for (qint32 ty = 0; ty < layout.TilesDown; ++ty)
            host.pumpEvents();
    }
}
