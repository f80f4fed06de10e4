/*
 * Picks the centred part of a picture to stretch to a target size, trimming its width or its
 * height but never both.
 */
#include "framing.h"

#include "stretch.h"

#include <algorithm>

QRect framedArea(QSize pictureSize, QSize size, Framing framing)
{
    const QRect whole(QPoint(0, 0), pictureSize);
    if (framing == Framing::Whole || pictureSize.isEmpty() || size.isEmpty())
        return whole;
    // In 64 bits because the cross products below can overflow an int.
    const qint64 width = pictureSize.width(), height = pictureSize.height();
    const qint64 shapeWidth = size.width(), shapeHeight = size.height();
    if (width * shapeHeight > height * shapeWidth) {
        // A 400x300 picture for 100x100 keeps 300 columns from x = 50; the minimum of 1 stops
        // extreme shapes rounding to nothing.
        const int croppedWidth =
            int(std::max<qint64>(1, qint64(roundedQuotient(height * shapeWidth, shapeHeight))));
        return QRect(int((width - croppedWidth) / 2), 0, croppedWidth, int(height));
    }
    if (width * shapeHeight < height * shapeWidth) {
        const int croppedHeight =
            int(std::max<qint64>(1, qint64(roundedQuotient(width * shapeHeight, shapeWidth))));
        // An odd surplus leaves its extra row at the bottom.
        return QRect(0, int((height - croppedHeight) / 2), int(width), croppedHeight);
    }
    return whole;
}
