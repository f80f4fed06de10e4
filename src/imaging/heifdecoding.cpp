#include "heifmodule.h"

#include "heifdecoderplugins.h"
#include "heifitems.h"
#include "picturereading.h"
#include "stretch.h"
#include "surface.h"

#include "platform/parallel.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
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
    // libheif calls a picture larger than it decodes a failed allocation too. Its colour
    // conversion calls itself unsupported when it cannot allocate its planes; where memory is
    // not limited an allocation does not fail, and the conversion is what the file asks for.
    const bool memory =
        error.code == heif_error_Memory_allocation_error
            ? error.subcode != heif_suberror_Security_limit_exceeded
            : error.subcode == heif_suberror_Unsupported_color_conversion && memoryLimited();
    if (memory)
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

/// How libheif converts a picture's samples to RGB, where it does so by a matrix: each
/// chroma sample stands for the pixels it covers (no interpolation), the arithmetic in single
/// precision, rounded to the nearest level.
class ColourConversion
{
public:
    /// The conversion for colours; none for the matrices that libheif converts otherwise
    /// (identity, YCgCo, those derived from the primaries, ICtCp) and for samples of limited
    /// range, which libheif stretches its own way.
    static std::optional<ColourConversion> of(const HeifColours &colours)
    {
        const std::uint16_t matrix = colours.matrix;
        if (matrix == 0 || matrix == 8 || matrix >= 11 || !colours.fullRange)
            return std::nullopt;
        return ColourConversion(colours);
    }

    /// The first count pixels of row y of picture, into out.
    void convertRow(const de265_image *picture, int y, int count, QRgb *out) const
    {
        int lumaStride = 0, blueStride = 0, redStride = 0;
        const int chromaY = y >> m_shiftV[de265_get_chroma_format(picture)];
        const int shiftH = m_shiftH[de265_get_chroma_format(picture)];
        const uint8_t *luma =
            de265_get_image_plane(picture, 0, &lumaStride) + std::ptrdiff_t(y) * lumaStride;
        const uint8_t *blue =
            de265_get_image_plane(picture, 1, &blueStride) + std::ptrdiff_t(chromaY) * blueStride;
        const uint8_t *red =
            de265_get_image_plane(picture, 2, &redStride) + std::ptrdiff_t(chromaY) * redStride;
        for (int column = 0; column < count; ++column) {
            const float level = float(luma[column]);
            const float cb = float(blue[column >> shiftH] - 128);
            const float cr = float(red[column >> shiftH] - 128);
            out[column] = qRgb(rounded(level + m_redFromCr * cr),
                               rounded(level + m_greenFromCb * cb + m_greenFromCr * cr),
                               rounded(level + m_blueFromCb * cb));
        }
    }

private:
    explicit ColourConversion(const HeifColours &colours)
    {
        // The luma weights of red and blue that the matrix names; BT.601's where it names
        // none, with libheif's rounded constants for it.
        float red = 0, blue = 0;
        switch (colours.named ? colours.matrix : 2) {
        case 1:
            red = 0.2126f, blue = 0.0722f;
            break;
        case 4:
            red = 0.30f, blue = 0.11f;
            break;
        case 5:
        case 6:
            red = 0.299f, blue = 0.114f;
            break;
        case 7:
            red = 0.212f, blue = 0.087f;
            break;
        case 9:
        case 10:
            red = 0.2627f, blue = 0.0593f;
            break;
        default:
            return;
        }
        m_redFromCr = 2 * (-red + 1);
        m_greenFromCb = 2 * blue * (-blue + 1) / (blue + red - 1);
        m_greenFromCr = 2 * red * (-red + 1) / (blue + red - 1);
        m_blueFromCb = 2 * (-blue + 1);
    }

    static int rounded(float value)
    {
        const long level = long(value + 0.5f);
        return level < 0 ? 0 : level > 255 ? 255 : int(level);
    }

    float m_redFromCr = 1.402f;
    float m_greenFromCb = -0.344136f;
    float m_greenFromCr = -0.714136f;
    float m_blueFromCb = 1.772f;
    // By de265_chroma: how far the chroma planes are halved across and down.
    static constexpr int m_shiftH[4] = {0, 1, 1, 0};
    static constexpr int m_shiftV[4] = {0, 1, 0, 0};
};

/// A HEIC picture that the program decodes with libde265 itself, tile by tile and row by row
/// into the stretch: libheif would assemble the whole picture from its tiles, then convert all
/// of it to RGB.
struct CommonHevc
{
    HevcPicture picture;
    ColourConversion conversion;
};

std::optional<CommonHevc> commonHevc(QByteArrayView contents)
{
    std::optional<HevcPicture> picture = commonHevcPicture(contents);
    if (!picture)
        return std::nullopt;
    const std::optional<ColourConversion> conversion = ColourConversion::of(picture->colours);
    if (!conversion)
        return std::nullopt;
    return CommonHevc{std::move(*picture), *conversion};
}

/// What decoding a row of tiles of picture takes: the file, read whole; for each tile of the
/// row, decoded side by side, libde265's copy of its coded data and its frame with its notes
/// on the blocks and its workers' own, measured at 3.3 bytes a pixel in 4:2:0 on a phone's
/// 12 Mpixel photo (the frame 1.5 of them); and where there are several tiles side by side,
/// the row of them in RGB.
qint64 hevcWorkingBytes(const HevcPicture &picture, qint64 fileBytes)
{
    const qint64 tilePixels = qint64(picture.tileSize.width()) * picture.tileSize.height();
    qint64 largestData = 0;
    for (const HevcItem &tile : picture.tiles)
        largestData = std::max(largestData, qint64(tile.data.size()));
    qint64 bytes = fileBytes + picture.columns * (largestData + (33 * tilePixels) / 10);
    if (picture.columns > 1)
        bytes += 4 * qint64(picture.size.width()) * picture.tileSize.height();
    return bytes;
}

