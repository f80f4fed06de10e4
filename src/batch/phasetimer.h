#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <vector>

/// Times the job's phases for mosark-batch --timings. A phase is named by its status text up to
/// and including the first "...", and lasts from its first status to the next phase's.
class PhaseTimer
{
public:
    /// A status text, or a step's phase text, as the job shows it.
    void noteStatus(const QString &text);
    /// One line per phase with its seconds, then the total and the peak resident memory. The
    /// last phase ends now, so this comes once the job has reported its result or failure.
    QStringList report() const;

private:
    using Clock = std::chrono::steady_clock;

    struct Phase
    {
        QString name;
        Clock::time_point start;
    };

    std::vector<Phase> m_phases;
};
