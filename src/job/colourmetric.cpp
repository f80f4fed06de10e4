#include "colourmetric.h"

#include <algorithm>

namespace {

/// The n-th root of a value from 0 to 1.25 by Newton's steps from above, a fixed number of
/// them: enough to settle to the last bit from the start for the values converted here.
double rootOf(double value, int n)
{
    double root = 1.25;
    for (int step = 0; step < 24; ++step) {
        double power = 1;
        for (int k = 1; k < n; ++k)
            power *= root;
        root = ((n - 1) * root + value / power) / n;
    }
    return root;
}

/// An sRGB channel of 0 to 255 as linear light of 0 to 1: x^2.4 as x² × (x²)^(1/5).
double linearLight(double channel)
{
    const double v = std::clamp(channel / 255, 0.0, 1.0);
    if (v <= 0.04045)
        return v / 12.92;
    const double x = (v + 0.055) / 1.055;
    return x * x * rootOf(x * x, 5);
}

/// CIELAB's companding of a tristimulus ratio.
double labCompanded(double t)
{
    constexpr double Delta = 6.0 / 29;
    if (t > Delta * Delta * Delta)
        return rootOf(t, 3);
    return t / (3 * Delta * Delta) + 4.0 / 29;
}

Channels yiqOf(Channels rgb)
{
    const double r = rgb.first, g = rgb.second, b = rgb.third;
    return {0.299 * r + 0.587 * g + 0.114 * b, 0.596 * r - 0.274 * g - 0.322 * b,
            0.211 * r - 0.523 * g + 0.312 * b};
}

Channels labOf(Channels rgb)
{
    const double r = linearLight(rgb.first), g = linearLight(rgb.second),
                 b = linearLight(rgb.third);
    // sRGB to XYZ and the D65 white point.
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
    const double fx = labCompanded(x), fy = labCompanded(y), fz = labCompanded(z);
    // L runs from 0 to 100: scaled, black and white lie 255 apart as in RGB.
    constexpr double Scale = 2.55;
    return {(116 * fy - 16) * Scale, 500 * (fx - fy) * Scale, 200 * (fy - fz) * Scale};
}

} // namespace

namespace {

constexpr struct
{
    ColourMetric metric;
    QLatin1String name;
} MetricNames[] = {
    {ColourMetric::Rgb, QLatin1String("rgb")},
    {ColourMetric::Yiq, QLatin1String("yiq")},
    {ColourMetric::Lab, QLatin1String("lab")},
};

} // namespace

std::optional<ColourMetric> colourMetricNamed(const QString &name)
{
    for (const auto &[metric, metricName] : MetricNames) {
        if (name.compare(metricName, Qt::CaseInsensitive) == 0)
            return metric;
    }
    return std::nullopt;
}

QString colourMetricName(ColourMetric metric)
{
    for (const auto &[named, name] : MetricNames) {
        if (named == metric)
            return name;
    }
    return {};
}

Channels inMetricSpace(ColourMetric metric, Channels rgb)
{
    switch (metric) {
    case ColourMetric::Yiq:
        return yiqOf(rgb);
    case ColourMetric::Lab:
        return labOf(rgb);
    case ColourMetric::Rgb:
        break;
    }
    return rgb;
}
