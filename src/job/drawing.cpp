#include "drawing.h"

#include "imaging/surface.h"
#include "jobhost.h"
#include "layout.h"
#include "parameters.h"
#include "platform/parallel.h"
#include "progress.h"
#include "selection.h"
#include "tilecache.h"

#include <immintrin.h>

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

/// x rounded to a whole number, halves to even: adding and taking away 1.5 × 2^52 does it
/// exactly as std::nearbyint does for values this small, without a library call per channel.
int roundedHalfToEven(double x)
{
    constexpr double Rounder = 0x1.8p52;
    return int((x + Rounder) - Rounder);
}

/// One cell's blend of every channel value: the two products of blendedChannel(), made once a
/// cell rather than once a channel, so that a channel takes two look-ups, one addition and the
/// rounding, to the same bits.
struct CellBlend
{
    explicit CellBlend(double cheat)
    {
        for (int value = 0; value < 256; ++value) {
            tileShare[value] = (1 - cheat) * value;
            mainShare[value] = cheat * value;
        }
    }
    int operator()(int tile, int main) const
    {
        return roundedHalfToEven(tileShare[tile] + mainShare[main]);
    }

    double tileShare[256];
    double mainShare[256];
};

/// Blends the tile into the output at (x0, y0), pixel by pixel and channel by channel, as far
/// as the output reaches.
void drawCellByChannel(const QImage &tile, double cheat, int x0, int y0, OutputPixels output)
{
    const int width = std::min(tile.width(), output.width - x0);
    const int height = std::min(tile.height(), output.height - y0);
    const CellBlend blend(cheat);
    for (int j = 0; j < height; ++j) {
        const auto *tileLine = reinterpret_cast<const QRgb *>(tile.constScanLine(j));
        QRgb *outputLine = output.first + (y0 + j) * output.stride + x0;
        for (int i = 0; i < width; ++i) {
            const QRgb source = tileLine[i];
            const QRgb main = outputLine[i];
            outputLine[i] =
                qRgb(blend(qRed(source), qRed(main)), blend(qGreen(source), qGreen(main)),
                     blend(qBlue(source), qBlue(main)));
        }
    }
}

/// A pixel's four channels, blue first, as doubles.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d channelsOf(QRgb pixel)
{
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(int(pixel))));
}

/// drawCellByChannel() with a pixel's four channels side by side in one register: the same
/// products, sum and rounding for each channel, so the same bits, for far fewer instructions a
/// pixel.
__attribute__((target("avx2"))) void drawCellByPixel(const QImage &tile, double cheat, int x0,
                                                     int y0, OutputPixels output)
{
    const int width = std::min(tile.width(), output.width - x0);
    const int height = std::min(tile.height(), output.height - y0);
    const __m256d tileShare = _mm256_set1_pd(1 - cheat);
    const __m256d mainShare = _mm256_set1_pd(cheat);
    const __m256d rounder = _mm256_set1_pd(0x1.8p52);
    // The low byte of each channel's whole number, as qRgb() keeps it.
    const __m128i lowBytes =
        _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int j = 0; j < height; ++j) {
        const auto *tileLine = reinterpret_cast<const QRgb *>(tile.constScanLine(j));
        QRgb *outputLine = output.first + (y0 + j) * output.stride + x0;
        for (int i = 0; i < width; ++i) {
            const __m256d sum = _mm256_add_pd(_mm256_mul_pd(tileShare, channelsOf(tileLine[i])),
                                              _mm256_mul_pd(mainShare, channelsOf(outputLine[i])));
            const __m256d rounded = _mm256_sub_pd(_mm256_add_pd(sum, rounder), rounder);
            const __m128i blended = _mm_shuffle_epi8(_mm256_cvtpd_epi32(rounded), lowBytes);
            outputLine[i] = QRgb(_mm_cvtsi128_si32(blended)) | 0xff000000; // opaque
        }
    }
}

void drawCell(const QImage &tile, double cheat, int x0, int y0, OutputPixels output)
{
    static const bool byPixel = __builtin_cpu_supports("avx2");
    (byPixel ? drawCellByPixel : drawCellByChannel)(tile, cheat, x0, y0, output);
}

/// The tile mirrored left to right, in memory: the tile library keeps one tile a picture.
QImage mirroredTile(const QImage &tile)
{
    QImage mirrored = tile.mirrored(true, false);
    if (mirrored.isNull())
        throw std::bad_alloc();
    return mirrored;
}

/// How much the tiles of a band of columns may take: the cells of a band are drawn together, so
/// that the worker threads meet once a band rather than once a column.
constexpr qint64 BandBytes = qint64(8) << 20;

} // namespace

double cellCheatFactor(const JobSettings &settings, double difference)
{
    return settings.AutoCheat ? std::pow(difference / 255, settings.CheatExponent)
                              : settings.CheatFactor;
}

int blendedChannel(int tile, int main, double cheat)
{
    return roundedHalfToEven((1 - cheat) * tile + cheat * main);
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
    const qint64 columnBytes = std::max<qint64>(1, qint64(layout.TileWidth) * layout.TileHeight *
                                                       qint64(sizeof(QRgb)) * layout.TilesDown);
    const qint32 bandColumns =
        qint32(std::clamp<qint64>(BandBytes / columnBytes, 1, std::max(1, layout.TilesAcross)));
    const qint32 down = layout.TilesDown;
    std::vector<QImage> band(std::size_t(bandColumns) * std::size_t(down));
    for (qint32 first = 0; first < layout.TilesAcross; first += bandColumns) {
        const qint32 columns = std::min(bandColumns, layout.TilesAcross - first);
        for (qint32 tx = first; tx < first + columns; ++tx) {
            showProgress(host, QStringLiteral("Drawing the output picture... "),
                         double(tx * layout.TileWidth) / double(layout.OutputWidth));
            // Taken in order, so that the first cell whose picture no longer loads ends the job.
            for (qint32 ty = 0; ty < down; ++ty) {
                band[std::size_t(tx - first) * std::size_t(down) + std::size_t(ty)] =
                    tiles.takeNext();
                host.pumpEvents();
            }
        }
        // The cells cover separate pixels, so a band's are drawn together on the worker
        // threads.
        parallelFor(columns * down, [&](int k) {
            const qint32 tx = first + k / down;
            const qint32 ty = k % down;
            const std::size_t cell = placement.indexOf(tx, ty);
            const QImage &tile = band[std::size_t(k)];
            drawCell(placement.mirroredAt(cell) ? mirroredTile(tile) : tile,
                     cellCheatFactor(settings, placement.differences[cell]), tx * layout.TileWidth,
                     ty * layout.TileHeight, output);
        });
    }
}
