#include "tileprefetcher.h"

#include <algorithm>
#include <system_error>

namespace {

/// How much the tiles loaded ahead may take: enough that one slow picture (a large GIF, say)
/// does not stall the other workers behind it.
constexpr qint64 AheadBytes = qint64(64) << 20;

qsizetype tilesAhead(QSize tileSize, int threadCount)
{
    const qint64 tileBytes = std::max<qint64>(1, qint64(tileSize.width()) * tileSize.height() * 4);
    return qsizetype(std::max<qint64>(4 * qint64(threadCount), AheadBytes / tileBytes));
}

} // namespace

TilePrefetcher::TilePrefetcher(QStringList paths, QSize tileSize, Framing framing, int threadCount)
    : m_paths(std::move(paths)), m_tileSize(tileSize), m_framing(framing),
      m_window(tilesAhead(tileSize, threadCount))
{
    const int workers = std::max(1, std::min<int>(threadCount, int(m_paths.size())));
    m_workers.reserve(std::size_t(workers));
    for (int k = 0; k < workers; ++k) {
        try {
            m_workers.emplace_back(&TilePrefetcher::work, this);
        } catch (const std::system_error &) {
            break; // the system is short of threads: fewer workers, or none and takeNext() loads
        }
    }
}

TilePrefetcher::~TilePrefetcher()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_roomAhead.notify_all();
    for (std::thread &worker : m_workers)
        worker.join();
}

void TilePrefetcher::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_roomAhead.wait(lock, [this] {
            return m_stopping ||
                   (m_nextToLoad < m_paths.size() && m_nextToLoad < m_nextToTake + m_window);
        });
        if (m_stopping)
            return;
        const qsizetype index = m_nextToLoad++;
        m_pending.resize(std::size_t(m_nextToLoad - m_nextToTake));
        lock.unlock();

        Result result = loaded(index);

        lock.lock();
        m_pending[std::size_t(index - m_nextToTake)] = std::move(result);
        m_resultReady.notify_all();
    }
}

TilePrefetcher::Result TilePrefetcher::loaded(qsizetype index) const
{
    try {
        const FileStamp stamp = fileStamp(m_paths[index]);
        return Tile{loadTile(m_paths[index], m_tileSize, m_framing), stamp};
    } catch (const JobError &error) {
        return error;
    } catch (const std::bad_alloc &) {
        return JobError(ErrorCode::OutOfMemory,
                        QStringLiteral("Out of memory loading %1.").arg(m_paths[index]));
    }
}

TilePrefetcher::Result TilePrefetcher::takeLoaded()
{
    std::unique_lock lock(m_mutex);
    m_resultReady.wait(lock,
                       [this] { return !m_pending.empty() && m_pending.front().has_value(); });
    Result result = std::move(*m_pending.front());
    m_pending.pop_front();
    ++m_nextToTake;
    lock.unlock();
    m_roomAhead.notify_all();
    return result;
}

TilePrefetcher::Tile TilePrefetcher::takeNext()
{
    Result result = m_workers.empty() ? loaded(m_nextToTake++) : takeLoaded();
    if (auto *error = std::get_if<JobError>(&result))
        throw *error;
    return std::get<Tile>(std::move(result));
}
