#pragma once

#include "platform/memory.h"

#include <QByteArrayView>
#include <QFile>
#include <QSize>
#include <QString>

/// A picture file opened for reading without ever waiting: it is opened non-blocking and
/// examined through its descriptor, and read from that descriptor, so that a FIFO or a device
/// put in a picture's place after the scan is refused as unreadable instead of waited for. A
/// missing file is FileNotFound, anything else that cannot be read PathFileAccess. The reads
/// are plain system calls, no Qt object, so that a thread short of memory fails cleanly. Every
/// byte is read from the file once: what head() and contents() read is kept in a block that the
/// worker reuses from one picture to the next, and readAt() takes what it can from there.
class OpenedPictureFile
{
public:
    explicit OpenedPictureFile(const QString &path);
    ~OpenedPictureFile();

    OpenedPictureFile(const OpenedPictureFile &) = delete;
    OpenedPictureFile &operator=(const OpenedPictureFile &) = delete;

    /// What the first read of a file takes at least: a JPEG's header with its EXIF block, or
    /// the whole of a small file, in one system call.
    static constexpr qint64 FirstReadBytes = qint64(256) << 10;

    qint64 size() const { return m_size; }
    /// Up to bytes from the start of the file, fewer when it is shorter. A view lasts until a
    /// call that reads more of the file, or the file's end.
    QByteArrayView head(qint64 bytes) const;
    /// The whole file, as head() gives it.
    QByteArrayView contents() const { return head(m_size); }
    /// Reads up to bytes from offset into data: the bytes read, fewer at the end of the file,
    /// -1 on a read error. Throws nothing, so that a decoding library can call it.
    qint64 readAt(qint64 offset, void *data, qint64 bytes) const noexcept;
    /// Opens file on this file, from its start, for Qt's readers.
    void openForQt(QFile &file) const;

private:
    /// readAt() from the file itself.
    qint64 readFromFile(qint64 offset, char *data, qint64 bytes) const noexcept;

    QString m_path;
    int m_descriptor;
    qint64 m_size;
    /// The bytes of the file from its start that head() has read.
    const char *bytesRead() const { return m_whole.data() ? m_whole.data() : m_head.data(); }

    // What head() has read, a cache of the file's: the first read in a small block, and only
    // when more is asked for (a JPEG's whole file once its decoding is let in, other formats'
    // as they are examined) all of it in one that fits the file.
    mutable ReusedBlock m_head{ReusedBlock::Kind::FileHead};
    mutable ReusedBlock m_whole{ReusedBlock::Kind::FileBytes};
    mutable qint64 m_read = 0;
};

/// Opens file as OpenedPictureFile opens it, for Qt's readers.
void openPictureFile(QFile &file, const QString &path);

/// Whether a picture that claims size from a file of fileBytes is out of all proportion to it:
/// beyond a few megapixels, more than 4096 pixels for each byte of the file. No real codec
/// comes near that on a photo (a flat colour takes baseline JPEG some 1/64 byte a pixel and GIF
/// at best 1/2730), so such a file is damaged or made to exhaust memory, and is not decoded.
bool isOutOfProportion(QSize claimed, qint64 fileBytes);

/// Throws NotAPicture, naming path, when claimed is out of proportion to fileBytes.
void refuseOutOfProportion(QSize claimed, qint64 fileBytes, const QString &path);
