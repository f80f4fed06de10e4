#include "filesaving.h"

#include "backgroundwork.h"
#include "joberror.h"
#include "parallel.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

JobError cannotWrite(const QString &path, const QString &reason)
{
    return JobError(ErrorCode::PathFileAccess,
                    QStringLiteral("Cannot write %1: %2").arg(path, reason));
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

/// Closes its descriptor when it goes.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor(Descriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    /// The descriptor, no longer closed here.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

/// Whether what is written goes to the disk as it comes, for a file flushed once written.
enum class Writeback { Later, AsWritten };

/// A file open on a descriptor, unbuffered. Unlike QFile it writes on after a short write,
/// whose reason the system gives only for the write that follows (a full disk, a file size
/// limit), and keeps that reason.
class DescriptorDevice : public QIODevice
{
public:
    explicit DescriptorDevice(int fd, Writeback writeback = Writeback::Later)
        : m_fd(fd), m_writeback(writeback)
    {
        struct stat status;
        m_seekable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        // Open for reading too, a format that reads back what it wrote can do so.
        const bool readable = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
        open((readable ? QIODevice::ReadWrite : QIODevice::WriteOnly) | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return !m_seekable; }
    bool seek(qint64 position) override
    {
        return QIODevice::seek(position) && ::lseek(m_fd, off_t(position), SEEK_SET) >= 0;
    }
    qint64 size() const override
    {
        struct stat status;
        return m_seekable && ::fstat(m_fd, &status) == 0 ? qint64(status.st_size) : 0;
    }

    /// The system's reason for a failed write, if one failed.
    const std::optional<QString> &failure() const { return m_failure; }
    /// Where the content ends: the furthest point written.
    qint64 end() const { return m_end; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        ssize_t read;
        do
            read = ::read(m_fd, data, std::size_t(maxSize));
        while (read < 0 && errno == EINTR);
        return read;
    }

    qint64 writeData(const char *data, qint64 size) override
    {
        qint64 done = 0;
        while (done < size) {
            const ssize_t written = ::write(m_fd, data + done, std::size_t(size - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                m_failure = systemReason(written < 0 ? errno : ENOSPC);
                break;
            }
            done += written;
        }
        m_end = std::max(m_end, pos() + done);
        startWriteback(done);
        return done > 0 ? done : -1;
    }

private:
    /// How much is written before the disk is given it: a few MiB, so that the flush at the
    /// end waits for little more than the last of them, instead of the whole file.
    static constexpr qint64 WritebackBytes = qint64(4) << 20;

    /// Starts writing what the file holds to the disk, every WritebackBytes, without waiting.
    void startWriteback(qint64 written)
    {
        m_notHandedOver += written;
        if (m_writeback == Writeback::Later || m_notHandedOver < WritebackBytes)
            return;
        m_notHandedOver = 0;
        // Only a head start: a failure shows in the flush.
        ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }

    int m_fd;
    Writeback m_writeback;
    qint64 m_notHandedOver = 0;
    bool m_seekable = false;
    std::optional<QString> m_failure;
    qint64 m_end = 0;
};

/// Runs write on an open descriptor; the reason when the content is not all written. end,
/// when given, receives where the content ends.
std::optional<QString> writeInto(int fd, const ContentWriter &write, qint64 *end = nullptr,
                                 Writeback writeback = Writeback::Later)
{
    DescriptorDevice file(fd, writeback);
    const std::optional<QString> failure = write(file);
    if (end)
        *end = file.end();
    // The system's reason for a failed write says more than the format's "cannot write", and
    // counts even when the format did not look (Qt's TIFF writer does not).
    if (file.failure())
        return file.failure();
    return failure;
}

QByteArray temporaryNameIn(const QByteArray &folder)
{
    return folder + "/.mosark-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36) +
           ".tmp";
}

/// A file written in a folder before it takes its name there: unnamed where the file system
/// allows it, so that nothing is left behind should the program die, else under a hidden
/// temporary name that goes when the file takes its own.
class PendingFile
{
public:
    /// isOpen() is false and errno says why when the folder takes no new file. mode is that of
    /// a new file; one that replaces a file is made private, until it takes that file's mode.
    PendingFile(const QString &folder, mode_t mode) : m_folder(QFile::encodeName(folder))
    {
        m_fd = Descriptor(::open(m_folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
        if (m_fd.isOpen() || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
            return;
        do {
            m_temporaryPath = temporaryNameIn(m_folder);
            m_fd = Descriptor(
                ::open(m_temporaryPath.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode));
        } while (!m_fd.isOpen() && errno == EEXIST);
        if (!m_fd.isOpen())
            m_temporaryPath.clear();
    }
    PendingFile(const PendingFile &) = delete;
    ~PendingFile()
    {
        if (!m_temporaryPath.isEmpty())
            ::unlink(m_temporaryPath.constData());
    }

    bool isOpen() const { return m_fd.isOpen(); }
    int fd() const { return m_fd.get(); }

    /// Gives the file the name path unless anything stands there; false and errno otherwise,
    /// EEXIST when the name is taken.
    bool claim(const QString &path)
    {
        const QByteArray target = QFile::encodeName(path);
        if (m_temporaryPath.isEmpty())
            return ::linkat(AT_FDCWD, procPath().constData(), AT_FDCWD, target.constData(),
                            AT_SYMLINK_FOLLOW) == 0;
        if (::renameat2(AT_FDCWD, m_temporaryPath.constData(), AT_FDCWD, target.constData(),
                        RENAME_NOREPLACE) == 0) {
            m_temporaryPath.clear();
            return true;
        }
        // A file system that cannot rename without replacing can still link without it.
        return errno == EINVAL && ::link(m_temporaryPath.constData(), target.constData()) == 0;
    }

    /// Gives the file the name path, replacing what stands there in one step.
    bool replace(const QString &path)
    {
        if (m_temporaryPath.isEmpty()) {
            // An unnamed file can only take a free name: it takes a temporary one first.
            do {
                m_temporaryPath = temporaryNameIn(m_folder);
                if (::linkat(AT_FDCWD, procPath().constData(), AT_FDCWD,
                             m_temporaryPath.constData(), AT_SYMLINK_FOLLOW) == 0)
                    break;
                m_temporaryPath.clear();
            } while (errno == EEXIST);
            if (m_temporaryPath.isEmpty())
                return false;
        }
        if (::rename(m_temporaryPath.constData(), QFile::encodeName(path).constData()) != 0)
            return false;
        m_temporaryPath.clear();
        return true;
    }

private:
    QByteArray procPath() const { return "/proc/self/fd/" + QByteArray::number(m_fd.get()); }

    QByteArray m_folder;
    Descriptor m_fd;
    QByteArray m_temporaryPath;
};

/// For a FIFO or a device: what is written goes straight to it.
void writeStraightInto(const QString &path, const ContentWriter &write)
{
    const Descriptor fd(
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.isOpen())
        throw cannotWrite(path, systemReason(errno));
    if (const std::optional<QString> failure = writeInto(fd.get(), write))
        throw cannotWrite(path, *failure);
}

/// For a folder that takes no new file: the existing file is overwritten and cut to its new
/// length. Only here can a failed save spoil the earlier file, which the folder left no other
/// way to replace.
void rewriteInPlace(const QString &path, const QString &target, const ContentWriter &write)
{
    const Descriptor fd(::open(QFile::encodeName(target).constData(), O_WRONLY | O_CLOEXEC));
    if (!fd.isOpen())
        throw cannotWrite(path, systemReason(errno));
    qint64 length = 0;
    if (const std::optional<QString> failure = writeInto(fd.get(), write, &length))
        throw cannotWrite(path, *failure);
    if (::ftruncate(fd.get(), off_t(length)) != 0)
        throw cannotWrite(path, systemReason(errno));
}

/// Lets go of the pages of the file at name that the system holds in memory; the file itself
/// is left as it is. Returns the file open, when it is a regular file.
Descriptor releaseCachedPages(const QByteArray &name)
{
    // Not blocking on a FIFO that took the file's place meanwhile.
    Descriptor fd(
        ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat status;
    if (!fd.isOpen() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return Descriptor();
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    return fd;
}

/// Writes target (path as the user wrote it, for messages) beside itself and puts it in place;
/// existingMode is that of the regular file there, whose permissions the new one keeps.
void replaceRegularFile(const QString &path, const QString &target,
                        std::optional<mode_t> existingMode, const ContentWriter &write)
{
    PendingFile pending(QFileInfo(target).absolutePath(), existingMode ? 0600 : 0666);
    if (!pending.isOpen()) {
        if (existingMode && (errno == EACCES || errno == EPERM))
            return rewriteInPlace(path, target, write);
        throw cannotWrite(path, systemReason(errno));
    }
    // The earlier file's pages are let go on a worker thread while the new one is written:
    // replacing the file would free them all at once, a few milliseconds for a large one.
    // Held open, the file is freed when it is closed, rather than by the replacing.
    Descriptor earlier;
    std::optional<BackgroundWork> releasing;
    if (existingMode)
        releasing.emplace(
            [&earlier, name = QFile::encodeName(target)] { earlier = releaseCachedPages(name); });
    // On the disk before it replaces the earlier file, so that the machine going down cannot
    // leave an empty one in its place. Where nothing stood, nothing is at stake.
    if (const std::optional<QString> failure = writeInto(
            pending.fd(), write, nullptr, existingMode ? Writeback::AsWritten : Writeback::Later))
        throw cannotWrite(path, *failure);
    if (existingMode && ::fsync(pending.fd()) != 0)
        throw cannotWrite(path, systemReason(errno));
    if (existingMode)
        ::fchmod(pending.fd(), *existingMode & 07777);
    if (!pending.replace(target))
        throw cannotWrite(path, systemReason(errno));
    if (releasing) {
        releasing->finish();
        // Freeing the earlier file's blocks is left to a worker: nothing waits for it. Should
        // no worker take it, the file goes when the process ends; should there be no memory to
        // hand it over, it is closed here, as the new file is in place by now.
        if (earlier.isOpen()) {
            const int fd = earlier.release();
            try {
                startOnWorkerThread([fd] { ::close(fd); });
            } catch (const std::bad_alloc &) {
                ::close(fd);
            }
        }
    }
}

/// path with "-number" before the suffix of its file name.
QString numberedVariant(const QString &path, int number)
{
    const qsizetype nameStart = path.lastIndexOf(u'/') + 1;
    const qsizetype dot = path.lastIndexOf(u'.');
    const qsizetype insertAt = dot > nameStart ? dot : path.size();
    return path.left(insertAt) + u'-' + QString::number(number) + path.mid(insertAt);
}

} // namespace

void saveReplacing(const QString &path, const ContentWriter &write)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno != ENOENT)
            throw cannotWrite(path, systemReason(errno));
        return replaceRegularFile(path, path, std::nullopt, write);
    }
    if (S_ISDIR(status.st_mode))
        throw cannotWrite(path, QStringLiteral("it is a folder"));
    if (!S_ISREG(status.st_mode))
        return writeStraightInto(path, write);
    replaceRegularFile(path, QFileInfo(path).canonicalFilePath(), status.st_mode, write);
}

QString saveUnderFreeName(const QString &path, const ContentWriter &write)
{
    PendingFile pending(QFileInfo(path).absolutePath(), 0666);
    if (!pending.isOpen())
        throw cannotWrite(path, systemReason(errno));
    if (const std::optional<QString> failure = writeInto(pending.fd(), write))
        throw cannotWrite(path, *failure);
    for (int number = 1;; ++number) {
        const QString candidate = number == 1 ? path : numberedVariant(path, number);
        if (pending.claim(candidate))
            return candidate;
        if (errno != EEXIST)
            throw cannotWrite(candidate, systemReason(errno));
    }
}

void saveToStandardOutput(const ContentWriter &write)
{
    std::fflush(stdout);
    if (const std::optional<QString> failure = writeInto(STDOUT_FILENO, write))
        throw cannotWrite(QStringLiteral("standard output"), *failure);
}
