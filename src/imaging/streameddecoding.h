#pragma once

#include "framing.h"
#include "orientation.h"
#include "platform/joberror.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QString>

class OpenedPictureFile;

/// What a format's decoder learns of a picture from its header, before decoding it.
struct StoredPicture
{
    QSize size; ///< as stored, before its orientation mark is applied
    Orientation orientation = QImageIOHandler::TransformationNone;
    /// The memory that decoding the whole picture takes at its full size, besides the stretch.
    qint64 workingBytes = 0;
    /// The file's bytes, for a format whose library decodes from memory; empty otherwise.
    QByteArrayView contents;
};

/// A picture format decoded by the library made for it, row by row into the stretch, or at a
/// reduced scale where the format has one: a picture in flight costs a few rows, not the whole
/// picture. Each format lives in a file of its own and has one row in the table of
/// streamedFormatOf(). Decoders throw NotAPicture for content that does not decode, memory that
/// cannot be had as std::bad_alloc, and print nothing.
struct StreamedFormat
{
    /// Whether the file whose first SignatureBytes bytes are head is in this format.
    bool (*recognises)(QByteArrayView head);
    /// The picture's header, read before anything is decoded.
    StoredPicture (*examine)(const OpenedPictureFile &file, const QString &path);
    /// The memory that decoding area of picture to size takes, besides the stretch; null for
    /// the picture's workingBytes at every size.
    qint64 (*decodingBytes)(const StoredPicture &picture, QRect area, QSize size);
    /// area of the picture as stored, stretched to size as stretched() stretches it (within a
    /// level of it where the format decodes at a reduced scale).
    QImage (*load)(const OpenedPictureFile &file, const StoredPicture &picture, QRect area,
                   QSize size, const QString &path);
};

/// How much of a file tells its format: a BMP's header up to its compression.
constexpr qint64 SignatureBytes = 34;

/// The streamed format of the file whose first SignatureBytes bytes are head; null for the
/// formats that are decoded otherwise (JPEG, the less common kinds of BMP) and for content
/// that is not a picture.
const StreamedFormat *streamedFormatOf(QByteArrayView head);

/// A picture file in a streamed format, its header examined. The file must outlive it.
class StreamedPicture
{
public:
    /// Examines file; a picture claiming more pixels than a surface holds is SurfaceTooLarge,
    /// one out of all proportion to its file NotAPicture.
    StreamedPicture(const StreamedFormat &format, const OpenedPictureFile &file,
                    const QString &path);

    /// The picture's size upright.
    QSize size() const { return uprightSize(m_picture.size, m_picture.orientation); }
    /// The memory that loaded() takes for size and framing, the result included.
    qint64 loadingBytes(QSize size, Framing framing) const;
    /// The picture upright, framed to the shape of size and stretched to it; size is not empty.
    QImage loaded(QSize size, Framing framing) const;

private:
    /// Where the part of the picture that framing takes for size lies as stored, and the size
    /// it is stretched to before it is turned upright.
    std::pair<QRect, QSize> storedRequest(QSize size, Framing framing) const;

    const StreamedFormat &m_format;
    const OpenedPictureFile &m_file;
    QString m_path;
    StoredPicture m_picture;
};

/// The error for a picture whose content does not decode, naming path and the reason.
JobError damagedPicture(const QString &path, const QString &reason);
