#pragma once

#include <QtGlobal>

#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class JobHost;
class PictureFile;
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

/// The main picture, read and sized, before it is stretched over the output.
class MainPicture
{
public:
    /// Reads the main picture and works out the layout's main and output sizes; checkOutput
    /// sees them and may refuse them by throwing. Nothing of the output's size is allocated yet.
    MainPicture(const JobSettings &settings, const OutputSizeCheck &checkOutput = {});
    ~MainPicture();

    /// The main and output sizes.
    const Layout &layout() const { return m_layout; }
    /// Stretches the picture upright over outputSurface at OutputSizeFactor times its size,
    /// the slow part for a huge output; SurfaceTooLarge when there is no room for it.
    void stretchOver(Surface &outputSurface) const;

private:
    std::unique_ptr<PictureFile> m_file;
    QString m_path;
    Layout m_layout;
    QSize m_outputSize;
};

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
