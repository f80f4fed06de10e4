/*
 * Lists the threads found under /proc/self/task, whose entries are named by thread id, with their
 * scheduling policy. A policy other than SCHED_IDLE counts as normal, and both yes-or-no functions
 * look for the opposite label, so an empty list makes both true.
 */
#include "threadschedules.h"

#include <QDir>
#include <QFile>

#include <sched.h>

QStringList threadSchedules()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    QStringList schedules;
    for (const QString &thread : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(thread + QStringLiteral("/comm")));
        if (!name.open(QIODevice::ReadOnly))
            continue; // the thread has ended
        const int policy = sched_getscheduler(thread.toInt());
        if (policy < 0)
            continue;
        schedules << QString::fromUtf8(name.readAll().trimmed()) +
                         (policy == SCHED_IDLE ? QStringLiteral(": idle")
                                               : QStringLiteral(": normal"));
    }
    return schedules;
}

bool everyThreadIdle()
{
    return threadSchedules().filter(QStringLiteral(": normal")).isEmpty();
}

bool noThreadIdle()
{
    return threadSchedules().filter(QStringLiteral(": idle")).isEmpty();
}
