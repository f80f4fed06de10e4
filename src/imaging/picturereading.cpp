/*
 * Opens regular files only and serves their bytes by position through pread(), so that no file
 * offset has to be kept. Both ways of opening go through openedRegularFile(), which hands its
 * caller a descriptor to close. head() grows a cached prefix of the file, m_read bytes long, and
 * readAt() copies from it before turning to the descriptor. The last two functions weigh a claimed
 * picture size against the file's length.
 */
#include "picturereading.h"

#include "platform/joberror.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Pictures up to this size decode cheaply whatever their file holds (16 MiB in RGB32).
constexpr qint64 FreelyDecodedPixels = qint64(1) << 22;
constexpr qint64 MaxPixelsPerFileByte = 4096;

JobError unreadable(const QString &path)
{
    return JobError(ErrorCode::PathFileAccess,
                    QStringLiteral("Cannot read the file %1.").arg(path));
}

/// The descriptor of the regular file at path, opened without waiting, and its size.
int openedRegularFile(const QString &path, qint64 &size)
{
    if (path.isEmpty())
        throw JobError(ErrorCode::FileNotFound, QStringLiteral("File not found: %1").arg(path));
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; O_NOCTTY keeps a terminal
    // from becoming the process's own.
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw JobError(ErrorCode::FileNotFound, QStringLiteral("File not found: %1").arg(path));
        throw unreadable(path);
    }
    struct stat status
    {
    };
    // Asked of the descriptor, not the path, so the file examined is the one that is read even if
    // the path is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw unreadable(path);
    }
    size = qint64(status.st_size);
    return descriptor;
}

} // namespace

// openedRegularFile() sets m_size while m_descriptor is initialised. m_size is declared later, so
// an initialiser of its own would run afterwards and overwrite the size.
OpenedPictureFile::OpenedPictureFile(const QString &path)
    : m_path(path), m_descriptor(openedRegularFile(path, m_size))
{
}

OpenedPictureFile::~OpenedPictureFile()
{
    ::close(m_descriptor);
}

QByteArrayView OpenedPictureFile::head(qint64 bytes) const
{
    // head(33) on a 1 MiB file reads 262144 bytes but returns a view of 33; later calls within
    // those bytes need no system call.
    const qint64 wanted = std::min(m_size, std::max(bytes, FirstReadBytes));
    if (wanted > m_read) {
        char *data = nullptr;
        if (wanted <= FirstReadBytes && !m_whole.data()) {
            data = m_head.reserved(FirstReadBytes);
        } else {
            const bool moving = !m_whole.data();
            data = m_whole.reserved(wanted);
            // The read below goes on at m_read, so the bytes already in the small block must be
            // carried over.
            if (moving && m_read > 0)
                std::memcpy(data, m_head.data(), std::size_t(m_read));
        }
        const qint64 got = readFromFile(m_read, data + m_read, wanted - m_read);
        if (got < 0)
            throw unreadable(m_path);
        m_read += got; // less where the file is shorter than it was
    }
    return QByteArrayView(bytesRead(), qsizetype(std::min(bytes, m_read)));
}

qint64 OpenedPictureFile::readAt(qint64 offset, void *data, qint64 bytes) const noexcept
{
    // An offset beyond the prefix gives a negative difference, clamped to 0: nothing is copied and
    // all comes from the file.
    const qint64 cached = std::clamp<qint64>(m_read - offset, 0, bytes);
    if (cached > 0)
        std::memcpy(data, bytesRead() + offset, std::size_t(cached));
    if (cached == bytes)
        return cached;
    const qint64 got =
        readFromFile(offset + cached, static_cast<char *>(data) + cached, bytes - cached);
    return got < 0 ? got : cached + got;
}

qint64 OpenedPictureFile::readFromFile(qint64 offset, char *data, qint64 bytes) const noexcept
{
    qint64 done = 0;
    // pread() may return fewer bytes than asked for, so only 0 counts as the end of the file.
    while (done < bytes) {
        const ssize_t got =
            ::pread(m_descriptor, data + done, std::size_t(bytes - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += qint64(got);
    }
    return done;
}

void OpenedPictureFile::openForQt(QFile &file) const
{
    // A descriptor of its own, closed with file; the offset it shares is never used here.
    const int descriptor = ::fcntl(m_descriptor, F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0 ||
        !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) ||
        !file.seek(0)) {
        // Once file is open it closes the descriptor itself; closing it here too would close it
        // twice.
        if (descriptor >= 0 && !file.isOpen())
            ::close(descriptor);
        throw unreadable(m_path);
    }
}

void openPictureFile(QFile &file, const QString &path)
{
    qint64 size = 0;
    const int descriptor = openedRegularFile(path, size);
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throw unreadable(path);
    }
}

bool isOutOfProportion(QSize claimed, qint64 fileBytes)
{
    // Widened before multiplying, as 50000 x 50000 overflows an int. 10000 x 10000 pixels over
    // 4096 gives 24414, so a file of 24413 bytes is refused and one of 24414 passes.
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
