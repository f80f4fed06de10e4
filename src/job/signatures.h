#pragma once

#include "colourmetric.h"
#include "imaging/surface.h"

#include <QtGlobal>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class JobHost;
class SourceList;
class TileCache;
class TilePrefetcher;
struct Layout;

/// The signature entry of a picture that does not decode: far from every cell.
constexpr double CorruptSignature = 999999999;

/// A sub-grid cell's mean is the sum of its pixels times the layout's mean factor. The sum
/// behind mean, where it is a whole number from 0 to largest that meanFactor makes into mean
/// again to the bit; nothing otherwise.
inline std::optional<quint16> shortSumOf(double mean, double meanFactor,
                                         quint16 largest = std::numeric_limits<quint16>::max())
{
    const double sum = std::round(mean / meanFactor);
    if (!(sum >= 0 && sum <= largest) || sum * meanFactor != mean)
        return std::nullopt;
    return quint16(sum);
}

/// The sub-grid cell of each pixel column (or row) of a tile: floor((x / length) × factor),
/// in double precision in that order, so that large factors cut exactly as they always have.
std::vector<qint16> subgridIndices(qint32 length, qint16 subgridFactor);

/// Mean red, green and blue of each sub-grid cell of every candidate: the source pictures 1 to
/// count and, when mirrors are taken too, picture j mirrored left to right at count + j. Entry
/// (c, r, j) sits at ((c × factor) + r) × slotCount + j, so that one sub-grid cell of all
/// candidates is contiguous and a cell is compared with every one in one sweep. Slot 0 is never
/// filled. The means are written as doubles and may then be kept as the 16-bit pixel sums they
/// were made from (compact()), which give them back to the bit.
class TileSignatures
{
public:
    /// Re-creates the tables, all zero, for pictures 1 to pictureSlots - 1 and their mirrors if
    /// asked; OutOfMemory when they cannot be allocated.
    void reset(qint16 subgridFactor, qint32 pictureSlots, bool withMirrors = false);

    qint16 subgridFactor() const { return m_subgridFactor; }
    qint32 slotCount() const { return m_slotCount; }
    qint32 pictureCount() const { return m_pictureCount; }
    qint32 candidateCount() const { return m_slotCount - 1; }
    bool withMirrors() const { return candidateCount() > m_pictureCount; }
    std::size_t index(int c, int r, qint32 j) const
    {
        return (std::size_t(c) * m_subgridFactor + std::size_t(r)) * std::size_t(m_slotCount) +
               std::size_t(j);
    }
    /// The means to write, channel 0 red, 1 green, 2 blue; until compact() keeps them as sums.
    std::vector<double> &channel(int k)
    {
        Q_ASSERT(!isCompact()); // the means are gone
        return m_channels[k];
    }

    /// Keeps the tables as 16-bit sums where every mean is CorruptSignature or such a sum times
    /// meanFactor, as signatureOf() makes them: a quarter of the memory, and a quarter of what
    /// the comparison of each cell with every candidate reads. Otherwise, or should the sums
    /// not fit in memory, the means stay as they are.
    void compact(double meanFactor);
    bool isCompact() const { return !m_sums[0].empty(); }

    /// Entry at of a channel, kept either way.
    double mean(int k, std::size_t at) const
    {
        return isCompact() ? meanOfSum(m_sums[k][at]) : m_channels[k][at];
    }
    /// length entries of a channel from at on: where the means are kept, or written into
    /// buffer from their sums.
    const double *means(int k, std::size_t at, std::size_t length, double *buffer) const
    {
        if (!isCompact())
            return m_channels[k].data() + at;
        const quint16 *sums = m_sums[k].data() + at;
        // Every product is taken and m_meanFactor read once, so that the loop is vectorized.
        const double factor = m_meanFactor;
        for (std::size_t i = 0; i < length; ++i) {
            const double mean = double(sums[i]) * factor;
            buffer[i] = sums[i] == CorruptSum ? CorruptSignature : mean;
        }
        return buffer;
    }

    /// Once compact: the sums of a channel from entry at on, each the mean over meanFactor()
    /// or CorruptSum.
    const quint16 *sums(int k, std::size_t at) const { return m_sums[k].data() + at; }
    double meanFactor() const { return m_meanFactor; }
    /// A corrupt picture's entries, which no sum of pixels reaches below 65535.
    static constexpr quint16 CorruptSum = 0xFFFF;

private:
    double meanOfSum(quint16 sum) const
    {
        return sum == CorruptSum ? CorruptSignature : double(sum) * m_meanFactor;
    }

    qint16 m_subgridFactor = 0;
    qint32 m_slotCount = 0;
    qint32 m_pictureCount = 0;
    std::vector<double> m_channels[3];
    double m_meanFactor = 0;
    std::vector<quint16> m_sums[3]; // once compact
};

/// One cell's (or one tile's) signature: three channel means per sub-grid cell, at c × factor + r.
struct CellSignatures
{
    std::vector<double> channels[3];
};

/// Sums the pixels of a tile-sized area of image at (left, top) per sub-grid cell and scales
/// the sums by meanFactor; pixel column x goes to sub-grid column columnCells[x]. An area that
/// reaches past the image's right or bottom edge repeats the edge's last column and row.
void signatureOf(const Surface &image, int left, int top, const Layout &layout,
                 const std::vector<qint16> &columnCells, const std::vector<qint16> &rowCells,
                 CellSignatures &signature);

