#pragma once

#include "job/jobhost.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <vector>

/// Times the job's phases for mosark-batch --timings: each lasts from its start to the next
/// phase's.
class PhaseTimer
{
public:
    void startPhase(JobPhase phase);
    /// One line per phase with its seconds, then the total and the peak resident memory. The
    /// last phase ends now, so this comes once the job has ended.
    QStringList report() const;

private:
    using Clock = std::chrono::steady_clock;

    struct Phase
    {
        JobPhase phase;
        Clock::time_point start;
    };

    std::vector<Phase> m_phases;
};
