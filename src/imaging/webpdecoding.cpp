#include "formatdecoders.h"

#include "picturereading.h"
#include "stretch.h"
#include "surface.h"

#include <QtEndian>

#include <new>
#include <optional>
#include <vector>

#include <webp/decode.h>

namespace {

bool recognisesWebP(QByteArrayView head)
{
    return head.size() >= 12 && head.startsWith("RIFF") && head.sliced(8, 4) == "WEBP";
}

/// What the RIFF container says: the canvas, whether it has an alpha channel, the bitstream of
/// the first picture (the whole file for a still picture, the first frame's for an animation)
/// with where it lies on the canvas, and the orientation mark of the EXIF chunk.
struct Container
{
    QSize canvas;
    bool alpha = false;
    QByteArrayView bitstream;
    QRect frame;
    Orientation orientation = QImageIOHandler::TransformationNone;
};

quint32 little24(QByteArrayView bytes, qsizetype at)
{
    return quint32(uchar(bytes[at])) | quint32(uchar(bytes[at + 1])) << 8 |
           quint32(uchar(bytes[at + 2])) << 16;
}

/// Walks the chunks itself, without allocating, so that a failure can only be the file's.
std::optional<Container> containerOf(QByteArrayView file)
{
    if (!recognisesWebP(file))
        return std::nullopt;
    Container container;
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(reinterpret_cast<const uint8_t *>(file.data()), std::size_t(file.size()),
                        &features) != VP8_STATUS_OK)
        return std::nullopt;
    container.canvas = QSize(features.width, features.height);
    container.alpha = features.has_alpha;
    container.bitstream = file;
    container.frame = QRect(QPoint(0, 0), container.canvas);
    bool firstFrame = true;
    for (qsizetype at = 12; at + 8 <= file.size();) {
        const QByteArrayView tag = file.sliced(at, 4);
        const qint64 length = qFromLittleEndian<quint32>(file.data() + at + 4);
        const QByteArrayView payload =
            file.sliced(at + 8).first(qsizetype(std::min<qint64>(length, file.size() - at - 8)));
        if (tag == "EXIF") {
            // Some writers put the JPEG marker's "Exif" before the TIFF data.
            const QByteArrayView exif("Exif\0\0", 6);
            container.orientation =
                exifOrientation(payload.startsWith(exif) ? payload.sliced(6) : payload);
        } else if (tag == "ANMF" && firstFrame && payload.size() >= 16) {
            firstFrame = false;
            container.frame = QRect(int(2 * little24(payload, 0)), int(2 * little24(payload, 3)),
                                    int(little24(payload, 6) + 1), int(little24(payload, 9) + 1));
            container.bitstream = payload.sliced(16);
        }
        at += 8 + length + (length & 1);
    }
    if (!container.canvas.isValid() ||
        !QRect(QPoint(0, 0), container.canvas).contains(container.frame))
        return std::nullopt;
    return container;
}

bool isLossless(QByteArrayView bitstream)
{
    WebPBitstreamFeatures features{};
    return WebPGetFeatures(reinterpret_cast<const uint8_t *>(bitstream.data()),
                           std::size_t(bitstream.size()), &features) == VP8_STATUS_OK &&
           features.format == 2;
}

StoredPicture examineWebP(const OpenedPictureFile &file, const QString &path)
{
    StoredPicture picture;
    picture.contents = file.contents();
    const std::optional<Container> container = containerOf(picture.contents);
    if (!container)
        throw damagedPicture(path, QStringLiteral("its header does not decode"));
    picture.size = container->canvas;
    picture.orientation = container->orientation;
    return picture;
}

/// The size at which the picture is decoded for area to be stretched to size. A lossless
/// picture goes through libwebp's own area average down to twice size over area, which keeps
/// the tile within a level of the exact average. A lossy one is decoded at its full size:
/// libwebp scales its colour planes apart, before its smooth upsampling of the colour, and
/// strays more than a level from the full decode on sharp coloured edges. So is a picture that
/// is not a whole canvas (an animation's first frame).
QSize scaledSize(const Container &container, QRect area, QSize size)
{
    const QSize full = container.frame.size();
    if (full != container.canvas || area.isEmpty() || !isLossless(container.bitstream))
        return full;
    const auto scaled = [](qint64 fullLength, qint64 areaLength, qint64 length) {
        return std::min(fullLength, (2 * length * fullLength + areaLength - 1) / areaLength);
    };
    const QSize reduced(int(scaled(full.width(), area.width(), size.width())),
                        int(scaled(full.height(), area.height(), size.height())));
    // The sums of the stretch over an evenly scaled picture must stay within 64 bits.
    const double sums = 255.0 * area.width() * reduced.width() * area.height() * reduced.height();
    return sums < 0x1p63 ? reduced : full;
}

