#include "tileloader.h"

#include "joberror.h"
#include "stretch.h"
#include "surface.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QTransform>

#include <algorithm>
#include <memory>

#include <sys/stat.h>
#include <turbojpeg.h>

namespace {

using Orientation = QImageIOHandler::Transformations;

using Decoder = std::unique_ptr<void, int (*)(tjhandle)>;

bool looksLikeJpeg(const QByteArray &data)
{
    return data.size() >= 3 && uchar(data[0]) == 0xff && uchar(data[1]) == 0xd8 &&
           uchar(data[2]) == 0xff;
}

/// The orientation mark of a JPEG, read by Qt's JPEG reader, so that a JPEG comes out upright
/// the same whether libjpeg-turbo or Qt's reader decodes it.
Orientation jpegOrientation(const QByteArray &data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer, "jpeg").transformation();
}

/// image turned upright as orientation says, as Qt's reader turns a picture: mirrored first,
/// then a quarter turn clockwise.
QImage oriented(const QImage &image, Orientation orientation)
{
    QImage upright = image.mirrored(orientation & QImageIOHandler::TransformationMirror,
                                    orientation & QImageIOHandler::TransformationFlip);
    if (orientation & QImageIOHandler::TransformationRotate90)
        upright = upright.transformed(QTransform().rotate(90));
    return upright;
}

/// Where area of the upright picture lies on the picture as stored, of storedSize: oriented()
/// undone.
QRect storedArea(QRect area, QSize storedSize, Orientation orientation)
{
    // A quarter turn clockwise shows stored (x, y) at upright (height - 1 - y, x).
    if (orientation & QImageIOHandler::TransformationRotate90)
        area = QRect(area.y(), storedSize.height() - area.x() - area.width(), area.height(),
                     area.width());
    if (orientation & QImageIOHandler::TransformationMirror)
        area.moveLeft(storedSize.width() - area.x() - area.width());
    if (orientation & QImageIOHandler::TransformationFlip)
        area.moveTop(storedSize.height() - area.y() - area.height());
    return area;
}

/// numerator / denominator, both positive, rounded to a whole number, halves to even.
qint64 roundedQuotient(qint64 numerator, qint64 denominator)
{
    const qint64 quotient = numerator / denominator;
    const qint64 twice = 2 * (numerator % denominator);
    return quotient + (twice > denominator || (twice == denominator && (quotient & 1)) ? 1 : 0);
}

/// The part of a picture of pictureSize that is stretched to size: all of it, or the widest
/// part of size's shape around its centre.
QRect framedArea(QSize pictureSize, QSize size, Framing framing)
{
    const QRect whole(QPoint(0, 0), pictureSize);
    if (framing == Framing::Whole || pictureSize.isEmpty() || size.isEmpty())
        return whole;
    const qint64 width = pictureSize.width(), height = pictureSize.height();
    const qint64 shapeWidth = size.width(), shapeHeight = size.height();
    if (width * shapeHeight > height * shapeWidth) {
        const int croppedWidth =
            int(std::max<qint64>(1, roundedQuotient(height * shapeWidth, shapeHeight)));
        return QRect(int((width - croppedWidth) / 2), 0, croppedWidth, int(height));
    }
    if (width * shapeHeight < height * shapeWidth) {
        const int croppedHeight =
            int(std::max<qint64>(1, roundedQuotient(width * shapeHeight, shapeWidth)));
        return QRect(0, int((height - croppedHeight) / 2), int(width), croppedHeight);
    }
    return whole;
}

} // namespace

/// A JPEG as libjpeg-turbo reads it: its bytes, its size as stored and its orientation mark.
struct PictureFile::Jpeg
{
    Decoder decoder{tjInitDecompress(), &tjDestroy};
    QByteArray data;
    QSize storedSize;
    Orientation orientation;

