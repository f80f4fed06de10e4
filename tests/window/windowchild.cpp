/*
 * Relaunches the running executable with a marker argument and carries results back over standard
 * output as "key value" lines. The parent blocks until the child ends or is killed, and only then
 * splits the output into lines; the child finds the marker in its arguments and writes one line
 * per report.
 */
#include "windowchild.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

namespace {

const QString ChildArgument = QStringLiteral("--window-child");

/// Long enough for a slow machine under the sanitizers; a child that takes longer is hung.
constexpr int ChildTimeoutMilliseconds = 120000;

} // namespace

// The space in the prefix keeps "box" from matching "boxes 1"; a key reported with an empty value
// still yields one empty string.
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
    // A child that failed to start or was killed on timeout has finished false, so exitCode stays
    // -1.
    run.endedNormally = finished && child.exitStatus() == QProcess::NormalExit;
    if (run.endedNormally)
        run.exitCode = child.exitCode();
    run.lines = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    run.errorOutput = QString::fromLocal8Bit(child.readAllStandardError());
    return run;
}

std::optional<WindowChildRequest> windowChildRequest(const QStringList &programArguments)
{
    // Program path, marker and scenario make three; the scenario's own arguments may be empty.
    if (programArguments.size() < 3 || programArguments.at(1) != ChildArgument)
        return std::nullopt;
    return WindowChildRequest{programArguments.at(2), programArguments.mid(3)};
}

void reportToTest(const QString &key, const QString &value)
{
    QString line = key + u' ' + value;
    // Must precede the bare "\n" replacement, which would leave a stray "\r" behind.
    line.replace(QLatin1String("\r\n"), QLatin1String(" | "));
    line.replace(u'\n', QLatin1String(" | "));
    std::fputs(qPrintable(line + u'\n'), stdout);
    // The process may end without flushing, as the exit question's Yes ends it.
    std::fflush(stdout);
}
