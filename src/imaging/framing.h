#pragma once

#include <QRect>
#include <QSize>

/// How a picture is fitted to a size of another shape.
enum class Framing {
    Whole,   ///< all of it, squeezed or stretched to the shape
    Cropped, ///< the middle part of the shape, cut out around the picture's centre
};

/// The part of a picture of pictureSize that is stretched to size: all of it, or the widest
/// part of size's shape around its centre.
QRect framedArea(QSize pictureSize, QSize size, Framing framing);
