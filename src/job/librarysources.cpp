#include "librarysources.h"

#include "layout.h"
#include "platform/parallel.h"
#include "scan.h"
#include "tilecache.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace {

/// Each read of the library takes this many pictures, or fewer where their tiles would take
/// more than ReadBytes: enough that the reads of neighbouring files share the library's pages,
/// few enough that the runs spread over the cores.
constexpr qint32 ReadPictures = 256;
constexpr qint64 ReadBytes = qint64(1) << 20;

} // namespace

ExaminedSources examineFromLibrary(TileLibrary &library, const Layout &layout, Framing framing,
                                   const SourceList &sources, TileSignatures &signatures,
                                   TileCache &cache)
{
    const qint32 count = sources.count();
    const QSize tileSize(layout.TileWidth, layout.TileHeight);
    const qint64 tileBytes = qint64(tileSize.width()) * tileSize.height() * 4;
    const qint32 perRead = qint32(std::clamp<qint64>(ReadBytes / tileBytes, 1, ReadPictures));
    const SourceSignatureWriter writer(layout, signatures);
    ExaminedSources examined;
    examined.written.assign(std::size_t(count), 0);
    std::atomic<qint32> corrupt = 0;
    parallelFor((count + perRead - 1) / perRead, [&](int read) {
        const qint32 first = read * perRead + 1;
        const qint32 last = std::min(count, first + perRead - 1);
        std::vector<TileKey> keys;
        std::vector<qint32> pictures;
        for (qint32 j = first; j <= last; ++j) {
            const FileStamp stamp = fileStamp(sources.at(j));
            if (worthKeeping(stamp.size, tileSize)) {
                keys.push_back({sources.at(j), stamp, tileSize, framing});
                pictures.push_back(j);
            }
        }
        library.findEach(keys, [&](std::size_t k, const LoadedTile &entry) {
            const qint32 j = pictures[k];
            try {
                if (entry.tile.isNull()) {
                    writer.writeCorrupt(j);
                    ++corrupt;
                } else {
                    Surface tile;
                    tile.setImage(entry.tile);
                    writer.write(j, tile);
                    if (cache.keepsExaminedTiles())
                        cache.keep(j, entry.tile.copy(), keys[k].stamp);
                }
                examined.written[std::size_t(j - 1)] = 1;
            } catch (const std::bad_alloc &) {
                // Left for loading, which meets the shortage in its turn.
            }
        });
    });
    examined.corrupt = corrupt;
    return examined;
}
