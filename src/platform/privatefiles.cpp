/*
 * Finds the user's home folder, creates private folders and checks who owns and can write to
 * folders and files. The two checks return the reason for a refusal, so an empty result means that
 * the path passed; from homeFolder() it means that no home was found. Names go through
 * printableName() before they enter a reason.
 */
#include "privatefiles.h"

#include "printablename.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
QString systemReason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool othersCanWrite(const struct stat &status)
{
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

/// Whose entries another user cannot replace or misuse, as the reason when they can.
std::optional<QString> unsafeOwnership(const struct stat &status, const QString &path)
{
    if (status.st_uid != ::geteuid())
        return u"%1 belongs to another user"_s.arg(printableName(path));
    if (othersCanWrite(status))
        return u"other users can write to %1"_s.arg(printableName(path));
    return std::nullopt;
}

} // namespace

std::optional<QString> homeFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    if (QDir::isAbsolutePath(home))
        return home;
    // sysconf() gives -1 when the system names no size, hence the fallback. Either is only a first
    // guess: the loop below doubles the buffer for as long as the entry does not fit.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(std::size_t(size > 0 ? size : 16384));
    passwd entry{};
    passwd *found = nullptr;
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // A user without an entry is no error to getpwuid_r(): it leaves found null.
    if (!found || !found->pw_dir)
        return std::nullopt;
    const QString fromDatabase = QFile::decodeName(found->pw_dir);
    if (!QDir::isAbsolutePath(fromDatabase))
        return std::nullopt;
    return fromDatabase;
}

std::optional<QString> unsafePrivateFolder(const QString &folder)
{
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // Made from the top down, private from the start; what they lie in is checked below once
    // they all exist, so a refused place keeps at most some empty private folders.
    const QStringList names = absolute.split(u'/', Qt::SkipEmptyParts);
    QString path;
    for (const QString &name : names) {
        path += u'/' + name;
        const QByteArray encoded = QFile::encodeName(path);
        // Only a folder that this call has just made gets its mode set; one that was there before
        // (EEXIST) keeps its own and is left to the checks below.
        if (::mkdir(encoded.constData(), 0700) == 0) {
            // The umask may take away the owner's rights too; nothing it leaves is needed.
            if (::chmod(encoded.constData(), 0700) != 0)
                return u"%1 cannot be made private (%2)"_s.arg(printableName(path), systemReason());
        } else if (errno != EEXIST) {
            return u"%1 cannot be created (%2)"_s.arg(printableName(path), systemReason());
        }
    }

    // The folders as they are, links resolved: a link's own folder is among them.
    const QString resolved = QFileInfo(absolute).canonicalFilePath();
    // Empty when the path leads nowhere, as with a link whose target is gone.
    if (resolved.isEmpty())
        return u"%1 cannot be found"_s.arg(printableName(absolute));
    struct stat status;
    if (::stat(QFile::encodeName(resolved).constData(), &status) != 0)
        return u"%1 cannot be examined (%2)"_s.arg(printableName(resolved), systemReason());
    // Stricter than for the folders above: here root as owner is refused too, and the sticky bit
    // excuses nothing.
    if (std::optional<QString> reason = unsafeOwnership(status, resolved))
        return reason;
    // Climbs from the parent to the root, because whoever can rename entries in a higher folder
    // can swap the whole branch below it.
    for (QString above = QFileInfo(resolved).path();; above = QFileInfo(above).path()) {
        if (::stat(QFile::encodeName(above).constData(), &status) != 0)
            return u"%1 cannot be examined (%2)"_s.arg(printableName(above), systemReason());
        if (status.st_uid != ::geteuid() && status.st_uid != 0)
            return u"%1 belongs to another user"_s.arg(printableName(above));
        // With mode 1777 a folder passes, as others cannot remove or rename the user's entries
        // there; with 0777 it is refused.
        if (othersCanWrite(status) && !(status.st_mode & S_ISVTX))
            return u"other users can write to %1"_s.arg(printableName(above));
        if (above == u"/"_s)
            return std::nullopt;
    }
}

std::optional<QString> unsafePrivateFile(const QString &path)
{
    struct stat status;
    // lstat() looks at a link itself where stat() would describe its target, and the link check
    // below depends on that. Only a missing file passes; any other failure is a reason.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return errno == ENOENT ? std::nullopt
                               : std::optional(u"%1 cannot be examined (%2)"_s.arg(
                                     printableName(path), systemReason()));
    if (S_ISLNK(status.st_mode))
        return u"%1 is a link"_s.arg(printableName(path));
    if (!S_ISREG(status.st_mode))
        return u"%1 is not a regular file"_s.arg(printableName(path));
    return unsafeOwnership(status, path);
}