    /// Area (of the stored picture) decoded at the smallest DCT scale that still covers size;
    /// a null image when libjpeg-turbo cannot decode it.
    DecodedPicture decoded(QRect area, QSize size) const
    {
        int denominator = 1;
        while (denominator < 8 &&
               (area.width() + 2 * denominator - 1) / (2 * denominator) >= size.width() &&
               (area.height() + 2 * denominator - 1) / (2 * denominator) >= size.height())
            denominator *= 2;
        const tjscalingfactor factor{1, denominator};
        const int scaledWidth = TJSCALED(storedSize.width(), factor);
        const int scaledHeight = TJSCALED(storedSize.height(), factor);

        QImage image(scaledWidth, scaledHeight, QImage::Format_RGB32);
        if (image.isNull())
            return {};
        // Format_RGB32 is 0xffRRGGBB in native order: B, G, R, X in memory on little-endian
        // machines.
        static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
        if (tjDecompress2(decoder.get(), bytes(), length(), image.bits(), scaledWidth,
                          int(image.bytesPerLine()), scaledHeight, TJPF_BGRX, 0) != 0 &&
            tjGetErrorCode(decoder.get()) == TJERR_FATAL)
            return {};
        return {image, denominator, storedSize};
    }

    const unsigned char *bytes() const
    {
        return reinterpret_cast<const unsigned char *>(data.constData());
    }
    unsigned long length() const { return static_cast<unsigned long>(data.size()); }
};

PictureFile::PictureFile(const QString &path) : m_path(path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && looksLikeJpeg(file.peek(3))) {
        auto jpeg = std::make_unique<Jpeg>();
        jpeg->data = file.readAll();
        int width = 0, height = 0, subsampling = 0, colourspace = 0;
        // A picture claiming more than a surface holds is refused by loadPicture, as any
        // picture claiming that size is.
        if (jpeg->decoder &&
            tjDecompressHeader3(jpeg->decoder.get(), jpeg->bytes(), jpeg->length(), &width, &height,
                                &subsampling, &colourspace) == 0 &&
            qint64(width) * height <= MaxSurfacePixels) {
            jpeg->storedSize = QSize(width, height);
            jpeg->orientation = jpegOrientation(jpeg->data);
            m_jpeg = std::move(jpeg);
            return;
        }
    }
    m_decoded = loadPicture(path);
}

PictureFile::~PictureFile() = default;

QSize PictureFile::size() const
{
    if (!m_jpeg)
        return m_decoded.size();
    return m_jpeg->orientation & QImageIOHandler::TransformationRotate90
               ? m_jpeg->storedSize.transposed()
               : m_jpeg->storedSize;
}

QImage PictureFile::loaded(QSize size, Framing framing) const
{
    if (size.isEmpty())
        return {};
    QImage result = stretchedTo(size, framing);
    if (result.isNull())
        throw JobError(ErrorCode::SurfaceTooLarge,
                       QStringLiteral("Cannot create a picture surface of %1 x %2 pixels for %3.")
                           .arg(size.width())
                           .arg(size.height())
                           .arg(m_path));
    return result;
}

QImage PictureFile::stretchedTo(QSize size, Framing framing) const
{
    QImage decoded = m_decoded;
    if (m_jpeg) {
        // Stretched as stored and turned upright afterwards: the same pixels as turning the
        // whole picture first, for a fraction of the work.
        const Orientation orientation = m_jpeg->orientation;
        const QSize storedTarget =
            orientation & QImageIOHandler::TransformationRotate90 ? size.transposed() : size;
        const QRect area =
            storedArea(framedArea(this->size(), size, framing), m_jpeg->storedSize, orientation);
        const DecodedPicture picture = m_jpeg->decoded(area, storedTarget);
        if (!picture.image.isNull())
            return oriented(stretched(picture, area, storedTarget), orientation);
        decoded = loadPicture(m_path); // libjpeg-turbo gave up: Qt's reader has its own go
    }
    return stretched(DecodedPicture{decoded, 1, decoded.size()},
                     framedArea(decoded.size(), size, framing), size);
}

QImage loadTile(const QString &path, QSize tileSize, Framing framing)
{
    try {
        return PictureFile(path).loaded(tileSize, framing);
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
