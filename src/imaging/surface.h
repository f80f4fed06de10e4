#pragma once

#include <QIODevice>
#include <QImage>
#include <QString>

/// The largest picture a surface holds: 2^30 pixels (4 GiB in RGB32), well beyond any camera.
constexpr qint64 MaxSurfacePixels = qint64(1) << 30;

/// A pixel of the given transparency laid over white, as every transparent picture is; integer
/// arithmetic of our own, so that the result does not depend on who decoded the picture.
inline QRgb overWhite(int red, int green, int blue, int alpha)
{
    const auto channel = [alpha](int value) {
        return (value * alpha + 255 * (255 - alpha) + 127) / 255;
    };
    return qRgb(channel(red), channel(green), channel(blue));
}

/// An off-screen picture that the job stretches into, reads and writes row by row. Its image is
/// Format_RGB32 and persists until the next resize or setImage().
/// Failures are thrown as JobError with the platform's fixed codes.
class Surface
{
public:
    float width() const { return float(m_image.width()); }
    float height() const { return float(m_image.height()); }

    /// Sizes are rounded to whole pixels, halves to even; a size that cannot be allocated is
    /// SurfaceTooLarge. A new size gives a white image.
    void setSize(float width, float height);
    /// The size in whole pixels that setSize() gives, without allocating it; a size larger than
    /// any surface holds is SurfaceTooLarge.
    static QSize wholeSize(float width, float height);

    /// Rows for pixel loops; y must lie inside the image.
    const QRgb *constRow(int y) const
    {
        return reinterpret_cast<const QRgb *>(m_image.constScanLine(y));
    }
    QRgb *row(int y) { return reinterpret_cast<QRgb *>(m_image.scanLine(y)); }

    const QImage &image() const { return m_image; }
    /// Takes an already decoded picture (Format_RGB32), as loadPicture() makes it.
    void setImage(QImage image) { m_image = std::move(image); }

private:
    QImage m_image;
};

/// Decodes a picture file into a Format_RGB32 image whose transparent pixels are flattened onto
/// white, turned upright as its orientation mark (a photo's EXIF orientation) says. A missing
/// file is FileNotFound, an unreadable one PathFileAccess, content that does not decode
/// NotAPicture. A picture that claims more pixels than a surface holds is SurfaceTooLarge, one
/// out of all proportion to its file NotAPicture; memory that cannot be had for a picture
/// of a size that a surface holds is std::bad_alloc.
QImage loadPicture(const QString &path);

/// Decodes a picture file's content, read from device, as loadPicture() does; fileBytes is the
/// file's size, and path names it in failures.
QImage decodePicture(QIODevice &device, qint64 fileBytes, const QString &path);
