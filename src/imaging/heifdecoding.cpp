#include "formatdecoders.h"

#include "heifdecoderplugins.h"
#include "picturereading.h"
#include "stretch.h"
#include "surface.h"

#include <memory>
#include <new>
#include <vector>

#include <libheif/heif.h>

namespace {

/// HEIC and AVIF files: an ISO media file whose brands libheif decodes.
bool recognisesHeif(QByteArrayView head)
{
    return head.size() >= 12 && head.sliced(4, 4) == "ftyp" &&
           heif_check_filetype(reinterpret_cast<const uint8_t *>(head.data()), int(head.size())) ==
               heif_filetype_yes_supported;
}

/// libheif's plug-ins (its HEVC and AV1 decoders), loaded once for the program.
void initialiseLibheif()
{
    static const bool initialised = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)initialised;
}

/// Throws what a libheif failure means: memory that cannot be had, or a damaged file.
void check(const heif_error &error, const QString &path)
{
    if (error.code == heif_error_Ok)
        return;
    // libheif's colour conversion calls itself unsupported when it cannot allocate its planes;
    // its decoders' every chroma converts to the RGB asked for here, planar or interleaved.
    if (error.code == heif_error_Memory_allocation_error ||
        error.subcode == heif_suberror_Unsupported_color_conversion)
        throw std::bad_alloc();
    throw damagedPicture(path, QString::fromUtf8(error.message));
}

/// The primary picture of a HEIF file held in memory.
struct PrimaryPicture
{
    std::unique_ptr<heif_context, void (*)(heif_context *)> context{heif_context_alloc(),
                                                                    &heif_context_free};
    std::unique_ptr<const heif_image_handle, void (*)(const heif_image_handle *)> handle{
        nullptr, &heif_image_handle_release};

    PrimaryPicture(QByteArrayView contents, const QString &path)
    {
        initialiseLibheif();
        if (!context)
            throw std::bad_alloc();
        check(heif_register_decoder(context.get(), &HevcDecoderPlugin), path);
        check(heif_register_decoder(context.get(), &Av1DecoderPlugin), path);
        // The tiles of a grid on this thread too: the program decodes pictures side by side,
        // and a thread that cannot be started must not end the decoding.
        heif_context_set_max_decoding_threads(context.get(), 0);
        check(heif_context_read_from_memory_without_copy(context.get(), contents.constData(),
                                                         std::size_t(contents.size()), nullptr),
              path);
        heif_image_handle *primary = nullptr;
        check(heif_context_get_primary_image_handle(context.get(), &primary), path);
        handle.reset(primary);
    }

    /// Its size with its transforms (turns, mirrors, crops) applied.
    QSize size() const
    {
        return QSize(heif_image_handle_get_width(handle.get()),
                     heif_image_handle_get_height(handle.get()));
    }
};

/// Whether libheif's RGB planes of the primary picture are read as it decodes them: opaque
/// pictures of 8 bits. libheif brings deeper samples to 8 bits and lays transparency in as it
/// interleaves the planes, into a copy of the whole picture.
bool readsPlanes(const heif_image_handle *handle)
{
    return !heif_image_handle_has_alpha_channel(handle) &&
           heif_image_handle_get_luma_bits_per_pixel(handle) <= 8 &&
           heif_image_handle_get_chroma_bits_per_pixel(handle) <= 8;
}

StoredPicture examineHeif(const OpenedPictureFile &file, const QString &path)
{
    StoredPicture picture;
    picture.contents = file.contents();
    const PrimaryPicture primary(picture.contents, path);
    picture.size = primary.size();
    const qint64 pixels = qint64(picture.size.width()) * picture.size.height();
    // libheif turns the picture upright itself, and decodes it whole. Measured on a phone's
    // 12 Mpixel photo: while it decodes, libheif's and the decoder's copies of the coded
    // picture (each the size of the file), the decoder's frame with its notes on the blocks and
    // libheif's copy of the frame, 4.4 bytes a pixel; then that copy and the picture in RGB
    // planes, 4.5 bytes a pixel. Interleaved, the RGB takes 3 or 4 bytes a pixel more, and
    // deeper samples twice the frame's.
    const qint64 sampleBytes =
        heif_image_handle_get_luma_bits_per_pixel(primary.handle.get()) > 8 ? 2 : 1;
    picture.workingBytes = readsPlanes(primary.handle.get())
                               ? 2 * picture.contents.size() + (9 * pixels) / 2
                               : picture.contents.size() + (3 + 3 * sampleBytes) * pixels;
    picture.workingBytes += qint64(2) << 20;
    return picture;
}

/// The plane of channel of image, 8 bits a sample at size; throws where it is not that.
const uint8_t *planeOf(const heif_image *image, heif_channel channel, QSize size, int &stride,
                       const QString &path)
{
    const uint8_t *plane = heif_image_get_plane_readonly(image, channel, &stride);
    if (!plane ||
        QSize(heif_image_get_width(image, channel), heif_image_get_height(image, channel)) !=
            size ||
        (channel != heif_channel_interleaved &&
         heif_image_get_bits_per_pixel_range(image, channel) != 8))
        throw damagedPicture(path, QStringLiteral("its picture does not match its header"));
    return plane;
}

QImage loadHeif(const OpenedPictureFile &, const StoredPicture &picture, QRect area, QSize size,
                const QString &path)
{
    const PrimaryPicture primary(picture.contents, path);
    const bool planes = readsPlanes(primary.handle.get());
    const bool alpha = heif_image_handle_has_alpha_channel(primary.handle.get());
    heif_image *decoded = nullptr;
    check(heif_decode_image(primary.handle.get(), &decoded, heif_colorspace_RGB,
                            planes  ? heif_chroma_444
                            : alpha ? heif_chroma_interleaved_RGBA
                                    : heif_chroma_interleaved_RGB,
                            nullptr),
          path);
    const std::unique_ptr<const heif_image, void (*)(const heif_image *)> image(
        decoded, &heif_image_release);

    RowStretch stretch(picture.size, area, size);
    std::vector<QRgb> line(static_cast<std::size_t>(picture.size.width()));
    if (planes) {
        int redStride = 0, greenStride = 0, blueStride = 0;
        const uint8_t *red = planeOf(image.get(), heif_channel_R, picture.size, redStride, path);
        const uint8_t *green =
            planeOf(image.get(), heif_channel_G, picture.size, greenStride, path);
        const uint8_t *blue = planeOf(image.get(), heif_channel_B, picture.size, blueStride, path);
        for (int y = 0; y < picture.size.height(); ++y) {
            const uint8_t *r = red + qsizetype(y) * redStride;
            const uint8_t *g = green + qsizetype(y) * greenStride;
            const uint8_t *b = blue + qsizetype(y) * blueStride;
            for (std::size_t x = 0; x < line.size(); ++x)
                line[x] = qRgb(r[x], g[x], b[x]);
            stretch.addRow(line.data());
        }
        return stretch.result();
    }
    int stride = 0;
    const uint8_t *pixels =
        planeOf(image.get(), heif_channel_interleaved, picture.size, stride, path);
    const int channels = alpha ? 4 : 3;
    for (int y = 0; y < picture.size.height(); ++y) {
        const uint8_t *row = pixels + qsizetype(y) * stride;
        for (std::size_t x = 0; x < line.size(); ++x, row += channels)
            line[x] =
                alpha ? overWhite(row[0], row[1], row[2], row[3]) : qRgb(row[0], row[1], row[2]);
        stretch.addRow(line.data());
    }
    return stretch.result();
}

} // namespace

const StreamedFormat HeifFormat{recognisesHeif, examineHeif, nullptr, loadHeif};
