#include "drawing.h"

#include "jobhost.h"
#include "layout.h"
#include "parameters.h"
#include "platform/surface.h"
#include "progress.h"
#include "selection.h"
#include "tilecache.h"

#include <cmath>

double cellCheatFactor(const JobSettings &settings, double difference)
{
    return settings.AutoCheat ? std::pow(difference / 255, settings.CheatExponent)
                              : settings.CheatFactor;
}

int blendedChannel(int tile, int main, double cheat)
{
    return int(std::nearbyint((1 - cheat) * tile + cheat * main));
}

void renderMosaic(JobHost &host, const JobSettings &settings, const Layout &layout,
                  const Placement &placement, const TileCache &tiles, Surface &outputSurface)
{
    for (qint32 tx = 0; tx < layout.TilesAcross; ++tx) {
        const int x0 = tx * layout.TileWidth;
        showProgress(host, QStringLiteral("Drawing the output picture... "),
                     double(x0) / double(layout.OutputWidth));
        for (qint32 ty = 0; ty < layout.TilesDown; ++ty) {
            const int y0 = ty * layout.TileHeight;
            host.pumpEvents();
            const std::size_t cell = placement.indexOf(tx, ty);
            const double cheat = cellCheatFactor(settings, placement.differences[cell]);
            const QImage tile = tiles.tile(placement.pictures[cell]);
            for (int j = 0; j < layout.TileHeight; ++j) {
                const auto *tileLine = reinterpret_cast<const QRgb *>(tile.constScanLine(j));
                QRgb *outputLine = outputSurface.row(y0 + j) + x0;
                for (int i = 0; i < layout.TileWidth; ++i) {
                    const QRgb source = tileLine[i];
                    const QRgb main = outputLine[i];
                    outputLine[i] = qRgb(blendedChannel(qRed(source), qRed(main), cheat),
                                         blendedChannel(qGreen(source), qGreen(main), cheat),
                                         blendedChannel(qBlue(source), qBlue(main), cheat));
                }
            }
        }
    }
}
