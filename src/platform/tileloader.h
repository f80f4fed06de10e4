#pragma once

#include <QImage>
#include <QSize>
#include <QString>

/// Loads a source picture straight at tile size. A JPEG file is decoded with libjpeg-turbo's
/// DCT scaling, at the smallest of 1/1, 1/2, 1/4 and 1/8 that is not below the tile in either
/// direction, which saves most of the inverse transform; every other file (and a JPEG that
/// libjpeg-turbo cannot decode) goes through loadPicture(). The result is then stretched with
/// the program's one area average. The examination and the drawing both load tiles here, so
/// the drawn tile is exactly the one whose signature was matched. Failures are thrown as
/// loadPicture() throws them.
QImage loadTile(const QString &path, QSize tileSize);

/// Which loadTile() made a tile: the tile library keeps a tile only for the generation that
/// made it. Bump it with every change to decoding or resampling that can change a pixel.
constexpr int TileLoaderGeneration = 1;

/// What identifies a file's content cheaply: the file itself (device and inode), its size and
/// its modification time to the nanosecond. Two stamps that compare equal say the file has not
/// been changed or replaced in between.
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNanoseconds = -1;

    bool operator==(const FileStamp &) const = default;
};

/// The stamp of the file at path; a file that cannot be examined gets the stamp of none.
FileStamp fileStamp(const QString &path);
