#pragma once

#include <QString>

#include <optional>
#include <vector>

/// One folder's entries as the scan sees them: names in code-point order (plain byte order of
/// the UTF-8 name), links followed, and only regular files and folders; sockets, FIFOs, devices
/// and dangling links are passed over. Files and folders that cannot be opened by their name,
/// because it is not valid UTF-8 or their path is longer than the system opens, are listed
/// apart, so that the scan can say how many it left out.
struct FolderListing
{
    struct Entry
    {
        QString name; // with U+FFFD for what is not UTF-8, among the left out
        bool isFolder = false;
        qint64 bytes = 0; // a file's size
    };

    /// The folder's identity, so that a walk can tell a folder it has seen before.
    quint64 device = 0;
    quint64 inode = 0;
    std::vector<Entry> entries;
    std::vector<Entry> leftOut;
};

/// Lists the folder at path; nothing when it does not exist or cannot be read.
std::optional<FolderListing> listFolder(const QString &path);
