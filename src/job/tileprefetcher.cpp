#include "tileprefetcher.h"

#include "platform/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numeric>
#include <optional>
#include <variant>
#include <vector>

namespace {

/// How much the tiles loaded ahead may take: enough that one slow picture (a large GIF, say)
/// does not stall the other workers behind it, little beside the rest of a job.
constexpr qint64 AheadBytes = qint64(16) << 20;

/// Enough that the workers never wait for room while the taker keeps up.
constexpr qsizetype MostTilesAhead = 1024;

/// How many of the last pictures, for each thread, start costliest first: enough that the
/// costliest of them start a few loads before the end, and few enough that the taker, which
/// takes them in list order, has little left to take once they are loaded.
constexpr qsizetype EndingLoadsPerThread = 8;

qsizetype tilesAhead(QSize tileSize, int threadCount, qsizetype pictures)
{
    const qint64 tileBytes = std::max<qint64>(1, qint64(tileSize.width()) * tileSize.height() * 4);
    const qint64 ahead = std::max<qint64>(4 * qint64(threadCount), AheadBytes / tileBytes);
    return std::max<qsizetype>(1, std::min({qsizetype(ahead), MostTilesAhead, pictures}));
}

/// The last pictures of count in the order their loads start: costliest first, the same costs
/// in list order. As many as EndingLoadsPerThread for each thread, half the window at most, so
/// that the first of them find room while the taker is no further behind; none without a cost
/// for every picture.
std::vector<qsizetype> endingOrder(qsizetype count, qsizetype window, int threadCount,
                                   const std::vector<qint64> &costs)
{
    if (qsizetype(costs.size()) != count)
        return {};
    std::vector<qsizetype> ending(
        std::size_t(std::min({count, window / 2, EndingLoadsPerThread * qsizetype(threadCount)})));
    std::iota(ending.begin(), ending.end(), count - qsizetype(ending.size()));
    std::stable_sort(ending.begin(), ending.end(), [&costs](qsizetype a, qsizetype b) {
        return costs[std::size_t(a)] > costs[std::size_t(b)];
    });
    return ending;
}

} // namespace

/// What the worker tasks share with the taker; a task that starts after the prefetcher has
/// gone finds it closed.
struct TilePrefetcher::Shared
{
    using Result = std::variant<Tile, std::exception_ptr>;

    Shared(QStringList paths, QSize tileSize, int threadCount, Load load,
           const std::vector<qint64> &costs)
        : paths(std::move(paths)), load(std::move(load)),
          window(tilesAhead(tileSize, threadCount, this->paths.size())),
          maxTasks(std::max(1, std::min<int>(threadCount, int(this->paths.size())))),
          ending(endingOrder(this->paths.size(), window, threadCount, costs)),
          endingStart(this->paths.size() - qsizetype(ending.size())), endingClaimed(ending.size()),
          results(std::size_t(window))
    {
    }

    Result loaded(qsizetype index) const
    {
        try {
            return load(paths[index]);
        } catch (...) {
            return std::current_exception();
        }
    }

