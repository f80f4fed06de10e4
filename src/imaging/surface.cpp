#include "surface.h"

#include "decodingscope.h"
#include "picturereading.h"
#include "platform/joberror.h"

#include <QFile>
#include <QImageReader>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

/// path: the picture that needs the surface, if any.
JobError tooLarge(qint64 width, qint64 height, const QString &path = {})
{
    const QString size = QStringLiteral("%1 x %2 pixels").arg(width).arg(height);
    return JobError(
        ErrorCode::SurfaceTooLarge,
        path.isEmpty()
            ? QStringLiteral("Cannot create a picture surface of %1.").arg(size)
            : QStringLiteral("Cannot create a picture surface of %1 for %2.").arg(size, path));
}

QImage allocated(QSize size)
{
    if (size.isEmpty())
        return {};
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull())
        throw tooLarge(size.width(), size.height());
    return image;
}

int wholePixels(float size, const QString &what)
{
    // The largest int is 2^31 as a float, which no int holds.
    if (!std::isfinite(size) || size < 0 || size >= float(std::numeric_limits<int>::max()))
        throw JobError(ErrorCode::SurfaceTooLarge,
                       QStringLiteral("Cannot create a picture surface %1 pixels %2.")
                           .arg(double(size))
                           .arg(what));
    return int(std::nearbyint(size));
}

/// Transparent pixels are laid over white by overWhite(): Qt's painting does not promise the
/// same result on every thread.
QImage flattenedToRgb32(const QImage &picture)
{
    if (!picture.hasAlphaChannel())
        return picture.convertToFormat(QImage::Format_RGB32);
    QImage flat = picture.convertToFormat(QImage::Format_ARGB32);
    if (flat.isNull())
        return flat;
    for (int y = 0; y < flat.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(flat.scanLine(y));
        for (int x = 0; x < flat.width(); ++x) {
            line[x] = overWhite(qRed(line[x]), qGreen(line[x]), qBlue(line[x]), qAlpha(line[x]));
        }
    }
    flat.reinterpretAsFormat(QImage::Format_RGB32); // every pixel is opaque now
    return flat;
}

/// A picture for Qt's BMP reader to decode into, in zeroed memory. The reader decodes in place
/// into a picture of the right size and format, but leaves the pixels that a truncated file or a
/// run-length jump never reaches as they were: zeroed, they come out as colour 0 on every run
/// instead of as whatever the memory held before. Pages that stay zero cost nothing. Null when
/// the memory is not there; the reader then allocates its own and fails as it fails.
QImage zeroedPicture(QSize size, QImage::Format format)
{
    if (size.isEmpty() || format == QImage::Format_Invalid)
        return {};
    const qsizetype bytesPerLine =
        (qsizetype(size.width()) * QImage::toPixelFormat(format).bitsPerPixel() + 31) / 32 * 4;
    void *memory = std::calloc(std::size_t(size.height()), std::size_t(bytesPerLine));
    if (!memory)
        return {};
    return QImage(
        static_cast<uchar *>(memory), size.width(), size.height(), bytesPerLine, format,
        [](void *picture) { std::free(picture); }, memory);
}

} // namespace

QImage loadPicture(const QString &path)
{
    QFile file;
    openPictureFile(file, path);
    return decodePicture(file, file.size(), path);
}

QImage decodePicture(QIODevice &device, qint64 fileBytes, const QString &path)
{
    const DecodingScope scope(path);
    QImageReader reader(&device);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true); // upright, as the camera's orientation mark says
    // Our own size limit applies instead of the reader's, which would refuse ordinary large photos.
    reader.setAllocationLimit(0);
    const QSize claimed = reader.size();
    if (claimed.isValid() && qint64(claimed.width()) * claimed.height() > MaxSurfacePixels)
        throw tooLarge(claimed.width(), claimed.height(), path);
    refuseOutOfProportion(claimed, fileBytes, path);

    QImage picture;
    if (reader.format() == "bmp")
        picture = zeroedPicture(claimed, reader.imageFormat());
    if (!reader.read(&picture)) {
        // A size that a surface holds but that cannot be allocated now is short memory, not a
        // damaged file.
        if (claimed.isValid() && !claimed.isEmpty() &&
            QImage(claimed, QImage::Format_RGB32).isNull())
            throw std::bad_alloc();
        throw JobError(
            ErrorCode::NotAPicture,
            QStringLiteral("%1 is not a readable picture (%2).").arg(path, reader.errorString()));
    }
    QImage flat = flattenedToRgb32(picture);
    if (flat.isNull())
        throw std::bad_alloc();
    return flat;
}

QSize Surface::wholeSize(float width, float height)
{
    const int wholeWidth = wholePixels(width, QStringLiteral("wide"));
    const int wholeHeight = wholePixels(height, QStringLiteral("high"));
    if (qint64(wholeWidth) * wholeHeight > MaxSurfacePixels)
        throw tooLarge(wholeWidth, wholeHeight);
    return {wholeWidth, wholeHeight};
}

void Surface::setSize(float width, float height)
{
    const QSize size = wholeSize(width, height);
    if (size == m_image.size())
        return;
    m_image = QImage(); // release the old picture before allocating the new one
    m_image = allocated(size);
    if (!m_image.isNull())
        m_image.fill(Qt::white);
}
