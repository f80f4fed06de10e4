#pragma once

#include "tilelibrary/tilelibrary.h"

#include <QImage>
#include <QSize>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

/// Loads source pictures at tile size on the program's worker threads, a bounded distance ahead
/// of the job's thread, which takes them one by one in list order. The loads start in list
/// order, except the last few, which start costliest first, so that the loading does not end on
/// a few long loads while the other threads have nothing left to do. A picture's failure is
/// handed over with it, so the taker meets it exactly as a failure of its own load; a picture
/// that no worker has begun when its turn comes is loaded by the taker itself, so the job never
/// waits for a thread that the system did not give.
class TilePrefetcher
{
public:
    struct Tile
    {
        QImage image;
        FileStamp stamp; // the file as it was just before it was read
    };

    /// Loads one picture at tile size, on any thread; failures are thrown.
    using Load = std::function<Tile(const QString &path)>;

    /// paths[0] is picture 1, each loaded by load. Starts loading at once, on up to
    /// threadCount worker threads. costs, when there is one for each picture, are what their
    /// loads are expected to take, in any unit (the files' sizes, say).
    TilePrefetcher(QStringList paths, QSize tileSize, int threadCount, Load load,
                   const std::vector<qint64> &costs = {});
    /// Waits for the loads under way; no other load starts.
    ~TilePrefetcher();

    TilePrefetcher(const TilePrefetcher &) = delete;
    TilePrefetcher &operator=(const TilePrefetcher &) = delete;

    /// The tile of the next picture in list order, waiting for it if need be; throws what its
    /// load threw.
    Tile takeNext();

    /// The usual load: the file's stamp, then loadTileThrough() the library, which may be null.
    static Load stampedTiles(QSize tileSize, Framing framing, TileLibrary *library);

private:
    struct Shared;
    const std::shared_ptr<Shared> m_shared;
};
