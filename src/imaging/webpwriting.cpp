/*
 * Encodes an image with libwebp, which hands the finished bytes to the device through a callback.
 * Set-up, import and encoding must run in that order. Failures come back as text, except failed
 * allocations, which are thrown.
 */
#include "webpwriting.h"

#include <QIODevice>
#include <QImage>

#include <webp/encode.h>

#include <new>

namespace {

int writeToDevice(const uint8_t *data, size_t size, const WebPPicture *picture)
{
    auto *file = static_cast<QIODevice *>(picture->custom_ptr);
    // A short write returns 0, which makes WebPEncode() fail with VP8_ENC_ERROR_BAD_WRITE, and the
    // device's own error text is then reported.
    return file->write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size);
}

} // namespace

std::optional<QString> writeWebP(const QImage &image, QIODevice &file, std::optional<int> quality)
{
    WebPConfig config;
    if (!WebPConfigInit(&config))
        return QStringLiteral("this libwebp does not match the one it was built with");
    // Tests for presence, not value: a quality of 0 is still lossy.
    config.lossless = quality ? 0 : 1;
    if (quality)
        config.quality = float(*quality);
    config.thread_level = 1;

    WebPPicture picture;
    if (!WebPPictureInit(&picture))
        return QStringLiteral("this libwebp does not match the one it was built with");
    // Frees the imported pixels on every way out, the throws included.
    struct Free
    {
        WebPPicture &picture;
        ~Free() { WebPPictureFree(&picture); }
    } free{picture};
    // Must be set before the import, which reads it to choose between keeping ARGB and converting
    // to YUV, a conversion that loses colour.
    picture.use_argb = config.lossless;
    picture.width = image.width();
    picture.height = image.height();
    // Format_RGB32 is 0xffRRGGBB in native order: B, G, R, X in memory on little-endian
    // machines.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    if (!WebPPictureImportBGRX(&picture, image.constBits(), int(image.bytesPerLine())))
        throw std::bad_alloc();
    picture.writer = writeToDevice;
    picture.custom_ptr = &file;
    if (WebPEncode(&config, &picture))
        return std::nullopt;
    switch (picture.error_code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
        throw std::bad_alloc();
    case VP8_ENC_ERROR_BAD_WRITE:
        return file.errorString();
    default:
        return QStringLiteral("libwebp cannot encode it (error %1)").arg(int(picture.error_code));
    }
}
