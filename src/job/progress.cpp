#include "progress.h"

#include <cmath>

QString progressText(const QString &phaseText, double fraction)
{
    return phaseText + QString::number(std::nearbyint(fraction * 100), 'f', 0) + u'%';
}
