#include "folderlisting.h"

#include <QFile>

#include <algorithm>
#include <climits>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

    for (const QByteArray &name : names) {
        if (::fstatat(folder, name.constData(), &status, 0) != 0)
            continue; // dangling link or gone since listing
        const bool isFolder = S_ISDIR(status.st_mode);
        if (!isFolder && !S_ISREG(status.st_mode))
            continue;
        const QString decoded = QFile::decodeName(name);
        // Entries are opened again by their path: a folder's with the separator after it.
        const qsizetype pathLength = encodedPath.size() + name.size() + (isFolder ? 1 : 0);
        const bool openable = QFile::encodeName(decoded) == name && pathLength < PATH_MAX;
        (openable ? listing.entries : listing.leftOut)
            .push_back({decoded, isFolder, isFolder ? 0 : qint64(status.st_size)});
    }
    return listing;
}
