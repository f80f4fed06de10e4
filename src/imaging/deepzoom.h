#pragma once

#include <QString>
#include <QStringList>

class QImage;

/// What a Deep Zoom output at NAME.dzi puts beside it: the description NAME.dzi itself, the
/// tiles' folder NAME_files and the page NAME.html that shows them, in that order.
QStringList deepZoomPaths(const QString &dziPath);

/// Writes image (Format_RGB32) as a Deep Zoom pyramid at dziPath: every level half the size of
/// the one above, down to a single pixel, cut into tiles of 254 pixels with one pixel of overlap
/// and saved as JPEGs at quality; and the page that shows it with pan and zoom, opened from a
/// file. The levels are made and the tiles encoded on the worker threads, in a hidden folder
/// beside dziPath, and moved into place once all are written; nothing that stands at one of the
/// deepZoomPaths() is replaced. Failures are PathFileAccess, "Cannot write <dziPath>: <reason>",
/// and leave nothing behind; a failed allocation is std::bad_alloc.
void saveDeepZoom(const QString &dziPath, const QImage &image, int quality);