/// Writes source pictures' entries into signatures, with their mirrored ones where the
/// signatures take mirrors. Each picture's entries are its own, so pictures are written on any
/// thread in any order.
class SourceSignatureWriter
{
public:
    /// layout and signatures must outlive the writer.
    SourceSignatureWriter(const Layout &layout, TileSignatures &signatures);
    /// Picture j's entries from its tile.
    void write(qint32 j, const Surface &tile) const;
    /// Picture j's entries as a picture that does not decode.
    void writeCorrupt(qint32 j) const;

private:
    void reduce(const Surface &tile, const std::vector<qint16> &columnCells, qint32 slot) const;

    const Layout &m_layout;
    TileSignatures &m_signatures;
    const std::vector<qint16> m_columnCells;
    const std::vector<qint16> m_rowCells;
    const std::vector<qint16> m_mirroredColumnCells;
};

/// Source pictures whose entries were written before examineSources(), in any order: picture j
/// at j - 1 is set when its entries are written; corrupt of them do not decode.
struct ExaminedSources
{
    std::vector<char> written;
    qint32 corrupt = 0;
};

/// Examines every source picture in list order into signatures, showing each and pumping
/// before it is taken: those that ahead has not written from tiles, which loads them ahead as
/// cache loads them for the drawing: cache may keep the tile, and the worker threads reduce it
/// to its signature. Signatures made with mirrors get each picture's mirrored signature too. A
/// picture that does not decode gets CorruptSignature; the count, those of ahead included, is
/// reported and returned, and 12223 is thrown when every picture is corrupt. The signatures are
/// left compact where they can be.
qint32 examineSources(JobHost &host, const Layout &layout, const SourceList &sources,
                      TilePrefetcher &tiles, TileSignatures &signatures, TileCache &cache,
                      const ExaminedSources &ahead = {});

/// Computes the RGB differences of one cell's signature to every candidate, into differences
/// (candidates 1 to count at positions 0 to count - 1).
void compareWithPictures(const CellSignatures &cell, const TileSignatures &signatures,
                         std::span<double> differences);

/// A difference above this can only be a corrupt picture's, in any metric.
constexpr double CorruptDifference = CorruptSignature / 2;

/// Compares cells with the candidates of signatures in a colour metric. The tables are taken to
/// the metric's space once, when first compared there (a search that reads the RGB sums never
/// asks for them), and each cell once before it is compared; the RGB difference,
/// which the score and the cheat factor keep whatever the metric, is at hand for any pair.
class PictureComparer
{
public:
    /// signatures must outlive the comparer.
    PictureComparer(const TileSignatures &signatures, ColourMetric metric);

    ColourMetric metric() const { return m_metric; }
    const TileSignatures &signatures() const { return m_rgb; }
    /// The cell's RGB signature in the metric's space.
    void convert(const CellSignatures &rgb, CellSignatures &inMetric) const;
    /// The differences of a cell, in the metric's space, to candidates 1 to count, at 0 to
    /// count - 1.
    void compare(const CellSignatures &inMetric, std::span<double> differences) const;
    /// The differences of several cells at once, each as compare() gives it alone: cell i's at
    /// i × count. Faster than one by one, as the candidates' entries are read once for all.
    void compare(std::span<const CellSignatures> inMetric, std::span<double> differences) const;
    /// One of them, to the bit as compare() gives it.
    double difference(const CellSignatures &inMetric, qint32 candidate) const;
    /// The RGB difference of a cell's RGB signature to a candidate.
    double rgbDifference(const CellSignatures &rgb, qint32 candidate) const;
    /// rgbDifference() of a signature kept as its sub-grid sums, channel by channel, which
    /// meanFactor makes its means as signatureOf() does, to the bit as the means give it.
    double rgbDifferenceOfSums(std::span<const quint16> sums, double meanFactor,
                               qint32 candidate) const;

private:
    /// The tables in the metric's space, unless it is RGB; built by the first thread to ask.
    const TileSignatures &converted() const;

    const TileSignatures &m_rgb;
    const ColourMetric m_metric;
    mutable std::once_flag m_convertedOnce;
    mutable TileSignatures m_converted;
};

/// One cell as the examination hands it over.
struct ExaminedCell
{
    qint32 tx;
    qint32 ty;
    /// In the comparer's metric, candidate 1 at 0; empty unless the visitor needs them.
    std::span<const double> differences;
    const CellSignatures &rgb;
    const CellSignatures &inMetric;
};

/// What the examination does with each cell. Columns are announced in order, a few ahead of
/// the one being visited; the cells of the columns announced are prepared on the worker
/// threads in any order, and each column, once prepared, is visited on the calling thread,
/// the columns in order and each top to bottom.
class CellVisitor
{
public:
    virtual ~CellVisitor() = default;
    /// Whether the cells come with their differences; without them, prepare() finds what it
    /// needs itself.
    virtual bool needsDifferences() const { return true; }
    /// On the calling thread, before any cell of column tx is prepared.
    virtual void expect(qint32 /*tx*/) {}
    /// On any thread, beside other cells being prepared and earlier cells being visited:
    /// whatever needs this cell alone.
    virtual void prepare(const ExaminedCell & /*cell*/) {}
    /// On the calling thread, once the cell is prepared, after every earlier cell.
    virtual void visit(const ExaminedCell &cell) = 0;
};

/// Examines every cell of the output surface, column by column. The cells are computed and
/// prepared on the worker threads, and on the calling thread while it waits for a column, a
/// few columns ahead of the one visited; before each cell is visited, events are pumped. The
/// columns in flight hold no more than entriesInFlight differences, or two columns' where that
/// is more. A failure to examine a cell comes once the cells before it are visited.
void examineCells(JobHost &host, const Layout &layout, const Surface &outputSurface,
                  const PictureComparer &comparer, CellVisitor &visitor, qint64 entriesInFlight);
