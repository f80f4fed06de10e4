/*
 * Picks a decoder from a file's first bytes, then checks, costs and loads the picture through that
 * format's function pointers. Constructing a StreamedPicture reads the header once and throws on
 * unusable dimensions, so the later calls work from the stored result. Requests arrive in upright
 * coordinates; both the memory estimate and the loading translate them through storedRequest()
 * into the stored orientation, and only the finished image is turned.
 */
#include "streameddecoding.h"

#include "decodingscope.h"
#include "formatdecoders.h"
#include "picturereading.h"
#include "stretch.h"
#include "surface.h"

#include <iterator>

namespace {

const StreamedFormat *const Formats[] = {
    &PngFormat, &WebPFormat, &TiffFormat, &GifFormat, &HeifFormat, &BmpFormat,
};

/// The sums that a stretch to size holds at most at once: a few destination rows.
qint64 stretchBytes(QSize size)
{
    return 4 * 3 * 8 * qint64(size.width()) + 4 * qint64(size.width()) * size.height();
}

/// What the decoders log names the picture.
StoredPicture examined(const StreamedFormat &format, const OpenedPictureFile &file,
                       const QString &path)
{
    const DecodingScope scope(path);
    return format.examine(file, path);
}

} // namespace

const StreamedFormat *streamedFormatOf(QByteArrayView head)
{
    // The first format to recognise head wins, so table order decides if two would accept the same
    // bytes.
    for (const StreamedFormat *format : Formats) {
        if (format->recognises(head))
            return format;
    }
    return nullptr;
}

StreamedPicture::StreamedPicture(const StreamedFormat &format, const OpenedPictureFile &file,
                                 const QString &path)
    : m_format(format), m_file(file), m_path(path), m_picture(examined(format, file, path))
{
    // The header is already examined in the initialiser list, so these checks precede any
    // decoding. Empty sizes go first, leaving both sides at least 1 below.
    const QSize stored = m_picture.size;
    if (stored.isEmpty())
        throw damagedPicture(path, QStringLiteral("it claims no pixels"));
    // Widened before multiplying: 70000 x 70000 is 4,900,000,000, beyond a 32-bit int.
    if (qint64(stored.width()) * stored.height() > MaxSurfacePixels)
        throw JobError(ErrorCode::SurfaceTooLarge,
                       QStringLiteral("Cannot create a picture surface of %1 x %2 pixels for %3.")
                           .arg(stored.width())
                           .arg(stored.height())
                           .arg(path));
    refuseOutOfProportion(stored, file.size(), path);
}

std::pair<QRect, QSize> StreamedPicture::storedRequest(QSize size, Framing framing) const
{
    // Framing is worked out on the upright picture, then mapped back. With a quarter turn, a 300 x
    // 200 request is stretched to 200 x 300 as stored.
    const Orientation orientation = m_picture.orientation;
    return {storedArea(framedArea(this->size(), size, framing), m_picture.size, orientation),
            uprightSize(size, orientation)};
}

qint64 StreamedPicture::loadingBytes(QSize size, Framing framing) const
{
    const auto [area, storedSize] = storedRequest(size, framing);
    const qint64 decoding = m_format.decodingBytes
                                ? m_format.decodingBytes(m_picture, area, storedSize)
                                : m_picture.workingBytes;
    // The result twice: as stretched, and turned upright.
    return decoding + stretchBytes(storedSize) + 8 * qint64(size.width()) * size.height();
}

QImage StreamedPicture::loaded(QSize size, Framing framing) const
{
    const auto [area, storedSize] = storedRequest(size, framing);
    // Lives until the return expression is finished, so it covers both decoding and turning.
    const DecodingScope scope(m_path);
    return oriented(m_format.load(m_file, m_picture, area, storedSize, m_path),
                    m_picture.orientation);
}

JobError damagedPicture(const QString &path, const QString &reason)
{
    return JobError(ErrorCode::NotAPicture,
                    QStringLiteral("%1 is not a readable picture (%2).").arg(path, reason));
}
