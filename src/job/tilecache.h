#pragma once

#include "platform/tileloader.h"

#include <QImage>
#include <QSize>

#include <vector>

class SourceList;

/// The tiles of the examination, kept for the drawing up to a memory budget, each with the
/// stamp of its file when it was read. The drawing gets a kept tile while its file is
/// unchanged, and loads the picture again otherwise, failing as that load fails.
class TileCache
{
public:
    TileCache(const SourceList &sources, QSize tileSize, Framing framing, qint64 budgetBytes);

    /// Keeps picture j's tile if the budget allows.
    void keep(qint32 j, const QImage &tile, FileStamp stamp);

    /// Picture j at tile size.
    QImage tile(qint32 j) const;

    /// How the pictures are fitted to the tile's shape.
    Framing framing() const { return m_framing; }

private:
    struct Kept
    {
        QImage image;
        FileStamp stamp;
    };

    const SourceList &m_sources;
    const QSize m_tileSize;
    const Framing m_framing;
    qint64 m_spareBytes;
    std::vector<Kept> m_kept; // picture j at j - 1
};
