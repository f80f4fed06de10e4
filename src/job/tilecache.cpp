#include "tilecache.h"

#include "scan.h"

TileCache::TileCache(const SourceList &sources, QSize tileSize, Framing framing, qint64 budgetBytes,
                     TileLibrary *library)
    : m_sources(sources), m_tileSize(tileSize), m_framing(framing), m_library(library),
      m_spareBytes(budgetBytes), m_kept(std::size_t(sources.count()))
{
}

void TileCache::keep(qint32 j, const QImage &tile, FileStamp stamp)
{
    if (stamp == FileStamp{} || tile.sizeInBytes() > m_spareBytes)
        return;
    m_spareBytes -= tile.sizeInBytes();
    m_kept[std::size_t(j - 1)] = {tile, stamp};
}

QImage TileCache::tile(qint32 j) const
{
    const Kept &kept = m_kept[std::size_t(j - 1)];
    const QString &path = m_sources.at(j);
    if (!kept.image.isNull() && fileStamp(path) == kept.stamp)
        return kept.image;
    FileStamp stamp;
    return loadTileThrough(m_library, path, m_tileSize, m_framing, stamp);
}
