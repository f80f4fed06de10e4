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
