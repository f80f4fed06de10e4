/*
 * Compresses a rectangle of a 32-bit picture to JPEG in memory with TurboJPEG, and writes finished
 * bytes to a device. writeJpeg() passes the whole picture through encodeJpeg() first, so the
 * device receives nothing when encoding fails.
 */
#include "jpegwriting.h"

#include "turbojpegerrors.h"

#include <QIODevice>
#include <QImage>

#include <memory>
#include <new>

std::optional<QString> encodeJpeg(const QImage &image, QRect area, int quality, QByteArray &jpeg)
{
    const std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), &tjDestroy);
    if (!encoder)
        throw std::bad_alloc();
    // Format_RGB32 is 0xffRRGGBB in native order: B, G, R, X in memory on little-endian
    // machines.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    // The stride passed below stays that of the whole image, so the area is read in place: with
    // left at 10, rows start 40 bytes in.
    const uchar *first = image.constScanLine(area.top()) + 4 * qsizetype(area.left());
    unsigned char *out = nullptr;
    unsigned long size = 0;
    const int result = tjCompress2(encoder.get(), first, area.width(), int(image.bytesPerLine()),
                                   area.height(), TJPF_BGRX, &out, &size, TJSAMP_420, quality, 0);
    // Owned before the result is checked, so the early return and the throw free it too.
    const std::unique_ptr<unsigned char, void (*)(unsigned char *)> owned(out, &tjFree);
    if (result != 0) {
        if (failedForMemory(encoder.get()))
            throw std::bad_alloc();
        return QString::fromLocal8Bit(tjGetErrorStr2(encoder.get()));
    }
    jpeg = QByteArray(reinterpret_cast<const char *>(out), qsizetype(size));
    return std::nullopt;
}

std::optional<QString> writeJpeg(const QImage &image, QIODevice &file, std::optional<int> quality)
{
    QByteArray jpeg;
    if (std::optional<QString> failure =
            encodeJpeg(image, image.rect(), quality.value_or(DefaultJpegQuality), jpeg))
        return failure;
    if (file.write(jpeg) != jpeg.size())
        return file.errorString();
    return std::nullopt;
}
