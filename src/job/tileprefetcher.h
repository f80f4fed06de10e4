#pragma once

#include "platform/joberror.h"
#include "platform/tileloader.h"

#include <QImage>
#include <QSize>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

/// Loads source pictures at tile size on worker threads, a bounded distance ahead of the
/// window's thread, which takes them one by one in list order. A picture's failure is handed
/// over with it, so the taker treats it exactly as a failure of its own load.
class TilePrefetcher
{
public:
    struct Tile
    {
        QImage image;
        FileStamp stamp; // the file as it was just before it was read
    };

    /// paths[0] is picture 1, each loaded as loadTile() loads it. Starts the workers at once.
    TilePrefetcher(QStringList paths, QSize tileSize, Framing framing, int threadCount);
    ~TilePrefetcher();

    TilePrefetcher(const TilePrefetcher &) = delete;
    TilePrefetcher &operator=(const TilePrefetcher &) = delete;

    /// The tile of the next picture in list order, waiting for it if need be; throws the
    /// JobError its load threw.
    Tile takeNext();

private:
    using Result = std::variant<Tile, JobError>;

    void work();
    /// Loads picture index + 1, its failure included.
    Result loaded(qsizetype index) const;
    /// The next result in list order from the workers, waiting for it if need be.
    Result takeLoaded();

    const QStringList m_paths;
    const QSize m_tileSize;
    const Framing m_framing;
    const qsizetype m_window; // how far the workers may run ahead of the taker

    std::mutex m_mutex;
    std::condition_variable m_resultReady;
    std::condition_variable m_roomAhead;
    qsizetype m_nextToLoad = 0;
    qsizetype m_nextToTake = 0;
    std::deque<std::optional<Result>> m_pending; // results m_nextToTake, m_nextToTake + 1, ...
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};
