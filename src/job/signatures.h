#pragma once

#include "imaging/surface.h"

#include <QtGlobal>

#include <functional>
#include <span>
#include <vector>

class JobHost;
class SourceList;
class TileCache;
class TilePrefetcher;
struct Layout;

/// A colour split into its channels.
struct Rgb
{
    qint32 red = 0;
    qint32 green = 0;
    qint32 blue = 0;
};

/// Splits 0x00BBGGRR; -1 (outside a surface) gives -1 in every channel.
Rgb colortorgb(PackedColour colour);

/// The signature entry of a picture that does not decode: far from every cell.
constexpr double CorruptSignature = 999999999;

constexpr qint32 AllPicturesCorruptError = 12223;

/// The sub-grid cell of each pixel column (or row) of a tile: floor((x / length) × factor),
/// in double precision in that order, so that large factors cut exactly as they always have.
std::vector<qint16> subgridIndices(qint32 length, qint16 subgridFactor);

/// Mean red, green and blue of each sub-grid cell of every source picture. Entry (c, r, j) sits
/// at ((c × factor) + r) × pictureSlots + j, so that one sub-grid cell of all pictures is
/// contiguous and a cell is compared with every picture in one sweep. Slot 0 is never filled.
class TileSignatures
{
public:
    /// Re-creates the tables, all zero, for pictures 0 to pictureSlots - 1; OutOfMemory when they
    /// cannot be allocated.
    void reset(qint16 subgridFactor, qint32 pictureSlots);

    qint16 subgridFactor() const { return m_subgridFactor; }
    qint32 slotCount() const { return m_slotCount; }
    std::size_t index(int c, int r, qint32 j) const
    {
        return (std::size_t(c) * m_subgridFactor + std::size_t(r)) * std::size_t(m_slotCount) +
               std::size_t(j);
    }
    /// Channel 0 red, 1 green, 2 blue.
    std::vector<double> &channel(int k) { return m_channels[k]; }
    const std::vector<double> &channel(int k) const { return m_channels[k]; }

private:
    qint16 m_subgridFactor = 0;
    qint32 m_slotCount = 0;
    std::vector<double> m_channels[3];
};

/// One cell's (or one tile's) signature: three channel means per sub-grid cell, at c × factor + r.
struct CellSignatures
{
    std::vector<double> channels[3];
};

/// Sums the pixels of a tile-sized area of image at (left, top) per sub-grid cell and scales
/// the sums by meanFactor.
void signatureOf(const Surface &image, int left, int top, const Layout &layout,
                 const std::vector<qint16> &columnCells, const std::vector<qint16> &rowCells,
                 CellSignatures &signature);

/// Examines every source picture in list order into signatures, showing each and pumping
/// before it is taken from tiles, which loads them ahead as cache loads them for the drawing:
/// the tile goes to tileSurface, and cache may keep it. A picture that does not decode gets
/// CorruptSignature; the count is reported and returned, and 12223 is thrown when every picture
/// is corrupt.
qint32 examineSources(JobHost &host, const Layout &layout, const SourceList &sources,
                      TilePrefetcher &tiles, Surface &tileSurface, TileSignatures &signatures,
                      TileCache &cache);

/// Computes the differences of one cell's signature to every picture, into differences
/// (pictures 1 to count at positions 0 to count - 1).
void compareWithPictures(const CellSignatures &cell, const TileSignatures &signatures,
                         std::span<double> differences);

/// Receives each cell, in order, with its differences to pictures 1 to count (at 0 to count - 1).
using CellVisitor = std::function<void(qint32 tx, qint32 ty, std::span<const double> differences)>;

/// Examines every cell of the output surface, column by column. The cells of a column are
/// computed together on the worker threads; then, cell by cell, events are pumped and the
/// cell is handed to visit. Only one column's differences are held at a time.
void examineCells(JobHost &host, const Layout &layout, const Surface &outputSurface,
                  const TileSignatures &signatures, const CellVisitor &visit);