    // The members below are called with mutex held.
    /// The picture whose load starts next, while nextToClaim is short of the end.
    qsizetype nextInOrder() const
    {
        return nextToClaim < endingStart ? nextToClaim
                                         : ending[std::size_t(nextToClaim - endingStart)];
    }
    bool isClaimed(qsizetype index) const
    {
        return index < endingStart ? index < nextToClaim
                                   : bool(endingClaimed[std::size_t(index - endingStart)]);
    }
    bool canClaim() const
    {
        return !closed && nextToClaim < paths.size() && nextInOrder() < nextToTake + window;
    }
    /// Claims index: the next in order, or the taker's own turn that no worker has begun.
    qsizetype claim(qsizetype index)
    {
        ++loading;
        if (index < endingStart)
            ++nextToClaim; // always the next in order
        else
            endingClaimed[std::size_t(index - endingStart)] = true;
        while (nextToClaim >= endingStart && nextToClaim < paths.size() &&
               endingClaimed[std::size_t(nextInOrder() - endingStart)])
            ++nextToClaim;
        return index;
    }
    std::optional<Result> &resultOf(qsizetype index)
    {
        return results[std::size_t(index % window)];
    }
    /// Runs the load of index unlocked and files its result.
    void loadClaimed(std::unique_lock<std::mutex> &lock, qsizetype index)
    {
        lock.unlock();
        Result result = loaded(index);
        lock.lock();
        resultOf(index) = std::move(result);
        --loading;
        // Only the taker's turn and the last load of a closed prefetcher are waited for: a
        // wake for every load would take the core from a worker each time. The waiter is woken
        // once the lock is free, so that it does not wake only to wait for the lock.
        if (index == nextToTake || (closed && loading == 0)) {
            lock.unlock();
            changed.notify_all();
            lock.lock();
        }
    }
    /// Queues worker tasks while there is room ahead, up to maxTasks at once. A task loads
    /// pictures in turn until there is no room left, then ends; taking a tile makes room.
    void topUp(const std::shared_ptr<Shared> &self)
    {
        for (; tasks < maxTasks && canClaim(); ++tasks) {
            startOnWorkerThread([self] {
                std::unique_lock lock(self->mutex);
                while (self->canClaim())
                    self->loadClaimed(lock, self->claim(self->nextInOrder()));
                --self->tasks;
            });
        }
    }

    const QStringList paths;
    const Load load;
    const qsizetype window; // how far the workers may run ahead of the taker
    const int maxTasks;
    // The loads start in list order up to endingStart, then in the order of ending.
    const std::vector<qsizetype> ending;
    const qsizetype endingStart;

    std::mutex mutex;
    std::condition_variable changed;
    qsizetype nextToClaim = 0;       // in loading order
    std::vector<char> endingClaimed; // by picture, from endingStart
    qsizetype nextToTake = 0;
    // Picture i's result at i % window, from its load until it is taken: made at the start, so
    // that a worker never allocates outside its load.
    std::vector<std::optional<Result>> results;
    int tasks = 0;   // worker tasks queued or at work
    int loading = 0; // loads under way, the taker's included
    bool closed = false;
};

TilePrefetcher::TilePrefetcher(QStringList paths, QSize tileSize, int threadCount, Load load,
                               const std::vector<qint64> &costs)
    : m_shared(
          std::make_shared<Shared>(std::move(paths), tileSize, threadCount, std::move(load), costs))
{
    const std::lock_guard lock(m_shared->mutex);
    m_shared->topUp(m_shared);
}

TilePrefetcher::~TilePrefetcher()
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->closed = true;
    m_shared->changed.wait(lock, [this] { return m_shared->loading == 0; });
}

TilePrefetcher::Tile TilePrefetcher::takeNext()
{
    Shared &shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    std::optional<Shared::Result> &next = shared.resultOf(shared.nextToTake);
    while (!next) {
        if (!shared.isClaimed(shared.nextToTake))
            shared.loadClaimed(lock, shared.claim(shared.nextToTake)); // no worker has begun it
        else
            shared.changed.wait(lock);
    }
    Shared::Result result = std::move(*next);
    next.reset();
    ++shared.nextToTake;
    shared.topUp(m_shared);
    lock.unlock();
    if (auto *failure = std::get_if<std::exception_ptr>(&result))
        std::rethrow_exception(*failure);
    return std::get<Tile>(std::move(result));
}

TilePrefetcher::Load TilePrefetcher::stampedTiles(QSize tileSize, Framing framing,
                                                  TileLibrary *library)
{
    return [tileSize, framing, library](const QString &path) {
        Tile tile;
        tile.image = loadTileThrough(library, path, tileSize, framing, tile.stamp);
        return tile;
    };
}