qint64 webpDecodingBytes(const StoredPicture &picture, QRect area, QSize size)
{
    const std::optional<Container> container = containerOf(picture.contents);
    if (!container)
        return picture.contents.size();
    const QSize scaled = scaledSize(*container, area, size);
    const qint64 framePixels = qint64(container->frame.width()) * container->frame.height();
    // The decoded (or scaled) picture. A lossless one keeps all its pixels besides for
    // back-references; a lossy one a band of macroblock rows and the scaler's, and its alpha
    // plane whole, and its alpha's own decoder as much again.
    qint64 bytes = picture.contents.size() + 4 * qint64(scaled.width()) * scaled.height();
    if (isLossless(container->bitstream))
        bytes += 4 * framePixels;
    else
        bytes +=
            64 * 4 * qint64(container->frame.width()) + (container->alpha ? 2 : 0) * framePixels;
    return bytes;
}

/// Decodes bitstream, of frameSize, at scaledSize into an image, laid over white.
QImage decoded(QByteArrayView bitstream, QSize frameSize, QSize scaledSize, const QString &path)
{
    QImage image(scaledSize, QImage::Format_ARGB32);
    if (image.isNull())
        throw std::bad_alloc();
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        throw damagedPicture(path, QStringLiteral("libwebp does not match"));
    if (scaledSize != frameSize) {
        config.options.use_scaling = 1;
        config.options.scaled_width = scaledSize.width();
        config.options.scaled_height = scaledSize.height();
    }
    // Format_ARGB32 is B, G, R, A in memory on little-endian machines.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    config.output.colorspace = MODE_BGRA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.bits();
    config.output.u.RGBA.stride = int(image.bytesPerLine());
    config.output.u.RGBA.size = std::size_t(image.sizeInBytes());
    const VP8StatusCode status = WebPDecode(reinterpret_cast<const uint8_t *>(bitstream.data()),
                                            std::size_t(bitstream.size()), &config);
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OUT_OF_MEMORY)
        throw std::bad_alloc();
    if (status != VP8_STATUS_OK)
        throw damagedPicture(path, QStringLiteral("libwebp gives status %1").arg(int(status)));
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            line[x] = qAlpha(pixel) == 255
                          ? pixel
                          : overWhite(qRed(pixel), qGreen(pixel), qBlue(pixel), qAlpha(pixel));
        }
    }
    image.reinterpretAsFormat(QImage::Format_RGB32);
    return image;
}

QImage loadWebP(const OpenedPictureFile &, const StoredPicture &picture, QRect area, QSize size,
                const QString &path)
{
    const std::optional<Container> container = containerOf(picture.contents);
    if (!container)
        throw damagedPicture(path, QStringLiteral("its header does not decode"));
    const QRect frame = container->frame;
    const QImage image =
        decoded(container->bitstream, frame.size(), scaledSize(*container, area, size), path);
    if (frame.size() == container->canvas)
        return stretched(DecodedPicture{image, 1, frame.size(), image.size() != frame.size()}, area,
                         size);
    // An animation's first frame on its canvas, which is clear, and so white, elsewhere.
    RowStretch stretch(container->canvas, area, size);
    std::vector<QRgb> line(static_cast<std::size_t>(container->canvas.width()),
                           qRgb(255, 255, 255));
    for (int y = 0; y < container->canvas.height(); ++y) {
        const bool inFrame = y >= frame.top() && y <= frame.bottom();
        if (inFrame) {
            const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y - frame.y()));
            std::copy_n(row, frame.width(), line.begin() + frame.x());
        }
        stretch.addRow(line.data());
        if (inFrame)
            std::fill_n(line.begin() + frame.x(), frame.width(), qRgb(255, 255, 255));
    }
    return stretch.result();
}

} // namespace

const StreamedFormat WebPFormat{recognisesWebP, examineWebP, webpDecodingBytes, loadWebP};
