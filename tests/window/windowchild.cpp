#include "windowchild.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <cstdio>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString ChildArgument = QStringLiteral("--window-child");

/// Long enough for a slow machine under the sanitizers; a child that takes longer is hung.
constexpr int ChildTimeoutMilliseconds = 120000;

} // namespace

QStringList WindowChildRun::reported(const QString &key) const
{
    const QString prefix = key + u' ';
    QStringList values;
    for (const QString &line : lines)
        if (line.startsWith(prefix))
            values << line.mid(prefix.size());
    return values;
}

WindowChildRun runWindowChild(const QString &scenario, const QStringList &arguments)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                QStringList{ChildArgument, scenario} + arguments);
    const bool finished = child.waitForFinished(ChildTimeoutMilliseconds);
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    WindowChildRun run;
    run.endedNormally = finished && child.exitStatus() == QProcess::NormalExit;
    if (run.endedNormally)
        run.exitCode = child.exitCode();
    run.lines = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    run.errorOutput = QString::fromLocal8Bit(child.readAllStandardError());
    return run;
}

std::optional<WindowChildRequest> windowChildRequest(const QStringList &programArguments)
{
    if (programArguments.size() < 3 || programArguments.at(1) != ChildArgument)
        return std::nullopt;
    return WindowChildRequest{programArguments.at(2), programArguments.mid(3)};
}

void reportToTest(const QString &key, const QString &value)
{
    QString line = key + u' ' + value;
    line.replace(QLatin1String("\r\n"), QLatin1String(" | "));
    line.replace(u'\n', QLatin1String(" | "));
    std::fputs(qPrintable(line + u'\n'), stdout);
    // The process may end without flushing, as the exit question's Yes ends it.
    std::fflush(stdout);
}

bool becomeOrdinaryUser()
{
    if (::geteuid() != 0)
        return true;
    const passwd *nobody = ::getpwnam("nobody");
    return nobody && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0;
}

bool limitAddressSpace(qint64 extraBytes)
{
    // The kernel's own count of the address space in use, in pages.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return false;
    const qint64 inUse =
        statm.readLine().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
    const rlim_t limit = rlim_t(inUse + extraBytes);
    const rlimit both{limit, limit};
    return inUse > 0 && ::setrlimit(RLIMIT_AS, &both) == 0;
}
