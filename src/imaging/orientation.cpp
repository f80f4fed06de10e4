/*
 * Turns EXIF orientation numbers into Qt's transformation flags and applies those flags to
 * pictures, sizes and rectangles. Three bits cover all eight cases: a half turn is both mirrors,
 * and 270 degrees is both mirrors plus the quarter turn. storedArea() takes the steps of
 * oriented() backwards, so a change to the order in one needs the same in the other.
 */
#include "orientation.h"

#include <QTransform>

#include <new>

Orientation fromExif(int orientation)
{
    using H = QImageIOHandler;
    switch (orientation) {
    case 2:
        return H::TransformationMirror;
    case 3:
        return H::TransformationRotate180;
    case 4:
        return H::TransformationFlip;
    case 5:
        return H::TransformationFlipAndRotate90;
    case 6:
        return H::TransformationRotate90;
    case 7:
        return H::TransformationMirrorAndRotate90;
    case 8:
        return H::TransformationRotate270;
    default:
        return H::TransformationNone;
    }
}

Orientation exifOrientation(QByteArrayView tiff)
{
    const bool littleEndian = tiff.startsWith("II");
    if (tiff.size() < 8 || (!littleEndian && !tiff.startsWith("MM")))
        return QImageIOHandler::TransformationNone;
    // Does no bounds check: the size test above covers the header, and later reads rely on the
    // checks before them.
    const auto number = [&](qsizetype at, int bytes) {
        quint32 value = 0;
        for (int k = 0; k < bytes; ++k)
            value |= quint32(uchar(tiff[at + k])) << (8 * (littleEndian ? k : bytes - 1 - k));
        return value;
    };
    const qint64 directory = number(4, 4);
    if (number(2, 2) != 42 || directory + 2 > tiff.size())
        return QImageIOHandler::TransformationNone;
    const qint64 entries = number(directory, 2);
    // The division gives the index of the entry: offsets 2 and 14 from the directory give 0 and 1,
    // so a count of 2 stops at offset 26.
    for (qint64 entry = directory + 2;
         entry + 12 <= tiff.size() && entries > (entry - directory) / 12; entry += 12) {
        if (number(entry, 2) != 0x0112)
            continue;
        // Some writers store the number as a LONG, which readers of EXIF take as well.
        const quint32 type = number(entry + 2, 2);
        if (number(entry + 4, 4) != 1 || (type != 3 && type != 4))
            return QImageIOHandler::TransformationNone;
        // A SHORT fills only the first two bytes of the value field: big-endian 00 06 00 00 read
        // as four bytes would give 393216, not 6.
        return fromExif(int(number(entry + 8, type == 3 ? 2 : 4)));
    }
    return QImageIOHandler::TransformationNone;
}

QImage oriented(const QImage &image, Orientation orientation)
{
    QImage upright = image.mirrored(orientation & QImageIOHandler::TransformationMirror,
                                    orientation & QImageIOHandler::TransformationFlip);
    if (orientation & QImageIOHandler::TransformationRotate90)
        upright = upright.transformed(QTransform().rotate(90));
    if (upright.isNull() && !image.isNull())
        throw std::bad_alloc();
    return upright;
}

QSize uprightSize(QSize storedSize, Orientation orientation)
{
    return orientation & QImageIOHandler::TransformationRotate90 ? storedSize.transposed()
                                                                 : storedSize;
}

// The quarter turn is undone first because oriented() applies it last. For 400 x 300 stored and
// turned by 270 degrees, a 50 x 60 area at (10, 20) becomes 60 x 50 at (20, 240), then the mirrors
// move it to (320, 10).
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
