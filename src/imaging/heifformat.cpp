#include "formatdecoders.h"
#include "heifmodule.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include <dlfcn.h>
#include <unistd.h>

namespace {

/// The module's file: in the build's module folder for a program run where it was built, else
/// in the module folder beside the program's own folder, as they are installed.
QByteArray heifModulePath()
{
    char program[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program);
    const QByteArray file = length > 0 ? QByteArray(program, length) : QByteArray();
    const QByteArray modules = file.startsWith(MOSARK_BUILD_DIR "/")
                                   ? QByteArray(MOSARK_BUILD_DIR "/" MOSARK_MODULE_DIR)
                                   : file.left(file.lastIndexOf('/')) + "/../" MOSARK_MODULE_DIR;
    return modules + '/' + HeifModuleName;
}

/// The module's format once it has loaded; kept for the life of the process, as its decoders
/// register with libheif for good. A load that fails is tried again by the next picture, so
/// that one made in a moment short of memory does not hold for the rest of the job.
const StreamedFormat *heifDecoding(QString *failure = nullptr)
{
    static std::atomic<const StreamedFormat *> loaded = nullptr;
    static std::mutex loading;
    if (const StreamedFormat *decoding = loaded.load(std::memory_order_acquire))
        return decoding;
    const std::lock_guard lock(loading);
    if (const StreamedFormat *decoding = loaded.load(std::memory_order_relaxed))
        return decoding;
    void *module = dlopen(heifModulePath().constData(), RTLD_NOW | RTLD_LOCAL);
    const auto entry =
        module
            ? reinterpret_cast<decltype(&mosarkHeifDecoding)>(dlsym(module, "mosarkHeifDecoding"))
            : nullptr;
    if (!entry) {
        if (failure)
            *failure = QString::fromLocal8Bit(dlerror());
        return nullptr;
    }
    loaded.store(entry(), std::memory_order_release);
    return loaded.load(std::memory_order_relaxed);
}

/// HEIC and AVIF files are ISO media files, whose brands the module tells apart. Without the
/// module every such file is taken for one, so that it fails saying why.
bool recognisesHeif(QByteArrayView head)
{
    if (head.size() < 12 || head.sliced(4, 4) != "ftyp")
        return false;
    const StreamedFormat *decoding = heifDecoding();
    return !decoding || decoding->recognises(head);
}

/// Whether the system's loader failed for want of memory: it names the want where an allocation
/// fails, but not where mapping a library into the address space does.
bool loaderRanShortOfMemory(const QString &failure)
{
    return failure.contains(QString::fromLocal8Bit(std::strerror(ENOMEM))) ||
           failure.contains(u"failed to map segment from shared object");
}

/// A module that cannot be loaded says nothing of the file: it is no reason to ignore the
/// picture, nor to remember it as unreadable, so the job ends saying why, or runs out of memory
/// where that is what the loader met.
const StreamedFormat &decodingFor(const QString &path)
{
    QString failure;
    if (const StreamedFormat *decoding = heifDecoding(&failure))
        return *decoding;
    if (loaderRanShortOfMemory(failure))
        throw std::bad_alloc();
    throw JobError(
        ErrorCode::FileNotFound,
        QStringLiteral("%1 cannot be decoded: the HEIF and AVIF decoder cannot be loaded: %2")
            .arg(path, failure));
}

StoredPicture examineHeif(const OpenedPictureFile &file, const QString &path)
{
    return decodingFor(path).examine(file, path);
}

QImage loadHeif(const OpenedPictureFile &file, const StoredPicture &picture, QRect area, QSize size,
                const QString &path)
{
    return decodingFor(path).load(file, picture, area, size, path);
}

} // namespace

// Its pictures take their working bytes at every size, as the module's do.
const StreamedFormat HeifFormat{recognisesHeif, examineHeif, nullptr, loadHeif};
