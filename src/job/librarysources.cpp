#include "librarysources.h"

#include "jobhost.h"
#include "layout.h"
#include "platform/joberror.h"
#include "platform/parallel.h"
#include "scan.h"
#include "tilecache.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

/// Each run takes this many pictures, or fewer where their tiles would take more than RunBytes:
/// enough that the reads of neighbouring files share the library's pages, few enough that the
/// runs spread over the cores and the progress moves.
constexpr qint32 RunPictures = 256;
constexpr qint64 RunBytes = qint64(1) << 20;

/// Stamps files by their paths, walking only their names while they lie in the folder of the
/// file before: a run of pictures is mostly one folder's.
class FolderStamps
{
public:
    FolderStamps() = default;
    ~FolderStamps() { closeFolder(); }
    FolderStamps(const FolderStamps &) = delete;
    FolderStamps &operator=(const FolderStamps &) = delete;

    FileStamp of(const QString &path)
    {
        const qsizetype slash = path.lastIndexOf(u'/');
        if (slash < 0)
            return fileStamp(path);
        const QStringView folder = QStringView(path).first(slash + 1);
        if (folder != m_folderPath) {
            closeFolder();
            m_folderPath = folder.toString();
            m_folder = ::open(QFile::encodeName(m_folderPath).constData(),
                              O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (m_folder < 0)
            return fileStamp(path);
        return fileStamp(m_folder, QFile::encodeName(path.sliced(slash + 1)).constData());
    }

private:
    void closeFolder()
    {
        if (m_folder >= 0)
            ::close(m_folder);
        m_folder = -1;
    }

    QString m_folderPath;
    int m_folder = -1;
};

} // namespace

ExaminedSources examineFromLibrary(JobHost &host, TileLibrary &library, const Layout &layout,
                                   Framing framing, const SourceList &sources,
                                   TileSignatures &signatures, TileCache &cache)
{
    const qint32 count = sources.count();
    const QSize tileSize(layout.TileWidth, layout.TileHeight);
    const qint64 tileBytes = qint64(tileSize.width()) * tileSize.height() * 4;
    const qint32 perRun = qint32(std::clamp<qint64>(RunBytes / tileBytes, 1, RunPictures));
    const SourceSignatureWriter writer(layout, signatures);
    ExaminedSources examined;
    examined.written.assign(std::size_t(count), 0);
    std::atomic<qint32> corrupt = 0;
    // Each picture's entries and flag are its own, so any thread writes them.
    const auto write = [&](qint32 j, const QImage &image, const FileStamp &stamp) {
        Surface tile;
        tile.setImage(image);
        writer.write(j, tile);
        cache.keep(j, image, stamp);
        examined.written[std::size_t(j - 1)] = 1;
    };
    const auto writeCorrupt = [&](qint32 j) {
        writer.writeCorrupt(j);
        ++corrupt;
        examined.written[std::size_t(j - 1)] = 1;
    };
    const std::thread::id caller = std::this_thread::get_id();
    parallelFor((count + perRun - 1) / perRun, [&](int run) {
        const qint32 first = run * perRun + 1;
        const qint32 last = std::min(count, first + perRun - 1);
        std::vector<TileKey> keys;
        std::vector<qint32> pictures;
        FolderStamps stamps;
        for (qint32 j = first; j <= last; ++j) {
            const FileStamp stamp = stamps.of(sources.at(j));
            if (worthKeeping(stamp.size, tileSize)) {
                keys.push_back({sources.at(j), stamp, tileSize, framing});
                pictures.push_back(j);
                continue;
            }
            try {
                write(j, loadTile(sources.at(j), tileSize, framing), stamp);
            } catch (const JobError &error) {
                if (error.code() == ErrorCode::NotAPicture)
                    writeCorrupt(j);
            } catch (const std::bad_alloc &) {
            }
        }
        library.findEach(keys, [&](std::size_t k, const LoadedTile &entry) {
            try {
                if (entry.tile.isNull()) {
                    writeCorrupt(pictures[k]);
                    return;
                }
                // A tile kept for the drawing must outlive the library's memory.
                const QImage tile = cache.keepsExaminedTiles() ? entry.tile.copy() : entry.tile;
                if (!tile.isNull()) // a copy that found no memory: left for loading, as below
                    write(pictures[k], tile, keys[k].stamp);
            } catch (const std::bad_alloc &) {
                // Left for loading, which meets the shortage in its turn.
            }
        });
        // The progress is shown as examineSources() comes to each picture, the same on any
        // number of threads; meanwhile the surroundings stay responsive.
        if (std::this_thread::get_id() == caller)
            host.pumpEvents();
    });
    examined.corrupt = corrupt;
    return examined;
}
