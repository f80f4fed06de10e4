#include "outputpaths.h"

#include "console.h"
#include "imaging/deepzoom.h"
#include "imaging/pictureformat.h"
#include "job/scan.h"
#include "platform/printablename.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <span>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

/// The same text for two paths to one file: the device and inode of a file that exists, else
/// the resolved folder and the name.
QString fileIdentity(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) == 0)
        return u"%1:%2"_s.arg(status.st_dev).arg(status.st_ino);
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (folder.isEmpty() ? info.absolutePath() : folder) + u'/' + info.fileName();
}

/// Whether folder lies in the tree below top, top included, as the folders are on disk: each
/// folder above it is compared with top by device and inode, so that a link to top or a path
/// through ".." counts as well.
bool liesInTree(const QString &folder, const struct stat &top)
{
    QString above = QFileInfo(folder).canonicalFilePath();
    if (above.isEmpty())
        return false;
    for (;;) {
        struct stat status;
        if (::stat(QFile::encodeName(above).constData(), &status) == 0 &&
            status.st_dev == top.st_dev && status.st_ino == top.st_ino)
            return true;
        if (above == u"/"_s)
            return false;
        above = QFileInfo(above).path();
    }
}

/// Whether path is a picture that the scan of the source folder takes, or a link to one: an
/// existing regular file whose name, or whose own name when path is a link, has one of the
/// scan's extensions, in a folder of the source tree. Decided from the paths alone, without
/// the scan: a picture that the scan reaches only through a link to a folder outside the tree
/// is not seen here.
bool isSourcePicture(const QString &path, const BatchOptions &options)
{
    struct stat file;
    struct stat sources;
    if (::stat(QFile::encodeName(path).constData(), &file) != 0 || !S_ISREG(file.st_mode) ||
        ::stat(QFile::encodeName(options.request.text(JobField::SourceFolder)).constData(),
               &sources) != 0)
        return false;
    const QStringList &extensions = options.request.options.pictureExtensions;
    const QFileInfo named(path);
    const QFileInfo target(named.canonicalFilePath());
    return std::ranges::any_of(std::initializer_list<const QFileInfo *>{&named, &target},
                               [&](const QFileInfo *info) {
                                   return hasPictureExtension(info->fileName(), extensions) &&
                                          liesInTree(info->absolutePath(), sources);
                               });
}

/// Whether a folder is listed (read) or takes new files (written).
enum class FolderUse { Read, Write };

std::optional<QString> folderRefusal(const QString &folder, const QString &what,
                                     FolderUse use = FolderUse::Write)
{
    const QFileInfo info(QDir::cleanPath(folder)); // "file/" is no folder, but it exists
    if (!info.exists())
        return u"The %1 '%2' does not exist."_s.arg(what, printableName(folder));
    if (!info.isDir())
        return u"The %1 '%2' is not a folder."_s.arg(what, printableName(folder));
    const bool reading = use == FolderUse::Read;
    if (::access(QFile::encodeName(folder).constData(), (reading ? R_OK : W_OK) | X_OK) != 0)
        return u"The %1 '%2' is not %3."_s.arg(what, printableName(folder),
                                               reading ? u"readable"_s : u"writable"_s);
    return std::nullopt;
}

/// A file an option names for writing: a writable file, a FIFO or a device is taken as it
/// is; otherwise its folder must take a new file.
std::optional<QString> fileRefusal(const QString &path, const QString &option)
{
    const QFileInfo info(path);
    if (info.isDir())
        return u"%1 names a folder, '%2'."_s.arg(option, printableName(path));
    if (info.exists() && (!info.isFile() || info.isWritable()))
        return std::nullopt;
    return folderRefusal(info.absolutePath(), u"folder of %1"_s.arg(option));
}

/// A Deep Zoom pyramid takes three new names beside each other and replaces nothing.
std::optional<QString> pyramidRefusal(const QString &dziPath)
{
    for (const QString &path : deepZoomPaths(dziPath)) {
        const QFileInfo info(path);
        if (info.exists() || info.isSymLink())
            return u"--output-file %1 would replace '%2': move it away, or name another "
                   "pyramid."_s.arg(printableName(dziPath), printableName(path));
    }
    return folderRefusal(QFileInfo(dziPath).absolutePath(), u"folder of --output-file"_s);
}

} // namespace

std::optional<QString> refusedPaths(const BatchOptions &options)
{
    const std::optional<QString> &outputFile = options.request.options.outputFile;
    const bool toStandardOutput = outputFile == StandardOutputName;
    const bool jsonToStandardOutput = options.reportJsonPath == StandardOutputName;
    struct NamedFile
    {
        QString option;
        std::optional<QString> path;
    };
    const NamedFile files[] = {
        {u"--main"_s, options.request.text(JobField::MainPicture)},
        {u"--output-file"_s, toStandardOutput ? std::nullopt : outputFile},
        {u"--tiles-csv"_s, options.tilesCsvPath},
        {u"--report-json"_s, jsonToStandardOutput ? std::nullopt : options.reportJsonPath}};
    for (const NamedFile &file : files) {
        if (file.path && file.path->isEmpty())
            return u"%1 names no file."_s.arg(file.option);
    }

    if (toStandardOutput && jsonToStandardOutput)
        return u"--output-file - and --report-json - cannot both take the standard output."_s;
    if (toStandardOutput && isTerminal(stdout))
        return u"The mosaic is not written to a terminal: redirect the standard output."_s;
    if (outputFile && !toStandardOutput && !pictureFormatOf(*outputFile))
        return u"Cannot write '%1': this machine writes pictures ending in .%2."_s.arg(
            *outputFile, writableSuffixes().join(u", ."_s));

    // The files the job writes: all but the main picture.
    for (const NamedFile &written : std::span(files).subspan(1)) {
        if (written.path && isSourcePicture(*written.path, options))
            return u"%1 names a source picture, '%2', which the job reads."_s.arg(
                written.option, printableName(*written.path));
    }

    for (std::size_t one = 0; one < std::size(files); ++one) {
        for (std::size_t other = one + 1; other < std::size(files); ++other) {
            if (files[one].path && files[other].path &&
                fileIdentity(*files[one].path) == fileIdentity(*files[other].path))
                return u"%1 and %2 name the same file, '%3'."_s.arg(
                    files[one].option, files[other].option, printableName(*files[other].path));
        }
    }

    // Before the job, rather than by a scan that finds nothing there.
    if (std::optional<QString> refusal = folderRefusal(options.request.text(JobField::SourceFolder),
                                                       u"source folder"_s, FolderUse::Read))
        return refusal;
    if (!outputFile) {
        if (std::optional<QString> refusal =
                folderRefusal(options.request.text(JobField::OutputFolder), u"output folder"_s))
            return refusal;
    } else if (pictureFormatOf(*outputFile) == PictureFormat::DeepZoom) {
        if (std::optional<QString> refusal = pyramidRefusal(*outputFile))
            return refusal;
    } else if (!toStandardOutput) {
        if (std::optional<QString> refusal = fileRefusal(*outputFile, u"--output-file"_s))
            return refusal;
    }
    for (const NamedFile &file : std::span(files).last(2)) { // the CSV and the JSON report
        if (file.path) {
            if (std::optional<QString> refusal = fileRefusal(*file.path, file.option))
                return refusal;
        }
    }
    return std::nullopt;
}
