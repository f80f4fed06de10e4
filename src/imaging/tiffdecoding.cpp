#include "formatdecoders.h"

#include "picturereading.h"
#include "stretch.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include <tiffio.h>

namespace {

bool recognisesTiff(QByteArrayView head)
{
    return head.startsWith(QByteArrayView("II*\0", 4)) ||
           head.startsWith(QByteArrayView("MM\0*", 4)) ||
           head.startsWith(QByteArrayView("II+\0", 4)) ||
           head.startsWith(QByteArrayView("MM\0+", 4));
}

/// The most that libtiff may allocate at once: beyond any strip or tile of a picture that a
/// surface holds.
constexpr tmsize_t LargestAllocation = tmsize_t(1) << 31;

/// A TIFF read through libtiff from an opened picture file: libtiff's errors are kept for the
/// failure it throws, not printed.
class TiffReader
{
public:
    TiffReader(const OpenedPictureFile &file, const QString &path) : m_file(file), m_path(path)
    {
        const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions *)> options(
            TIFFOpenOptionsAlloc(), &TIFFOpenOptionsFree);
        if (!options)
            throw std::bad_alloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &TiffReader::error, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &TiffReader::warning, this);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), LargestAllocation);
        // "m": no memory mapping, every read goes through the opened file.
        m_tiff = TIFFClientOpenExt("picture", "rm", this, &TiffReader::read, &TiffReader::write,
                                   &TiffReader::seek, &TiffReader::close, &TiffReader::size,
                                   nullptr, nullptr, options.get());
        if (!m_tiff)
            fail();
    }
    ~TiffReader()
    {
        if (m_tiff)
            TIFFClose(m_tiff);
    }

    TiffReader(const TiffReader &) = delete;
    TiffReader &operator=(const TiffReader &) = delete;

    TIFF *tiff() const { return m_tiff; }

    /// Throws what a failure's reason means, libtiff's first error unless one is given: memory
    /// that cannot be had, or a damaged file.
    [[noreturn]] void fail(const QByteArray &given = {}) const
    {
        const QByteArray &reason = given.isEmpty() ? m_error : given;
        if (reason.contains("memory") || reason.contains("No space") ||
            reason.contains("Cannot allocate") || reason.contains("Failed to allocate"))
            throw std::bad_alloc();
        throw damagedPicture(m_path, reason.isEmpty() ? QStringLiteral("libtiff cannot read it")
                                                      : QString::fromUtf8(reason));
    }

private:
    static TiffReader *self(thandle_t handle) { return static_cast<TiffReader *>(handle); }

    static int error(TIFF *, void *user, const char *module, const char *format, va_list args)
    {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        auto *reader = static_cast<TiffReader *>(user);
        if (reader->m_error.isEmpty()) // the first one says what went wrong
            reader->m_error = QByteArray(module ? module : "") + ": " + text;
        return 1;
    }
    /// A warning is logged, as Qt's TIFF reader logged it; the front end tells whose it is.
    static int warning(TIFF *, void *, const char *module, const char *format, va_list args)
    {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        qWarning("libtiff: %s: %s", module ? module : "", text);
        return 1;
    }

    static tmsize_t read(thandle_t handle, void *data, tmsize_t bytes)
    {
        TiffReader *reader = self(handle);
        const qint64 got = reader->m_file.readAt(reader->m_offset, data, qint64(bytes));
        if (got > 0)
            reader->m_offset += got;
        return tmsize_t(got);
    }
    static tmsize_t write(thandle_t, void *, tmsize_t) { return -1; }
    static toff_t seek(thandle_t handle, toff_t offset, int whence)
    {
        TiffReader *reader = self(handle);
        const qint64 base = whence == SEEK_CUR   ? reader->m_offset
                            : whence == SEEK_END ? reader->m_file.size()
                                                 : 0;
        reader->m_offset = base + qint64(offset);
        return toff_t(reader->m_offset);
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t handle) { return toff_t(self(handle)->m_file.size()); }

    const OpenedPictureFile &m_file;
    QString m_path;
    qint64 m_offset = 0;
    QByteArray m_error;
    TIFF *m_tiff = nullptr;
};

/// The rows decoded at a time: a strip, a row of tiles, or a band of a picture stored whole.
uint32_t bandRows(TIFF *tiff, uint32_t height)
{
    uint32_t rows = 0;
    if (TIFFIsTiled(tiff))
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &rows);
    else
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
    return std::clamp<uint32_t>(rows, 1, std::max<uint32_t>(height, 1));
}

StoredPicture examineTiff(const OpenedPictureFile &file, const QString &path)
{
    TiffReader reader(file, path); // libtiff writes its errors into it
    TIFF *tiff = reader.tiff();
    uint32_t width = 0, height = 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) || width > 0x7fffffff ||
        height > 0x7fffffff)
        throw damagedPicture(path, QStringLiteral("it has no size"));
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    const qint64 rows = bandRows(tiff, height);
    // The band as libtiff hands it over, and its own buffer of the strips or tiles in it.
    uint32_t tileWidth = 0;
    const qint64 stored =
        TIFFIsTiled(tiff) && TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth) && tileWidth > 0
            ? qint64(TIFFTileSize64(tiff)) * ((qint64(width) + tileWidth - 1) / tileWidth)
            : qint64(TIFFStripSize64(tiff));
    const qint64 working = 4 * qint64(width) * rows + 2 * stored + (qint64(1) << 20);
    return {QSize(int(width), int(height)), fromExif(orientation), working, {}};
}

/// A pixel of libtiff's raster, whose colours it has multiplied by their alpha, laid over white.
QRgb overWhitePremultiplied(uint32_t abgr)
{
    const int alpha = int(TIFFGetA(abgr));
    const auto channel = [alpha](int value) { return std::min(255, value + 255 - alpha); };
    return qRgb(channel(int(TIFFGetR(abgr))), channel(int(TIFFGetG(abgr))),
                channel(int(TIFFGetB(abgr))));
}

QImage loadTiff(const OpenedPictureFile &file, const StoredPicture &picture, QRect area, QSize size,
                const QString &path)
{
    TiffReader reader(file, path); // libtiff writes its errors into it
    TIFF *tiff = reader.tiff();
    char message[1024] = {};
    TIFFRGBAImage image{};
    if (!TIFFRGBAImageBegin(&image, tiff, 1, message))
        reader.fail(QByteArray(message));
    const std::unique_ptr<TIFFRGBAImage, void (*)(TIFFRGBAImage *)> ending(&image,
                                                                           &TIFFRGBAImageEnd);
    if (QSize(int(image.width), int(image.height)) != picture.size)
        throw damagedPicture(path, QStringLiteral("it changed while it was read"));
    // As stored: the orientation mark is applied to the stretched picture.
    image.req_orientation = image.orientation;

    const uint32_t width = image.width, height = image.height;
    const uint32_t rows = bandRows(tiff, height);
    std::vector<uint32_t> band(std::size_t(width) * rows);
    std::vector<QRgb> line(width);
    RowStretch stretch(picture.size, area, size);
    for (uint32_t first = 0; first < height; first += rows) {
        const uint32_t count = std::min(rows, height - first);
        image.row_offset = int(first);
        if (!TIFFRGBAImageGet(&image, band.data(), width, count))
            reader.fail();
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t *pixels = band.data() + std::size_t(k) * width;
            for (uint32_t x = 0; x < width; ++x)
                line[x] = overWhitePremultiplied(pixels[x]);
            stretch.addRow(line.data());
        }
    }
    return stretch.result();
}

} // namespace

const StreamedFormat TiffFormat{recognisesTiff, examineTiff, nullptr, loadTiff};
