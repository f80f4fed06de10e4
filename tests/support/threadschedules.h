#pragma once

#include <QStringList>

/// Every thread of this process as "name: idle" or "name: normal", as the system schedules it
/// now ("QFileInfoGather: normal").
QStringList threadSchedules();

/// Whether the system schedules every thread of this process idle, or none of them.
bool everyThreadIdle();
bool noThreadIdle();