StoredPicture examineHeif(const OpenedPictureFile &file, const QString &path)
{
    StoredPicture picture;
    picture.contents = file.contents();
    if (const std::optional<CommonHevc> hevc = commonHevc(picture.contents)) {
        picture.size = hevc->picture.size;
        picture.orientation = hevc->picture.orientation;
        picture.workingBytes =
            hevcWorkingBytes(hevc->picture, picture.contents.size()) + (qint64(2) << 20);
        return picture;
    }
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

/// Throws what a libde265 failure means.
void checkHevc(de265_error error, const QString &path)
{
    if (error == DE265_ERROR_OUT_OF_MEMORY)
        throw std::bad_alloc();
    if (!de265_isOK(error))
        throw damagedPicture(path, QString::fromUtf8(de265_get_error_text(error)));
}

/// Throws where the decoded picture of tile is not what its header says: smaller than its
/// size (an encoder may pad a picture to whole blocks), not in colour or not of 8 bits.
void verifyDecodedTile(const de265_image *picture, const HevcItem &tile, const QString &path)
{
    if (de265_get_image_width(picture, 0) < tile.size.width() ||
        de265_get_image_height(picture, 0) < tile.size.height() ||
        de265_get_chroma_format(picture) == de265_chroma_mono ||
        de265_get_bits_per_pixel(picture, 0) != 8 || de265_get_bits_per_pixel(picture, 1) != 8 ||
        de265_get_bits_per_pixel(picture, 2) != 8)
        throw damagedPicture(path, QStringLiteral("its picture does not match its header"));
}

/// Decodes tile, and hands its picture to take while it lasts.
void decodeTile(const HevcItem &tile, HevcThreads threads, const QString &path,
                const std::function<void(const de265_image *)> &take)
{
    const std::unique_ptr<de265_decoder_context, de265_error (*)(de265_decoder_context *)> decoder(
        newHevcDecoder(threads), &de265_free_decoder);
    if (!decoder)
        throw std::bad_alloc();
    const auto *parameters = reinterpret_cast<const uint8_t *>(tile.parameterSets.constData());
    checkHevc(pushHevcUnits(decoder.get(), parameters, std::size_t(tile.parameterSets.size()), 4),
              path);
    checkHevc(pushHevcUnits(decoder.get(), reinterpret_cast<const uint8_t *>(tile.data.data()),
                            std::size_t(tile.data.size()), tile.lengthBytes),
              path);
    bool decoded = false;
    std::exception_ptr failure; // thrown past libde265 once it has let the picture go
    const auto takeFirst = [&](const de265_image *picture) {
        decoded = true;
        try {
            verifyDecodedTile(picture, tile, path);
            take(picture);
        } catch (...) {
            failure = std::current_exception();
        }
        return false; // a still picture: the first is the one
    };
    checkHevc(decodeHevcPictures(decoder.get(), takeFirst), path);
    if (failure)
        std::rethrow_exception(failure);
    if (!decoded)
        throw damagedPicture(path, QStringLiteral("no picture decoded"));
}

QImage loadHevc(const CommonHevc &hevc, QRect area, QSize size, const QString &path)
{
    const HevcPicture &picture = hevc.picture;
    const int width = picture.size.width();
    const QSize tileSize = picture.tileSize;
    RowStretch stretch(picture.size, area, size);
    // The tiles cover the picture, the last row and column cut at its edges.
    const auto tileHeight = [&](int tileRow) {
        return std::min(tileSize.height(), picture.size.height() - tileRow * tileSize.height());
    };
    if (picture.columns == 1) {
        // A single picture, or a column of tiles: to the stretch straight from the decoder's
        // frame, a picture on the decoder's workers.
        const HevcThreads threads =
            picture.tiles.size() > 1 ? HevcThreads::Alone : HevcThreads::Workers;
        std::vector<QRgb> row(static_cast<std::size_t>(width));
        for (int tileRow = 0; tileRow < picture.rows; ++tileRow)
            decodeTile(picture.tiles[std::size_t(tileRow)], threads, path,
                       [&](const de265_image *tile) {
                           for (int y = 0; y < tileHeight(tileRow); ++y) {
                               hevc.conversion.convertRow(tile, y, width, row.data());
                               stretch.addRow(row.data());
                           }
                       });
        return stretch.result();
    }
    // Tiles side by side: a row of them decoded on the worker threads, each on its own, into
    // the row of them in RGB, handed over once it is whole.
    std::vector<QRgb> rows(std::size_t(width) * std::size_t(tileSize.height()));
    for (int tileRow = 0; tileRow < picture.rows; ++tileRow) {
        const int height = tileHeight(tileRow);
        parallelFor(picture.columns, [&](int column) {
            const int left = column * tileSize.width();
            const int count = std::min(tileSize.width(), width - left);
            decodeTile(picture.tiles[std::size_t(tileRow * picture.columns + column)],
                       HevcThreads::Alone, path, [&](const de265_image *tile) {
                           for (int y = 0; y < height; ++y)
                               hevc.conversion.convertRow(
                                   tile, y, count, rows.data() + std::size_t(width) * y + left);
                       });
        });
        for (int y = 0; y < height; ++y)
            stretch.addRow(rows.data() + std::size_t(width) * std::size_t(y));
    }
    return stretch.result();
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
    if (const std::optional<CommonHevc> hevc = commonHevc(picture.contents))
        return loadHevc(*hevc, area, size, path);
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

const StreamedFormat *mosarkHeifDecoding()
{
    static const StreamedFormat decoding{recognisesHeif, examineHeif, nullptr, loadHeif};
    return &decoding;
}
