#include "services.h"

#include <QDir>

#include <sched.h>

// Linux schedules threads, not processes: every thread of the process is moved, so that a
// worker thread started earlier idles too. A new thread takes on the scheduling of the thread
// that starts it, unless it is started with one of its own, as Qt does for a thread given a
// priority; such a thread idles only if it exists when the scheduling changes.
void setIdlePriority(bool idle)
{
    sched_param parameters{};
    parameters.sched_priority = 0;
    const int policy = idle ? SCHED_IDLE : SCHED_OTHER;
    const QStringList threads =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &thread : threads)
        sched_setscheduler(thread.toInt(), policy, &parameters);
    sched_setscheduler(0, policy, &parameters);
}
