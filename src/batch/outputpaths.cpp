#include "outputpaths.h"

#include "console.h"
#include "imaging/deepzoom.h"
#include "imaging/pictureformat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

/// Whether a folder is listed (read) or takes new files (written).
enum class FolderUse { Read, Write };

std::optional<QString> folderRefusal(const QString &folder, const QString &what,
                                     FolderUse use = FolderUse::Write)
{
    const QFileInfo info(QDir::cleanPath(folder)); // "file/" is no folder, but it exists
    if (!info.exists())
        return u"The %1 '%2' does not exist."_s.arg(what, folder);
    if (!info.isDir())
        return u"The %1 '%2' is not a folder."_s.arg(what, folder);
    const bool reading = use == FolderUse::Read;
    if (::access(QFile::encodeName(folder).constData(), (reading ? R_OK : W_OK) | X_OK) != 0)
        return u"The %1 '%2' is not %3."_s.arg(what, folder,
                                               reading ? u"readable"_s : u"writable"_s);
    return std::nullopt;
}

/// A file an option names for writing: a writable file, a FIFO or a device is taken as it
/// is; otherwise its folder must take a new file.
std::optional<QString> fileRefusal(const QString &path, const QString &option)
{
    const QFileInfo info(path);
    if (info.isDir())
        return u"%1 names a folder, '%2'."_s.arg(option, path);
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
                   "pyramid."_s.arg(dziPath, path);
    }
    return folderRefusal(QFileInfo(dziPath).absolutePath(), u"folder of --output-file"_s);
}

} // namespace

std::optional<QString> refusedPaths(const BatchOptions &options)
{
    const std::optional<QString> &outputFile = options.job.outputFile;
    const bool toStandardOutput = outputFile == StandardOutputName;
    const bool jsonToStandardOutput = options.reportJsonPath == StandardOutputName;
    struct NamedFile
    {
        QString option;
        std::optional<QString> path;
    };
    const NamedFile files[] = {
        {u"--main"_s, options.texts.at(Control::Text1)},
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

    for (std::size_t one = 0; one < std::size(files); ++one) {
        for (std::size_t other = one + 1; other < std::size(files); ++other) {
            if (files[one].path && files[other].path &&
                fileIdentity(*files[one].path) == fileIdentity(*files[other].path))
                return u"%1 and %2 name the same file, '%3'."_s.arg(
                    files[one].option, files[other].option, *files[other].path);
        }
    }

    // Before the job, rather than by a scan that finds nothing there.
    if (std::optional<QString> refusal =
            folderRefusal(options.texts.at(Control::Text2), u"source folder"_s, FolderUse::Read))
        return refusal;
    if (!outputFile) {
        if (std::optional<QString> refusal =
                folderRefusal(options.texts.at(Control::Text7), u"output folder"_s))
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
