#include "scan.h"

#include "imaging/pictureformat.h"
#include "jobhost.h"
#include "platform/folderlisting.h"
#include "platform/joberror.h"
#include "progress.h"

#include <algorithm>

bool hasPictureExtension(const QString &name, const QStringList &extensions)
{
    return std::any_of(extensions.begin(), extensions.end(), [&name](const QString &extension) {
        const qsizetype dot = name.size() - extension.size() - 1;
        return dot >= 0 && name[dot] == u'.' &&
               QStringView(name).sliced(dot + 1).compare(extension, Qt::CaseInsensitive) == 0;
    });
}

QString scanProgressText(qint32 found, const QString &folder)
{
    return QStringLiteral("Found: ") + QString::number(found) + LineBreak +
           QStringLiteral("Scanning: ") + folder;
}

void findandadd(JobHost &host, const QString &folder, FolderQueue &queue, SourceList &sources,
                ScanState &state)
{
    host.setScanProgress(sources.count(), folder);
    host.pumpEvents();

    const std::optional<FolderListing> listing = listFolder(folder);
    if (!listing || !state.visited.insert({listing->device, listing->inode}).second)
        return;
    state.leftOutNames += qint32(std::count_if(
        listing->leftOut.begin(), listing->leftOut.end(), [&](const FolderListing::Entry &entry) {
            return entry.isFolder || hasPictureExtension(entry.name, state.extensions);
        }));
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
    queue.addtolist(sourceFolder);
    while (!queue.islistempty())
        findandadd(host, queue.getfromlist(), queue, sources, state);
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
