#pragma once

#include <QByteArrayView>
#include <QImage>
#include <QImageIOHandler>
#include <QRect>
#include <QSize>

/// How a picture as stored is turned upright, as Qt's readers take it: mirrored first, then a
/// quarter turn clockwise.
using Orientation = QImageIOHandler::Transformations;

/// What an EXIF or TIFF orientation (1 to 8) asks for; none for any other number.
Orientation fromExif(int orientation);

/// The orientation tag (0x0112, one SHORT or one LONG) of the first directory of an EXIF
/// block's TIFF data; none when it has no such tag.
Orientation exifOrientation(QByteArrayView tiff);

/// image turned upright as orientation says. Memory that cannot be had is std::bad_alloc.
QImage oriented(const QImage &image, Orientation orientation);

/// The size of a picture of storedSize once turned upright.
QSize uprightSize(QSize storedSize, Orientation orientation);

/// Where area of the upright picture lies on the picture as stored, of storedSize: oriented()
/// undone.
QRect storedArea(QRect area, QSize storedSize, Orientation orientation);
