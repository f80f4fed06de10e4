#include "scan.h"

#include "jobhost.h"
#include "platform/folderlisting.h"
#include "platform/joberror.h"
#include "progress.h"

bool hasPictureExtension(const QString &name)
{
    const QStringView last = QStringView(name).right(4);
    return last.compare(u".bmp", Qt::CaseInsensitive) == 0 ||
           last.compare(u".jpg", Qt::CaseInsensitive) == 0 ||
           last.compare(u".gif", Qt::CaseInsensitive) == 0;
}

QString scanProgressText(qint32 found, const QString &folder)
{
    return QStringLiteral("Found: ") + QString::number(found) + LineBreak +
           QStringLiteral("Scanning: ") + folder;
}

void findandadd(JobHost &host, const QString &folder, FolderQueue &queue, SourceList &sources,
                VisitedFolders &visited)
{
    host.setScanProgress(sources.count(), folder);
    host.pumpEvents();

    const std::optional<FolderListing> listing = listFolder(folder);
    if (!listing || !visited.insert({listing->device, listing->inode}).second)
        return;
    for (const FolderListing::Entry &entry : listing->entries) {
        if (entry.isFolder)
            queue.addtolist(folder + entry.name + u'/');
    }
    for (const FolderListing::Entry &entry : listing->entries) {
        if (!entry.isFolder && hasPictureExtension(entry.name))
            sources.add(folder + entry.name);
    }
}

void scanSourceFolder(JobHost &host, const QString &sourceFolder, FolderQueue &queue,
                      SourceList &sources)
{
    sources.reset();
    VisitedFolders visited;
    queue.addtolist(sourceFolder);
    while (!queue.islistempty())
        findandadd(host, queue.getfromlist(), queue, sources, visited);
    if (sources.count() == 0)
        throw JobError(NoSourcePicturesError, QStringLiteral("Cannot find any source pictures!"));
    host.setStatus(QStringLiteral("Found ") + QString::number(sources.count()) +
                   QStringLiteral(" pictures."));
}
