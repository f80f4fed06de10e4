#include "tileloader.h"

#include "joberror.h"
#include "stretch.h"
#include "surface.h"

#include <QFile>

#include <memory>

#include <sys/stat.h>
#include <turbojpeg.h>

namespace {

bool looksLikeJpeg(const QByteArray &data)
{
    return data.size() >= 3 && uchar(data[0]) == 0xff && uchar(data[1]) == 0xd8 &&
           uchar(data[2]) == 0xff;
}

/// The JPEG decoded at the smallest DCT scale that still covers the tile; null when
/// libjpeg-turbo cannot decode it (the caller then tries Qt's reader).
QImage decodeScaledJpeg(const QByteArray &data, QSize tileSize)
{
    const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), &tjDestroy);
    if (!decoder)
        return {};
    auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    const auto size = static_cast<unsigned long>(data.size());
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(decoder.get(), bytes, size, &width, &height, &subsampling,
                            &colourspace) != 0)
        return {};
    if (qint64(width) * height > MaxSurfacePixels)
        return {}; // refused by loadPicture, as any picture claiming that size is

    int denominator = 1;
    while (denominator < 8 &&
           (width + 2 * denominator - 1) / (2 * denominator) >= tileSize.width() &&
           (height + 2 * denominator - 1) / (2 * denominator) >= tileSize.height())
        denominator *= 2;
    const tjscalingfactor factor{1, denominator};
    const int scaledWidth = TJSCALED(width, factor);
    const int scaledHeight = TJSCALED(height, factor);

    QImage image(scaledWidth, scaledHeight, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    // Format_RGB32 is 0xffRRGGBB in native order: B, G, R, X in memory on little-endian machines.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    if (tjDecompress2(decoder.get(), bytes, size, image.bits(), scaledWidth,
                      int(image.bytesPerLine()), scaledHeight, TJPF_BGRX, 0) != 0 &&
        tjGetErrorCode(decoder.get()) == TJERR_FATAL)
        return {};
    return image;
}

} // namespace

QImage loadTile(const QString &path, QSize tileSize)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && looksLikeJpeg(file.peek(3))) {
        const QImage scaled = decodeScaledJpeg(file.readAll(), tileSize);
        if (!scaled.isNull())
            return stretched(scaled, tileSize);
    }
    try {
        return stretched(loadPicture(path), tileSize);
    } catch (const JobError &error) {
        // A source picture is only ever needed at tile size: one too large to decode here is
        // an unreadable source, skipped like any other, rather than the end of the job.
        if (error.code() != ErrorCode::SurfaceTooLarge)
            throw;
        throw JobError(ErrorCode::NotAPicture, error.description());
    }
}

FileStamp fileStamp(const QString &path)
{
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    return {quint64(status.st_dev), quint64(status.st_ino), qint64(status.st_size),
            qint64(status.st_mtim.tv_sec) * 1000000000 + qint64(status.st_mtim.tv_nsec)};
}
