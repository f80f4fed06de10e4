#include "formatdecoders.h"

#include "picturereading.h"
#include "stretch.h"
#include "surface.h"

#include <QtEndian>

#include <memory>
#include <new>
#include <vector>

#include <spng.h>

namespace {

constexpr qint64 HeaderBytes = 33; // the signature and the IHDR chunk

/// Ancillary chunks kept in memory while the picture decodes: text and colour profiles.
constexpr std::size_t ChunkCacheBytes = std::size_t(8) << 20;

bool recognisesPng(QByteArrayView head)
{
    return head.startsWith(QByteArrayView("\x89PNG\r\n\x1a\n", 8));
}

struct Header
{
    QSize size;
    int bitDepth = 0;
    bool interlaced = false;
};

Header headerOf(const QByteArray &head)
{
    const auto *bytes = reinterpret_cast<const uchar *>(head.constData());
    if (head.size() < HeaderBytes || QByteArrayView(head).sliced(12, 4) != "IHDR")
        return {};
    const quint32 width = qFromBigEndian<quint32>(bytes + 16);
    const quint32 height = qFromBigEndian<quint32>(bytes + 20);
    if (width > 0x7fffffff || height > 0x7fffffff)
        return {};
    return {QSize(int(width), int(height)), bytes[24], bytes[28] != 0};
}

StoredPicture examinePng(const OpenedPictureFile &file, const QString &path)
{
    const Header header = headerOf(file.head(HeaderBytes));
    if (header.size.isEmpty())
        throw damagedPicture(path, QStringLiteral("its header does not decode"));
    const qint64 width = header.size.width();
    const qint64 pixelBytes = header.bitDepth == 16 ? 8 : 4;
    // libspng's two scanlines and the row it hands over, zlib's window and the chunk cache;
    // an interlaced picture is decoded whole, its passes filling it.
    qint64 working = 4 * pixelBytes * width + (qint64(1) << 18) + qint64(ChunkCacheBytes);
    if (header.interlaced)
        working += pixelBytes * width * header.size.height();
    return {header.size, QImageIOHandler::TransformationNone, working, {}};
}

/// The file read in blocks from its start, for libspng, which asks for a few bytes at a time.
class BlockReader
{
public:
    explicit BlockReader(const OpenedPictureFile &file) : m_file(file), m_block(1 << 16) {}

    static int read(spng_ctx *, void *user, void *destination, std::size_t length)
    {
        return static_cast<BlockReader *>(user)->read(static_cast<uchar *>(destination), length);
    }

private:
    int read(uchar *destination, std::size_t length)
    {
        while (length > 0) {
            if (m_next == m_end) {
                const qint64 got = m_file.readAt(m_offset, m_block.data(), qint64(m_block.size()));
                if (got < 0)
                    return SPNG_IO_ERROR;
                if (got == 0)
                    return SPNG_IO_EOF;
                m_offset += got;
                m_next = 0;
                m_end = std::size_t(got);
            }
            const std::size_t taken = std::min(length, m_end - m_next);
            std::copy_n(m_block.data() + m_next, taken, destination);
            m_next += taken;
            destination += taken;
            length -= taken;
        }
        return 0;
    }

