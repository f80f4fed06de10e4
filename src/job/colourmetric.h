#pragma once

#include <QString>

#include <optional>

/// The space in which the sub-grid means of cells and pictures are compared. Every metric puts
/// black and white 255 apart, so that the difference limit and the random threshold read alike.
enum class ColourMetric {
    Rgb, ///< the mean of the three channels' absolute differences
    Yiq, ///< luma and the two chroma axes apart: the sum of their absolute differences
    Lab, ///< CIELAB (D65), the Euclidean distance scaled by 2.55
};

/// The metric a name (rgb, yiq, lab, in any letter case) stands for.
std::optional<ColourMetric> colourMetricNamed(const QString &name);
/// The metric's name in lower case.
QString colourMetricName(ColourMetric metric);

/// A mean colour, three channels of doubles: red, green and blue from 0 to 255, or the
/// metric's own channels.
struct Channels
{
    double first = 0;
    double second = 0;
    double third = 0;
};

/// rgb in the metric's space; the identity for Rgb. The powers and roots are worked out with
/// plain IEEE arithmetic rather than the library's, so that every machine converts to the bit.
Channels inMetricSpace(ColourMetric metric, Channels rgb);
