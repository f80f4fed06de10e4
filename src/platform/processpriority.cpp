#include "services.h"

#include "parallel.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <sched.h>
#include <sys/resource.h>

namespace {

constexpr int CapSysNice = 23; // the bit of CAP_SYS_NICE in the capability sets

/// Whether a thread of this process that idles may be scheduled normally again: with the
/// privilege to raise priorities, or a nice limit that lets it go back to its nice value.
bool idlingCanBeUndone()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("CapEff:") &&
                (line.mid(7).trimmed().toULongLong(nullptr, 16) >> CapSysNice & 1))
                return true;
        }
    }
    rlimit niceLimit{};
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    return errno == 0 && getrlimit(RLIMIT_NICE, &niceLimit) == 0 &&
           niceLimit.rlim_cur >= rlim_t(20 - nice);
}

/// Every thread of the process, as the system allows; Linux schedules threads, not processes.
void scheduleEveryThread(int policy)
{
    const sched_param parameters{};
    const QStringList threads =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &thread : threads)
        sched_setscheduler(thread.toInt(), policy, &parameters);
}

} // namespace

bool setIdlePriority(bool idle)
{
    // Where idling can be undone, every thread idles, Qt's own threads too. Otherwise only the
    // worker threads do, which can be replaced by fresh ones: the calling thread and Qt's keep
    // their scheduling, so that unchecking brings the work back at once.
    if (!idle || idlingCanBeUndone())
        scheduleEveryThread(idle ? SCHED_IDLE : SCHED_OTHER);
    const bool workersAsAsked = setWorkerThreadsIdle(idle);
    const bool callerIdle = sched_getscheduler(0) == SCHED_IDLE;
    return idle ? workersAsAsked || callerIdle : callerIdle;
}

void setIdlePriorityForGood()
{
    scheduleEveryThread(SCHED_IDLE);
    setWorkerThreadsIdle(true);
}
