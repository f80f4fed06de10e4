#pragma once

#include "framing.h"

#include <QByteArrayView>
#include <QImage>
#include <QImageIOHandler>
#include <QSize>
#include <QString>

#include <memory>

class OpenedPictureFile;
class StreamedPicture;

/// A picture file read for loading at a size of the caller's choosing, upright as its
/// orientation mark (a photo's EXIF orientation) says. A JPEG file is decoded with
/// libjpeg-turbo's DCT scaling, at the smallest of 1/1, 1/2, 1/4 and 1/8 that keeps at least
/// twice the size asked for in either direction, which saves most of the inverse transform and
/// keeps the stretch within a level of the full picture's on average (a progressive JPEG at 1/8
/// from only the scans that reach those pixels, progressivejpeg.h); PNG, WebP, TIFF, HEIC,
/// AVIF and GIF files, and uncompressed 24-bit BMPs, are streamed into the stretch by their own
/// libraries or readers (streameddecoding.h); every other file (and a JPEG that libjpeg-turbo
/// cannot decode) goes through loadPicture(). Either way the picture is stretched with the
/// program's one area average over its full size, so the main picture and the tiles, examined and
/// drawn, are the same images however they were decoded, up to the decoder's own rounding.
class PictureFile
{
public:
    /// Reads the file, opened as OpenedPictureFile opens it. Failures are thrown as
    /// loadPicture() throws them.
    explicit PictureFile(const QString &path);
    /// Reads file, opened from path, which names it in failures; file must outlive it.
    PictureFile(const OpenedPictureFile &file, const QString &path);
    ~PictureFile();

    PictureFile(const PictureFile &) = delete;
    PictureFile &operator=(const PictureFile &) = delete;

    /// The picture's size upright.
    QSize size() const;

    /// The picture upright, framed to the shape of size and stretched to it; null for an empty
    /// size. Failures are thrown as loadPicture() throws them, memory that cannot be had as
    /// std::bad_alloc.
    QImage loaded(QSize size, Framing framing) const;

private:
    struct Jpeg;

    /// Reads the file, or for a streamed format its header.
    void read(const OpenedPictureFile &file);

    /// Takes a JPEG's contents as libjpeg-turbo reads it; false when it cannot.
    bool readJpeg(QByteArrayView contents);

    /// loaded() for a size that is not empty.
    QImage stretchedTo(QSize size, Framing framing) const;

    std::unique_ptr<OpenedPictureFile> m_ownedFile; // when opened here
    QString m_path;
    std::unique_ptr<StreamedPicture> m_streamed;
    std::unique_ptr<Jpeg> m_jpeg; // a JPEG that libjpeg-turbo reads, as stored
    QImage m_decoded;             // every other picture, decoded upright by Qt's reader
};

/// Loads a source picture straight at tile size. The examination and the drawing both load
/// tiles here, so the drawn tile is exactly the one whose signature was matched. The picture
/// is decoded within a share of the decoding budget, as much as its header says the loading
/// takes. A picture too large to decode is NotAPicture, skipped like any other unreadable
/// source; other failures are thrown as loadPicture() throws them.
QImage loadTile(const QString &path, QSize tileSize, Framing framing);

/// Which loadTile() made a tile: the tile library keeps a tile only for the generation that
/// made it. Bump it with every change to decoding or resampling that can change a pixel.
constexpr int TileLoaderGeneration = 4;

/// What identifies a file's content cheaply: the file itself (device and inode), its size, its
/// modification time, and the times its inode changed and was born, all to the nanosecond. Two
/// stamps that compare equal say the file has not been changed or replaced in between. The
/// modification time alone does not: a copy or a restore can set it back after rewriting the
/// file in place, but no user can set the change time.
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNanoseconds = -1;
    qint64 changedNanoseconds = -1;
    qint64 bornNanoseconds = -1; // -1 where the file system does not say

    bool operator==(const FileStamp &) const = default;
};

/// The stamp of the file at path; a file that cannot be examined gets the stamp of none.
FileStamp fileStamp(const QString &path);
/// The same for the file name in the folder open as folder, a descriptor (AT_FDCWD for a path):
/// a walk of one name rather than the whole path, for many files of one folder.
FileStamp fileStamp(int folder, const char *name);
