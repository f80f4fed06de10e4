/*
 * Records when each phase starts and works out the durations only when asked. A phase lasts until
 * the next recorded start, or until now for the last one, so starts have to be recorded in the
 * order the phases run. The report and the script keys take their texts from one table, looked up
 * by phase.
 */
#include "phasetimer.h"

#include <algorithm>

#include <sys/resource.h>

using namespace Qt::Literals::StringLiterals;

namespace {

/// Wide enough for the longest phase name, "Deciding where the source pictures will be put".
constexpr int NameWidth = 52;

struct PhaseNames
{
    JobPhase phase;
    QLatin1StringView key;
    QLatin1StringView name;
};

// Each phase needs a row here, since namesOf has no answer for one that is missing.
const PhaseNames Phases[] = {
    {JobPhase::Initializing, "initializing"_L1, "Initializing"_L1},
    {JobPhase::LoadingMainPicture, "loading_main_picture"_L1, "Loading the main picture"_L1},
    {JobPhase::Scanning, "scanning"_L1, "Scanning the source folder"_L1},
    {JobPhase::PlanningTiles, "planning_tiles"_L1, "Planning the tile grid"_L1},
    {JobPhase::ExaminingSources, "examining_sources"_L1, "Examining source pictures"_L1},
    {JobPhase::ExaminingCells, "examining_cells"_L1, "Examining every part of the main picture"_L1},
    {JobPhase::Deciding, "deciding"_L1, "Deciding where the source pictures will be put"_L1},
    {JobPhase::Drawing, "drawing"_L1, "Drawing the output picture"_L1},
    {JobPhase::Saving, "saving"_L1, "Saving output"_L1},
};

const PhaseNames &namesOf(JobPhase phase)
{
    // The result of the search is dereferenced without a test against the end of the table.
    return *std::find_if(std::begin(Phases), std::end(Phases),
                         [phase](const PhaseNames &names) { return names.phase == phase; });
}

// With the name column and the space between, a line is 52 + 1 + 9 = 62 characters wide. Longer
// texts are not cut; they only push the line out.
constexpr int ValueWidth = 9;

QString reportLine(const QString &name, const QString &value)
{
    return name.leftJustified(NameWidth) + u' ' + value.rightJustified(ValueWidth);
}

QString secondsText(double seconds)
{
    return QString::number(seconds, 'f', 3) + u" s"_s;
}

double secondsOf(std::chrono::steady_clock::duration duration)
{
    // Counting in double keeps the fraction of a second, which secondsText shows to three places.
    return std::chrono::duration<double>(duration).count();
}

/// The largest resident size the process has had so far, in whole MiB.
qint64 peakResidentMebibytes()
{
    // Half a MiB is added before the division below, so the result is rounded to the nearest: 1535
    // KiB gives 1, 1536 KiB gives 2.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux counts ru_maxrss in KiB.
    return (qint64(usage.ru_maxrss) + 512) / 1024;
}

} // namespace

void PhaseTimer::startPhase(JobPhase phase)
{
    m_phases.push_back({phase, Clock::now()});
}

void PhaseTimer::noteTilesFromLibrary(qint32 fromLibrary, qint32 count)
{
    // A later call replaces both numbers.
    m_tilesFromLibrary.emplace(fromLibrary, count);
}

std::vector<PhaseTimer::PhaseTime> PhaseTimer::phaseTimes() const
{
    const Clock::time_point end = Clock::now();
    std::vector<PhaseTime> times;
    for (std::size_t k = 0; k < m_phases.size(); ++k) {
        // Starts at 0, 2 and 5 seconds, asked about at 9, give 2, 3 and 4 seconds.
        const Clock::time_point next = k + 1 < m_phases.size() ? m_phases[k + 1].start : end;
        times.push_back({m_phases[k].phase, secondsOf(next - m_phases[k].start)});
    }
    return times;
}

std::optional<qint32> PhaseTimer::tilesFromLibrary() const
{
    if (!m_tilesFromLibrary)
        return std::nullopt;
    return m_tilesFromLibrary->first;
}

QStringList PhaseTimer::report() const
{
    const Clock::time_point end = Clock::now();
    QStringList lines;
    for (const PhaseTime &time : phaseTimes())
        lines << reportLine(namesOf(time.phase).name, secondsText(time.seconds));
    // With no phase started the total runs from end to end, which gives 0.000 s.
    const Clock::time_point first = m_phases.empty() ? end : m_phases.front().start;
    lines << reportLine(u"Total"_s, secondsText(secondsOf(end - first)));
    lines << reportLine(u"Peak memory"_s, QString::number(peakResidentMebibytes()) + u" MiB"_s);
    if (m_tilesFromLibrary)
        lines << reportLine(u"Source pictures from the tile library"_s,
                            QString::number(m_tilesFromLibrary->first) + u" of "_s +
                                QString::number(m_tilesFromLibrary->second));
    return lines;
}

QString phaseKey(JobPhase phase)
{
    return namesOf(phase).key;
}
