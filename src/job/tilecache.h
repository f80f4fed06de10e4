#pragma once

#include "tilelibrary/tilelibrary.h"
#include "tileprefetcher.h"

#include <QImage>
#include <QSize>

#include <optional>
#include <unordered_map>
#include <vector>

class SourceList;

/// The source pictures at tile size as the drawing takes them, one per cell, within a memory
/// cap that does not grow with the folder. While every picture's tile fits in the cap, the
/// examination's tiles are kept, each with its file's stamp, and the drawing takes a kept tile
/// while its file is unchanged. Otherwise none is kept: the drawing loads just the pictures it
/// places, ahead of it on the worker threads, and holds a tile that a later cell takes again
/// while the tiles held fit in the cap. Loads go through the tile library when there is one,
/// exactly as the examination loaded the pictures, and fail as they fail.
class TileCache
{
public:
    /// library may be null.
    TileCache(const SourceList &sources, QSize tileSize, Framing framing, qint64 capBytes,
              TileLibrary *library);

    /// Whether the examination's tiles are kept for the drawing.
    bool keepsExaminedTiles() const { return m_keepsExamined; }
    /// Keeps picture j's tile if the examination's tiles are kept.
    void keep(qint32 j, const QImage &tile, FileStamp stamp);

    /// Starts the drawing of pictures, the picture of each cell in the order the cells will be
    /// taken, and starts loading what is not kept.
    void startDrawing(std::vector<qint32> pictures);
    /// The tile of the next cell in the order given to startDrawing(); throws what its load
    /// threw.
    QImage takeNext();

private:
    struct Kept
    {
        QImage image;
        FileStamp stamp;
        bool current = false; // its file unchanged when the drawing started
        bool checked = false; // loaded again if it was not current, since the drawing started
    };
    /// What the drawing does at one cell.
    struct Step
    {
        qint32 picture;
        bool load;    // takes the picture's next load; otherwise it is held or kept
        bool hold;    // holds the tile it loads for a later cell
        bool release; // the last cell that takes a held tile
    };

    QImage load(qint32 j) const;
    QImage keptTile(qint32 j);

    const SourceList &m_sources;
    const QSize m_tileSize;
    const Framing m_framing;
    const qint64 m_capBytes;
    TileLibrary *const m_library;
    const bool m_keepsExamined;
    std::vector<Kept> m_kept; // picture j at j - 1, while the examination's tiles are kept

    std::vector<Step> m_steps;
    std::size_t m_nextStep = 0;
    std::optional<TilePrefetcher> m_loads;     // the drawing's loads, in the order of its steps
    std::unordered_map<qint32, QImage> m_held; // by picture, while a later cell takes it
};
