#pragma once

#include "job/jobhost.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

/// Times the job's phases for mosark-batch --timings: each lasts from its start to the next
/// phase's.
class PhaseTimer
{
public:
    struct PhaseTime
    {
        JobPhase phase;
        double seconds;
    };

    void startPhase(JobPhase phase);
    void noteTilesFromLibrary(qint32 fromLibrary, qint32 count);
    /// The seconds of every phase run so far, in order; the last one ends now.
    std::vector<PhaseTime> phaseTimes() const;
    /// How many source pictures came from the tile library, once they were examined.
    std::optional<qint32> tilesFromLibrary() const;
    /// One line per phase with its seconds, then the total, the peak resident memory and, once
    /// the source pictures were examined, how many came from the tile library. The last phase
    /// ends now, so this comes once the job has ended.
    QStringList report() const;

private:
    using Clock = std::chrono::steady_clock;

    struct Phase
    {
        JobPhase phase;
        Clock::time_point start;
    };

    std::vector<Phase> m_phases;
    std::optional<std::pair<qint32, qint32>> m_tilesFromLibrary; // of the count
};

/// A phase's name for scripts, in lower case with underscores: "examining_sources".
QString phaseKey(JobPhase phase);
