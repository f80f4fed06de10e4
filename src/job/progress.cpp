/*
 * Turns a phase's share done into a whole percentage and passes it to the host, or joins it with
 * the phase's texts into one status text.
 */
#include "progress.h"

#include "jobhost.h"

#include <cmath>

int percentage(double fraction)
{
    return int(std::nearbyint(fraction * 100));
}

QString progressText(const QString &phaseText, int percent, const QString &detail)
{
    QString text = phaseText + QString::number(percent) + u'%';
    if (!detail.isEmpty())
        text += LineBreak + detail;
    return text;
}

void showProgress(JobHost &host, const QString &phaseText, double fraction, const QString &detail)
{
    host.setProgress(phaseText, percentage(fraction), detail);
}
