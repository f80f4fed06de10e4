#pragma once

#include <QtGlobal>

#include <functional>

class JobHost;
class SourceList;
class Surface;
struct JobSettings;

/// The geometry of one job's mosaic, fixed before any picture is examined.
struct Layout
{
    float MainWidth = 0;
    float MainHeight = 0;
    float OutputWidth = 0;
    float OutputHeight = 0;
    qint32 TilesAcross = 0;
    qint32 TilesDown = 0;
    qint32 UncoveredX = 0;
    qint32 UncoveredY = 0;
    /// Turns the sum over one sub-grid cell of a tile into its mean.
    double MeanFactor = 0;
    qint32 TileWidth = 0;
    qint32 TileHeight = 0;
    qint16 SubgridFactor = 0;

    qint64 cellCount() const { return qint64(TilesAcross) * TilesDown; }
};

/// Checks a layout whose main and output sizes are known; throws to refuse it.
using OutputSizeCheck = std::function<void(const Layout &)>;

/// Loads the main picture upright, stretched over outputSurface at OutputSizeFactor times its
/// size. Returns the layout's main and output sizes. checkOutput sees them once the surface is
/// sized and before the picture is stretched over it, the slow part for a huge output.
Layout loadMainPicture(const JobSettings &settings, Surface &outputSurface,
                       const OutputSizeCheck &checkOutput = {});

/// After the scan: sizes tileSurface to one tile and works out the tile grid. With fillEdges a
/// last column and row of cells that no whole tile fits are counted in, and no pixel is left
/// uncovered.
void planTileGrid(const JobSettings &settings, Surface &tileSurface, Layout &layout,
                  bool fillEdges = false);

/// Asks whether to go on (and again for a huge output), computes MeanFactor and warns about
/// heavy jobs. A No throws 12351.
void confirmLayout(JobHost &host, qint32 pictureCount, Layout &layout);

/// SubgridFactor² × ((1 / TileWidth) / TileHeight), in that order.
double meanFactor(qint16 subgridFactor, qint32 tileWidth, qint32 tileHeight);
