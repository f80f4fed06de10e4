#pragma once

#include <QDateTime>
#include <QString>

/// The window platform's services that the job and the window call, each behind a small
/// interface so that tests can script it. The Qt and Linux implementations are in services.cpp
/// and processpriority.cpp.

enum class MessageIcon { Information, Question, Exclamation, Critical };
enum class MessageButtons { Ok, YesNo, AbortRetryIgnore };
enum class MessageAnswer { Ok, Yes, No, Abort, Retry, Ignore };

class MessageBoxes
{
public:
    virtual ~MessageBoxes() = default;
    /// Modal: returns the button that closed the box.
    virtual MessageAnswer show(const QString &text, const QString &title, MessageButtons buttons,
                               MessageIcon icon) = 0;
};

class Clock
{
public:
    virtual ~Clock() = default;
    /// Seconds since local midnight, with fractions.
    virtual float secondsSinceMidnight() = 0;
    /// The current local date and time.
    virtual QDateTime now() = 0;
};

class SystemClock : public Clock
{
public:
    float secondsSinceMidnight() override;
    QDateTime now() override;
};

/// Idle or normal scheduling for the job's work from now on, both ways for any user: the worker
/// threads always follow, the calling thread and the rest of the process only where the system
/// lets them come back. Returns whether the work now runs idle, which is what was asked unless
/// the system refused.
bool setIdlePriority(bool idle);
/// Idle scheduling for every thread of the process and every thread it starts, for a process
/// that never asks for normal scheduling again.
void setIdlePriorityForGood();

/// Ends the process at once: no further handler runs.
[[noreturn]] void endProgramNow();
