#pragma once

#include <QByteArray>
#include <QFile>
#include <QSize>
#include <QString>

/// A picture file opened for reading without ever waiting: it is opened non-blocking and
/// examined through its descriptor, and read from that descriptor, so that a FIFO or a device
/// put in a picture's place after the scan is refused as unreadable instead of waited for. A
/// missing file is FileNotFound, anything else that cannot be read PathFileAccess. The reads
/// are plain system calls, no Qt object, so that a thread short of memory fails cleanly.
class OpenedPictureFile
{
public:
    explicit OpenedPictureFile(const QString &path);
    ~OpenedPictureFile();

    OpenedPictureFile(const OpenedPictureFile &) = delete;
    OpenedPictureFile &operator=(const OpenedPictureFile &) = delete;

    qint64 size() const { return m_size; }
    /// Up to bytes from the start of the file.
    QByteArray head(qint64 bytes) const;
    /// The whole file.
    QByteArray contents() const { return head(m_size); }
    /// Reads up to bytes from offset into data: the bytes read, fewer at the end of the file,
    /// -1 on a read error. Throws nothing, so that a decoding library can call it.
    qint64 readAt(qint64 offset, void *data, qint64 bytes) const noexcept;
    /// Opens file on this file, from its start, for Qt's readers.
    void openForQt(QFile &file) const;

private:
    QString m_path;
    int m_descriptor;
    qint64 m_size;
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
