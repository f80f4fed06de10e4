/*
 * Walks a folder tree depth first and gathers its pictures, numbered in the order found.
 * scanSourceFolder pops one folder at a time, waits for its listing and hands both to findandadd,
 * which pushes the sub-folders and appends the pictures. A second stack, of listings begun ahead
 * on workers, must match the folder stack place for place whenever a folder is popped.
 */
#include "scan.h"

#include "imaging/pictureformat.h"
#include "jobhost.h"
#include "platform/backgroundwork.h"
#include "platform/folderlisting.h"
#include "platform/joberror.h"
#include "progress.h"

#include <algorithm>
#include <memory>

bool hasPictureExtension(const QString &name, const QStringList &extensions)
{
    return std::any_of(extensions.begin(), extensions.end(), [&name](const QString &extension) {
        // Where the dot must stand: for "a.jpg" and "jpg", 5 - 3 - 1 = 1. A name too short gives a
        // negative place, rejected below before it is used as an index.
        const qsizetype dot = name.size() - extension.size() - 1;
        return dot >= 0 && name[dot] == u'.' &&
               QStringView(name).sliced(dot + 1).compare(extension, Qt::CaseInsensitive) == 0;
    });
}

namespace {

/// A folder's listing, made on a worker thread from when it is asked for, or on the taker's
/// when no worker has begun it.
class FolderListingAhead
{
public:
    // The work captures this, so the object must keep its address; the walk holds it through a
    // unique_ptr, which lets the vector grow without moving it.
    explicit FolderListingAhead(const QString &folder)
        : m_work([this, folder] { m_listing = listFolder(folder); })
    {
    }
    /// Waits for the listing; throws what listing threw.
    std::optional<FolderListing> take()
    {
        m_work.finish();
        return std::move(m_listing);
    }

private:
    std::optional<FolderListing> m_listing; // filled by m_work, which goes first
    BackgroundWork m_work;
};

} // namespace

QString scanProgressText(qint32 found, const QString &folder)
{
    return QStringLiteral("Found: ") + QString::number(found) + LineBreak +
           QStringLiteral("Scanning: ") + folder;
}

void findandadd(const QString &folder, const std::optional<FolderListing> &listing,
                FolderQueue &queue, SourceList &sources, ScanState &state)
{
    // The insertion both looks up and records the folder, so a second path to it adds nothing, not
    // even to the left-out count.
    if (!listing || !state.visited.insert({listing->device, listing->inode}).second)
        return;
    state.leftOutNames += qint32(std::count_if(
        listing->leftOut.begin(), listing->leftOut.end(), [&](const FolderListing::Entry &entry) {
            return entry.isFolder || hasPictureExtension(entry.name, state.extensions);
        }));
    // Paths are joined without a separator, so every folder, the starting one included, needs its
    // trailing slash. The stack reverses the order: of sub-folders a and b, b is walked first.
    for (const FolderListing::Entry &entry : listing->entries) {
        if (entry.isFolder)
            queue.addtolist(folder + entry.name + u'/');
    }
    for (const FolderListing::Entry &entry : listing->entries) {
        if (entry.isFolder)
            continue;
        if (hasPictureExtension(entry.name, state.extensions)) {
            sources.add(folder + entry.name, entry.bytes);
            continue;
        }
        for (const QString &suffix : state.otherPictureSuffixes) {
            if (hasPictureExtension(entry.name, {suffix}))
                state.otherSuffixesFound.insert(suffix);
        }
    }
}

void scanSourceFolder(JobHost &host, const QString &sourceFolder, const QStringList &extensions,
                      FolderQueue &queue, SourceList &sources)
{
    sources.reset();
    ScanState state;
    state.extensions = extensions;
    for (const QString &suffix : knownPictureSuffixes()) {
        if (!state.extensions.contains(suffix, Qt::CaseInsensitive))
            state.otherPictureSuffixes << suffix;
    }
    // Each folder is listed on a worker from when it is queued, while the folders before it
    // are taken in turn; the stack of listings follows the queue's.
    std::vector<std::unique_ptr<FolderListingAhead>> listings;
    const auto queued = [&] {
        // Both stacks are equally long after a pop, so the new folders start at listings.size().
        // If b and c were pushed onto empty stacks, places 0 and 1 are filled and c is on top of
        // both.
        while (listings.size() < std::size_t(queue.size()))
            listings.push_back(std::make_unique<FolderListingAhead>(queue.at(listings.size())));
    };
    queue.addtolist(sourceFolder);
    queued();
    while (!queue.islistempty()) {
        const QString folder = queue.getfromlist();
        // Popped together with its folder, before findandadd pushes more, or later listings would
        // go to the wrong folders.
        const std::unique_ptr<FolderListingAhead> listing = std::move(listings.back());
        listings.pop_back();
        host.setScanProgress(sources.count(), folder);
        host.pumpEvents();
        findandadd(folder, listing->take(), queue, sources, state);
        queued();
    }
    if (state.leftOutNames > 0)
        host.reportLeftOutNames(state.leftOutNames);
    if (sources.count() == 0) {
        if (!state.otherSuffixesFound.empty())
            host.reportOtherPictureSuffixes(
                {state.otherSuffixesFound.begin(), state.otherSuffixesFound.end()});
        throw JobError(ErrorCode::NoSourcePictures,
                       QStringLiteral("Cannot find any source pictures!"));
    }
    host.setStatus(QStringLiteral("Found ") + QString::number(sources.count()) +
                   QStringLiteral(" pictures."));
}
