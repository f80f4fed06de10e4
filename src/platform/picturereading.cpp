/*
 * Opens picture files and turns down pictures whose claimed size is far beyond what their bytes
 * could plausibly hold. Failures leave as a JobError that names the path.
 */
#include "picturereading.h"

#include "joberror.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Pictures up to this size decode cheaply whatever their file holds (16 MiB in RGB32).
constexpr qint64 FreelyDecodedPixels = qint64(1) << 22;
constexpr qint64 MaxPixelsPerFileByte = 4096;

} // namespace

void openPictureFile(QFile &file, const QString &path)
{
    const auto unreadable = [&path] {
        return JobError(ErrorCode::PathFileAccess,
                        QStringLiteral("Cannot read the file %1.").arg(path));
    };
    if (path.isEmpty())
        throw JobError(ErrorCode::FileNotFound, QStringLiteral("File not found: %1").arg(path));
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the process's own.
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw JobError(ErrorCode::FileNotFound, QStringLiteral("File not found: %1").arg(path));
        throw unreadable();
    }
    struct stat status
    {
    };
    // The type is asked of the open descriptor, not of the path, so it is that of the very file
    // that is read, even if the path is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throw unreadable();
    }
}

bool isOutOfProportion(QSize claimed, qint64 fileBytes)
{
    // Multiplied in 64 bits, since 100000 x 100000 overflows an int. Those 10^10 pixels, divided
    // by 4096, need a file of at least 2441406 bytes.
    const qint64 pixels = qint64(claimed.width()) * qint64(claimed.height());
    return claimed.isValid() && pixels > FreelyDecodedPixels &&
           pixels / MaxPixelsPerFileByte > fileBytes;
}

void refuseOutOfProportion(QSize claimed, qint64 fileBytes, const QString &path)
{
    if (isOutOfProportion(claimed, fileBytes))
        throw JobError(ErrorCode::NotAPicture,
                       QStringLiteral("%1 is not a readable picture (it claims %2 x %3 pixels "
                                      "from %4 bytes).")
                           .arg(path)
                           .arg(claimed.width())
                           .arg(claimed.height())
                           .arg(fileBytes));
}