    const OpenedPictureFile &m_file;
    std::vector<uchar> m_block;
    qint64 m_offset = 0;
    std::size_t m_next = 0;
    std::size_t m_end = 0;
};

/// How 16-bit samples become 8-bit ones: as Qt rounds them, so that a 16-bit picture gives the
/// pixels it gave when Qt decoded it, which differs between grey pictures and the others.
enum class SixteenBits { None, Colour, Grey };

int eightBits(quint16 sample, SixteenBits kind)
{
    if (kind == SixteenBits::Grey)
        return (sample * 255 + 32767) / 65535;
    return (sample - (sample >> 8) + 0x80) >> 8;
}

/// One decoded row, RGBA of 8 or 16 bits a sample, laid over white into line.
void convertRow(const uchar *decoded, SixteenBits kind, int width, QRgb *line)
{
    if (kind != SixteenBits::None) {
        const auto *samples = reinterpret_cast<const quint16 *>(decoded);
        for (int x = 0; x < width; ++x, samples += 4)
            line[x] = overWhite(eightBits(samples[0], kind), eightBits(samples[1], kind),
                                eightBits(samples[2], kind), eightBits(samples[3], kind));
        return;
    }
    for (int x = 0; x < width; ++x, decoded += 4)
        line[x] = decoded[3] == 255 ? qRgb(decoded[0], decoded[1], decoded[2])
                                    : overWhite(decoded[0], decoded[1], decoded[2], decoded[3]);
}

/// Throws what a libspng failure means: memory that cannot be had, or a damaged file.
[[noreturn]] void throwFailure(int error, const QString &path)
{
    if (error == SPNG_EMEM || error == SPNG_EZLIB_INIT)
        throw std::bad_alloc();
    throw damagedPicture(path, QString::fromLatin1(spng_strerror(error)));
}

QImage loadPng(const OpenedPictureFile &file, const StoredPicture &picture, QRect area, QSize size,
               const QString &path)
{
    const std::unique_ptr<spng_ctx, void (*)(spng_ctx *)> context(spng_ctx_new(0), &spng_ctx_free);
    if (!context)
        throw std::bad_alloc();
    spng_ctx *png = context.get();
    BlockReader reader(file);
    spng_set_png_stream(png, &BlockReader::read, &reader);
    // Damaged text or profiles are skipped, as libpng skips them; the picture's own chunks
    // must be whole.
    spng_set_crc_action(png, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_chunk_limits(png, std::size_t(0x7fffffff), ChunkCacheBytes);

    spng_ihdr header{};
    if (const int error = spng_get_ihdr(png, &header))
        throwFailure(error, path);
    if (QSize(int(header.width), int(header.height)) != picture.size)
        throw damagedPicture(path, QStringLiteral("it changed while it was read"));
    const bool sixteenBits = header.bit_depth == 16;
    const int format = sixteenBits ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    const int width = picture.size.width();
    const std::size_t rowBytes = std::size_t(width) * (sixteenBits ? 8 : 4);

    RowStretch stretch(picture.size, area, size);
    std::vector<QRgb> line(static_cast<std::size_t>(width));
    // Qt decodes an opaque 16-bit grey picture as grey, every other one as colour.
    const auto sixteenBitKind = [&] {
        spng_trns transparency{};
        if (!sixteenBits)
            return SixteenBits::None;
        return header.color_type == SPNG_COLOR_TYPE_GRAYSCALE &&
                       spng_get_trns(png, &transparency) != 0
                   ? SixteenBits::Grey
                   : SixteenBits::Colour;
    };
    if (header.interlace_method != 0) {
        std::size_t bytes = 0;
        if (const int error = spng_decoded_image_size(png, format, &bytes))
            throwFailure(error, path);
        std::vector<uchar> whole(bytes);
        if (const int error = spng_decode_image(png, whole.data(), bytes, format, SPNG_DECODE_TRNS))
            throwFailure(error, path);
        const SixteenBits kind = sixteenBitKind();
        for (int y = 0; y < picture.size.height(); ++y) {
            convertRow(whole.data() + std::size_t(y) * rowBytes, kind, width, line.data());
            stretch.addRow(line.data());
        }
        return stretch.result();
    }
    if (const int error =
            spng_decode_image(png, nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE))
        throwFailure(error, path);
    const SixteenBits kind = sixteenBitKind();
    std::vector<uchar> decoded(rowBytes);
    while (stretch.rowsToCome() > 0) {
        const int error = spng_decode_row(png, decoded.data(), rowBytes);
        if (error != 0 && error != SPNG_EOI)
            throwFailure(error, path);
        convertRow(decoded.data(), kind, width, line.data());
        stretch.addRow(line.data());
        if (error == SPNG_EOI)
            break;
    }
    if (stretch.rowsToCome() > 0)
        throw damagedPicture(path, QStringLiteral("its rows end early"));
    return stretch.result();
}

} // namespace

const StreamedFormat PngFormat{recognisesPng, examinePng, nullptr, loadPng};
