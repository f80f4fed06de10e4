#include "folderlisting.h"

#include "parallel.h"

#include <QFile>

#include <algorithm>
#include <climits>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

/// A folder's names are looked at this many to a task: a large folder's on every core, a small
/// one's on the calling thread alone.
constexpr std::size_t NamesPerTask = 512;

/// One name as looked at: kept, with whether it can be opened by its name, or passed over.
struct LookedAt
{
    FolderListing::Entry entry;
    bool kept = false;
    bool openable = false;
};

LookedAt lookAt(int folder, qsizetype folderPathLength, const QByteArray &name)
{
    LookedAt looked;
    struct stat status
    {
    };
    if (::fstatat(folder, name.constData(), &status, 0) != 0)
        return looked; // dangling link or gone since listing
    const bool isFolder = S_ISDIR(status.st_mode);
    if (!isFolder && !S_ISREG(status.st_mode))
        return looked;
    const QString decoded = QFile::decodeName(name);
    // Entries are opened again by their path: a folder's with the separator after it.
    const qsizetype pathLength = folderPathLength + name.size() + (isFolder ? 1 : 0);
    looked.entry = {decoded, isFolder, isFolder ? 0 : qint64(status.st_size)};
    looked.kept = true;
    looked.openable = QFile::encodeName(decoded) == name && pathLength < PATH_MAX;
    return looked;
}

} // namespace

std::optional<FolderListing> listFolder(const QString &path)
{
    const QByteArray encodedPath = QFile::encodeName(path);
    const int folder = ::open(encodedPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return std::nullopt;
    const std::unique_ptr<DIR, int (*)(DIR *)> stream(::fdopendir(folder), &::closedir);
    if (!stream) {
        ::close(folder);
        return std::nullopt;
    }
    FolderListing listing;
    struct stat status
    {
    };
    if (::fstat(folder, &status) != 0)
        return std::nullopt;
    listing.device = status.st_dev;
    listing.inode = status.st_ino;

    std::vector<QByteArray> names;
    while (const dirent *entry = ::readdir(stream.get())) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end()); // byte order is code-point order for UTF-8

    // Each name is looked at on its own, so the tasks fill their own places in any order.
    std::vector<LookedAt> looked(names.size());
    const int tasks = int((names.size() + NamesPerTask - 1) / NamesPerTask);
    parallelFor(tasks, [&](int task) {
        const std::size_t end = std::min(names.size(), (std::size_t(task) + 1) * NamesPerTask);
        for (std::size_t k = std::size_t(task) * NamesPerTask; k < end; ++k)
            looked[k] = lookAt(folder, encodedPath.size(), names[k]);
    });
    for (LookedAt &entry : looked) {
        if (entry.kept)
            (entry.openable ? listing.entries : listing.leftOut).push_back(std::move(entry.entry));
    }
    return listing;
}
