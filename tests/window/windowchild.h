#pragma once

#include <QString>
#include <QStringList>

#include <optional>

/// A window test whose window ends its own process (the exit question answered Yes), or that
/// denies the window memory or root, runs the test program again as a child. The child plays
/// one scenario and reports what it saw a line at a time, so that the test reads every line
/// written before the child ended, however it ended.

/// How a child ended and what it reported.
struct WindowChildRun
{
    /// It ended by itself, in time and without a crash; exitCode is then what it returned.
    bool endedNormally = false;
    int exitCode = -1;
    QStringList lines;
    QString errorOutput;

    /// What the child reported under key, in order.
    QStringList reported(const QString &key) const;
};

/// Starts this test program again to play scenario with its arguments, and waits for it.
WindowChildRun runWindowChild(const QString &scenario, const QStringList &arguments);

/// What a child is asked to play: the scenario's name and its arguments.
struct WindowChildRequest
{
    QString scenario;
    QStringList arguments;
};

/// The request when this process was started by runWindowChild, from main()'s arguments.
std::optional<WindowChildRequest> windowChildRequest(const QStringList &programArguments);

/// In the child: reports value under key at once. Line breaks in value are reported as " | ".
void reportToTest(const QString &key, const QString &value);
