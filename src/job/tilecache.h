#pragma once

#include "tilelibrary/tilelibrary.h"

#include <QImage>
#include <QSize>

#include <vector>

class SourceList;

/// The tiles of the examination, kept for the drawing up to a memory budget, each with the
/// stamp of its file when it was read. The drawing gets a kept tile while its file is
/// unchanged, and loads the picture again otherwise (through the tile library when there is
/// one), failing as that load fails.
class TileCache
{
public:
    /// library may be null.
    TileCache(const SourceList &sources, QSize tileSize, Framing framing, qint64 budgetBytes,
              TileLibrary *library);

    /// Keeps picture j's tile if the budget allows.
    void keep(qint32 j, const QImage &tile, FileStamp stamp);

    /// Picture j at tile size.
    QImage tile(qint32 j) const;

private:
    struct Kept
    {
        QImage image;
        FileStamp stamp;
    };

    const SourceList &m_sources;
    const QSize m_tileSize;
    const Framing m_framing;
    TileLibrary *const m_library;
    qint64 m_spareBytes;
    std::vector<Kept> m_kept; // picture j at j - 1
};
