/*
 * Answers clock calls from Qt's local time and ends the process.
 */
#include "services.h"

#include <QTime>

#include <cstdio>
#include <cstdlib>

float SystemClock::secondsSinceMidnight()
{
    return float(QTime::currentTime().msecsSinceStartOfDay()) / 1000.0f;
}

QDateTime SystemClock::now()
{
    return QDateTime::currentDateTime();
}

void endProgramNow()
{
    // _Exit() need not flush open streams, so buffered output is written out first.
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
}
