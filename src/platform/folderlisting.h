#pragma once

#include <QString>

#include <optional>
#include <vector>

/// One folder's entries as the scan sees them: names in code-point order (plain byte order of
/// the UTF-8 name), links followed, and only regular files and folders; sockets, FIFOs, devices,
/// dangling links and names that are not valid UTF-8 are left out.
struct FolderListing
{
    struct Entry
    {
        QString name;
        bool isFolder = false;
    };

    /// The folder's identity, so that a walk can tell a folder it has seen before.
    quint64 device = 0;
    quint64 inode = 0;
    std::vector<Entry> entries;
};

/// Lists the folder at path; nothing when it does not exist or cannot be read.
std::optional<FolderListing> listFolder(const QString &path);
