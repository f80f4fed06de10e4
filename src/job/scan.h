#pragma once

#include "platform/folderlisting.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <set>
#include <utility>
#include <vector>

class JobHost;

/// The scan's stack of folders still to visit: last in, first out.
class FolderQueue
{
public:
    qsizetype size() const { return m_folders.size(); }
    /// The folder at place k, counted from the bottom of the stack.
    const QString &at(qsizetype k) const { return m_folders[k]; }
    void addtolist(const QString &path) { m_folders.append(path); }
    /// Only called when the stack is not empty.
    QString getfromlist() { return m_folders.takeLast(); }
    bool islistempty() const { return m_folders.isEmpty(); }

private:
    QStringList m_folders;
};

/// The source pictures found, numbered from 1: a picture's number in every table is its place
/// here. Position 0 is never filled.
class SourceList
{
public:
    void reset()
    {
        m_paths.clear();
        m_bytes.clear();
    }
    /// bytes: the file's size as found, a guide to what loading it takes.
    void add(const QString &path, qint64 bytes = 0)
    {
        m_paths.append(path);
        m_bytes.push_back(bytes);
    }
    qint32 count() const { return qint32(m_paths.size()); }
    /// Picture j, 1 <= j <= count().
    const QString &at(qint32 j) const { return m_paths[j - 1]; }
    /// Every picture in order: picture j at j - 1.
    const QStringList &paths() const { return m_paths; }
    /// The sizes of their files as they were found, in the same order.
    const std::vector<qint64> &fileSizes() const { return m_bytes; }

private:
    QStringList m_paths;
    std::vector<qint64> m_bytes;
};

/// What one walk of a source tree keeps beside its lists.
struct ScanState
{
    /// The extensions of the names taken as pictures, without the dot.
    QStringList extensions;
    /// Folders already visited, by device and inode, so that links leading back up end the walk.
    std::set<std::pair<quint64, quint64>> visited;
    /// Folders, and files named as pictures, that could not be opened by their names.
    qint32 leftOutNames = 0;
    /// Suffixes of other picture formats that are not among the extensions, and those of them
    /// that files found end in, in lower case.
    QStringList otherPictureSuffixes;
    std::set<QString> otherSuffixesFound;
};

/// The scan's progress text: how many pictures it has found and the folder it lists next, on
/// two lines.
QString scanProgressText(qint32 found, const QString &folder);

/// Scans one folder from its listing, made by listFolder() (nothing when it cannot be listed):
/// pushes its sub-folders onto the queue and appends its pictures to the list, each pass in
/// code-point order of the names. Never fails: a folder that cannot be listed contributes
/// nothing.
void findandadd(const QString &folder, const std::optional<FolderListing> &listing,
                FolderQueue &queue, SourceList &sources, ScanState &state);

/// Walks sourceFolder and every folder below it into sources, taking the names with the
/// extensions given (without their dots), showing the progress and how many names it had to
/// leave out, and refuses an empty result with code 12344, telling the host first of the files
/// found that other picture suffixes name.
void scanSourceFolder(JobHost &host, const QString &sourceFolder, const QStringList &extensions,
                      FolderQueue &queue, SourceList &sources);

/// Whether a name is taken as a picture: it ends in "." and one of extensions, in any letter
/// case.
bool hasPictureExtension(const QString &name, const QStringList &extensions);
