#include "tilecache.h"

#include "platform/parallel.h"
#include "scan.h"

namespace {

qint64 tileBytesOf(QSize tileSize)
{
    return qint64(tileSize.width()) * tileSize.height() * qint64(sizeof(QRgb));
}

} // namespace

TileCache::TileCache(const SourceList &sources, QSize tileSize, Framing framing, qint64 capBytes,
                     TileLibrary *library)
    : m_sources(sources), m_tileSize(tileSize), m_framing(framing), m_capBytes(capBytes),
      m_library(library),
      m_keepsExamined(qint64(sources.count()) * tileBytesOf(tileSize) <= capBytes),
      m_kept(m_keepsExamined ? std::size_t(sources.count()) : 0)
{
}

void TileCache::keep(qint32 j, const QImage &tile, FileStamp stamp)
{
    if (m_keepsExamined && stamp != FileStamp{})
        m_kept[std::size_t(j - 1)] = {tile, stamp};
}

void TileCache::startDrawing(std::vector<qint32> pictures)
{
    m_loads.reset();
    m_held.clear();
    m_steps.clear();
    m_steps.reserve(pictures.size());
    m_nextStep = 0;
    if (m_keepsExamined) {
        std::vector<bool> placed(m_kept.size());
        for (const qint32 j : pictures) {
            placed[std::size_t(j - 1)] = true;
            m_steps.push_back({j, false, false, false});
        }
        // The files of the pictures placed are compared with their stamps on the worker
        // threads, all at once: one at a time as the drawing came to them, they kept it waiting.
        parallelFor(int(m_kept.size()), [&](int k) {
            Kept &kept = m_kept[std::size_t(k)];
            kept.checked = false;
            kept.current = placed[std::size_t(k)] && !kept.image.isNull() &&
                           fileStamp(m_sources.at(k + 1)) == kept.stamp;
        });
        return;
    }
    // The plan is made here, whole, so that the loads can start at once in the order the
    // cells will take them.
    std::vector<qint32> usesLeft(std::size_t(m_sources.count()) + 1);
    for (const qint32 j : pictures)
        ++usesLeft[std::size_t(j)];
    std::vector<bool> held(usesLeft.size());
    const qint64 tileBytes = tileBytesOf(m_tileSize);
    qint64 heldBytes = 0;
    QStringList paths;
    for (const qint32 j : pictures) {
        const bool later = --usesLeft[std::size_t(j)] > 0;
        Step step{j, !held[std::size_t(j)], false, false};
        if (step.load) {
            paths.append(m_sources.at(j));
            step.hold = later && heldBytes + tileBytes <= m_capBytes;
        } else {
            step.release = !later;
        }
        if (step.hold || step.release) {
            held[std::size_t(j)] = step.hold;
            heldBytes += step.hold ? tileBytes : -tileBytes;
        }
        m_steps.push_back(step);
    }
    if (!paths.isEmpty())
        m_loads.emplace(std::move(paths), m_tileSize, workerThreadCount(),
                        TilePrefetcher::stampedTiles(m_tileSize, m_framing, m_library));
}

QImage TileCache::takeNext()
{
    const Step step = m_steps[m_nextStep++];
    QImage tile;
    if (m_keepsExamined) {
        tile = keptTile(step.picture);
    } else if (step.load) {
        tile = m_loads->takeNext().image;
        if (step.hold)
            m_held.emplace(step.picture, tile);
    } else {
        const auto held = m_held.find(step.picture);
        tile = held->second;
        if (step.release)
            m_held.erase(held);
    }
    if (m_nextStep == m_steps.size())
        m_loads.reset(); // every load taken: its workers are done
    return tile;
}

QImage TileCache::load(qint32 j) const
{
    FileStamp stamp;
    return loadTileThrough(m_library, m_sources.at(j), m_tileSize, m_framing, stamp);
}

QImage TileCache::keptTile(qint32 j)
{
    Kept &kept = m_kept[std::size_t(j - 1)];
    if (!kept.checked) {
        // A file changed since it was examined is drawn as it is now, in every cell.
        if (!kept.current)
            kept.image = load(j);
        kept.checked = true;
    }
    return kept.image;
}
