#include "formatdecoders.h"

#include "picturereading.h"
#include "stretch.h"
#include "surface.h"

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

#include <csetjmp>
#include <memory>
#include <new>
#include <vector>

#include <png.h>

namespace {

constexpr qint64 HeaderBytes = 33; // the signature and the IHDR chunk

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

Header headerOf(QByteArrayView head)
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
    // libpng's two scanlines and the row it hands over, zlib's window and the text and
    // profiles it keeps (8 MiB at most); an interlaced picture is decoded whole, its passes
    // filling it.
    qint64 working = 4 * pixelBytes * width + (qint64(1) << 18) + (qint64(8) << 20);
    if (header.interlaced)
        working += pixelBytes * width * header.size.height();
    return {header.size, QImageIOHandler::TransformationNone, working, {}};
}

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

/// A PNG read through libpng from an opened picture file, in blocks. libpng's errors end the
/// decoding with a jump back to the decoding function and are kept for the failure it throws;
/// its warnings are logged, as Qt's PNG reader logged them.
class PngReader
{
public:
    PngReader(const OpenedPictureFile &file) : m_file(file), m_block(1 << 16)
    {
        m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &PngReader::error,
                                       &PngReader::warning);
        if (m_png)
            m_info = png_create_info_struct(m_png);
        if (!m_png || !m_info) {
            png_destroy_read_struct(&m_png, nullptr, nullptr); // the destructor will not run
            throw std::bad_alloc();
        }
        png_set_read_fn(m_png, this, &PngReader::read);
    }
    ~PngReader() { png_destroy_read_struct(&m_png, &m_info, nullptr); }

    PngReader(const PngReader &) = delete;
    PngReader &operator=(const PngReader &) = delete;

    png_structp png() const { return m_png; }
    png_infop info() const { return m_info; }

    /// Throws what libpng's error means: memory that cannot be had, or a damaged file.
    [[noreturn]] void fail(const QString &path) const
    {
        if (m_error.contains("memory"))
            throw std::bad_alloc();
        throw damagedPicture(path, QString::fromUtf8(m_error));
    }

private:
    static PngReader *self(png_structp png)
    {
        return static_cast<PngReader *>(png_get_io_ptr(png));
    }

    [[noreturn]] static void error(png_structp png, png_const_charp message)
    {
        auto *reader = static_cast<PngReader *>(png_get_error_ptr(png));
        reader->m_error = message;
        png_longjmp(png, 1);
    }
    static void warning(png_structp, png_const_charp message)
    {
        qWarning("libpng warning: %s", message);
    }
    static void read(png_structp png, png_bytep destination, png_size_t length)
    {
        PngReader *reader = self(png);
        while (length > 0) {
            if (reader->m_next == reader->m_end) {
                const qint64 got = reader->m_file.readAt(reader->m_offset, reader->m_block.data(),
                                                         qint64(reader->m_block.size()));
                if (got <= 0)
                    png_error(png, got < 0 ? "Read error" : "Read past the end of the file");
                reader->m_offset += got;
                reader->m_next = 0;
                reader->m_end = std::size_t(got);
            }
            const std::size_t taken = std::min(length, reader->m_end - reader->m_next);
            std::copy_n(reader->m_block.data() + reader->m_next, taken, destination);
            reader->m_next += taken;
            destination += taken;
            length -= taken;
        }
    }

    const OpenedPictureFile &m_file;
    std::vector<uchar> m_block;
    qint64 m_offset = 0;
    std::size_t m_next = 0;
    std::size_t m_end = 0;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
    QByteArray m_error;
};

/// What the decoding needs, made before libpng may jump back past it.
struct Rows
{
    std::vector<uchar> decoded;      // one row, or the whole of an interlaced picture
    std::vector<png_bytep> pointers; // to each row of an interlaced picture
    std::vector<QRgb> line;
};

/// Decodes the picture into stretch; false when libpng jumped back with an error. Nothing
/// here but plain values may change between the jump's mark and libpng's calls.
bool decodeRows(png_structp png, Rows &rows, SixteenBits kind, bool interlaced, int width,
                int height, RowStretch &stretch)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    if (interlaced) {
        png_read_image(png, rows.pointers.data());
        for (int y = 0; y < height; ++y) {
            convertRow(rows.pointers[std::size_t(y)], kind, width, rows.line.data());
            stretch.addRow(rows.line.data());
        }
    } else {
        for (int y = 0; y < height; ++y) {
            png_read_row(png, rows.decoded.data(), nullptr);
            convertRow(rows.decoded.data(), kind, width, rows.line.data());
            stretch.addRow(rows.line.data());
        }
    }
    return true;
}

/// Reads the header and sets libpng to hand over RGBA rows of 8 or 16 bits a sample; false
/// when libpng jumped back with an error.
bool setUp(png_structp png, png_infop info, SixteenBits &kind, bool &interlaced)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    const int colourType = png_get_color_type(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS);
    // Qt decodes an opaque 16-bit grey picture as grey, every other one as colour.
    kind = bitDepth != 16                                       ? SixteenBits::None
           : colourType == PNG_COLOR_TYPE_GRAY && !transparency ? SixteenBits::Grey
                                                                : SixteenBits::Colour;
    png_set_expand(png); // palettes, grey of fewer than 8 bits and the transparent colour
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, bitDepth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
    if (bitDepth == 16)
        png_set_swap(png); // samples in the machine's order
    interlaced = png_set_interlace_handling(png) > 1;
    png_read_update_info(png, info);
    return true;
}

QImage loadPng(const OpenedPictureFile &file, const StoredPicture &picture, QRect area, QSize size,
               const QString &path)
{
    PngReader reader(file); // libpng writes its errors into it
    SixteenBits kind = SixteenBits::None;
    bool interlaced = false;
    if (!setUp(reader.png(), reader.info(), kind, interlaced))
        reader.fail(path);
    const int width = int(png_get_image_width(reader.png(), reader.info()));
    const int height = int(png_get_image_height(reader.png(), reader.info()));
    if (QSize(width, height) != picture.size)
        throw damagedPicture(path, QStringLiteral("it changed while it was read"));
    const std::size_t rowBytes = png_get_rowbytes(reader.png(), reader.info());
    if (rowBytes != std::size_t(width) * (kind == SixteenBits::None ? 4 : 8))
        throw damagedPicture(path, QStringLiteral("its rows are not what its header says"));

    RowStretch stretch(picture.size, area, size);
    Rows rows{std::vector<uchar>(rowBytes * (interlaced ? std::size_t(height) : 1)),
              {},
              std::vector<QRgb>(std::size_t(width))};
    if (interlaced) {
        for (int y = 0; y < height; ++y)
            rows.pointers.push_back(rows.decoded.data() + std::size_t(y) * rowBytes);
    }
    if (!decodeRows(reader.png(), rows, kind, interlaced, width, height, stretch))
        reader.fail(path);
    return stretch.result();
}

} // namespace

const StreamedFormat PngFormat{recognisesPng, examinePng, nullptr, loadPng};
