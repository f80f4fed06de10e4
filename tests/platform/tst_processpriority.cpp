#include "platform/parallel.h"
#include "platform/services.h"

#include <QProcess>
#include <QTest>

#include <mutex>
#include <set>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

/// The schedulings that the worker threads ran a loop's indices at, the calling thread left out.
std::set<int> workerSchedulings()
{
    const pid_t caller = gettid();
    std::mutex mutex;
    std::set<int> policies;
    parallelFor(256, [&](int) {
        // Long enough that every worker takes a share.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (gettid() == caller)
            return;
        const int policy = sched_getscheduler(0);
        const std::lock_guard lock(mutex);
        policies.insert(policy);
    });
    return policies;
}

bool leavingIdleIsRefused()
{
    bool refused = false;
    std::thread([&] {
        const sched_param parameters{};
        sched_setscheduler(0, SCHED_IDLE, &parameters);
        refused = sched_setscheduler(0, SCHED_OTHER, &parameters) != 0;
    }).join();
    return refused;
}

const QByteArray WithoutPrivilege = "MOSARK_TEST_WITHOUT_SYS_NICE";

} // namespace

class TstProcessPriority : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setWorkerThreadCount(4); }

    /// An ordinary user cannot bring an idle thread back to normal scheduling: the workers are
    /// replaced, and the calling thread, which stays normal, keeps the work's state honest.
    void idleBothWaysWithoutPrivilege()
    {
        if (!qEnvironmentVariableIsSet(WithoutPrivilege)) {
            // As root, the same test again in a child that lacks the privilege.
            if (geteuid() != 0)
                qputenv(WithoutPrivilege, "1");
            else {
                QProcess child;
                QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
                environment.insert(QString::fromLatin1(WithoutPrivilege), QStringLiteral("1"));
                child.setProcessEnvironment(environment);
                child.setProcessChannelMode(QProcess::ForwardedChannels);
                child.start(QStringLiteral("setpriv"),
                            {QStringLiteral("--inh-caps=-sys_nice"),
                             QStringLiteral("--bounding-set=-sys_nice"), QStringLiteral("--"),
                             QCoreApplication::applicationFilePath(),
                             QStringLiteral("idleBothWaysWithoutPrivilege")});
                QVERIFY(child.waitForFinished(60000));
                QCOMPARE(child.exitCode(), 0);
                return;
            }
        }
        const rlimit noRaise{0, 0};
        QCOMPARE(setrlimit(RLIMIT_NICE, &noRaise), 0);
        QVERIFY2(leavingIdleIsRefused(), "the test needs a process that cannot leave idle");

        QVERIFY(setIdlePriority(true));
        QCOMPARE(workerSchedulings(), std::set<int>({SCHED_IDLE}));
        QCOMPARE(sched_getscheduler(0), SCHED_OTHER);

        QVERIFY(!setIdlePriority(false));
        QCOMPARE(workerSchedulings(), std::set<int>({SCHED_OTHER}));

        // A process started idle as a whole cannot come back: it says it stays idle.
        const sched_param parameters{};
        QCOMPARE(sched_setscheduler(0, SCHED_IDLE, &parameters), 0);
        QVERIFY(setIdlePriority(false));
    }
};

QTEST_MAIN(TstProcessPriority)
#include "tst_processpriority.moc"
