#include "phasetimer.h"

#include <sys/resource.h>

using namespace Qt::Literals::StringLiterals;

namespace {

/// Wide enough for the longest phase name, "Deciding where the source pictures will be put".
constexpr int NameWidth = 52;

QString phaseName(JobPhase phase)
{
    switch (phase) {
    case JobPhase::Initializing:
        return u"Initializing"_s;
    case JobPhase::LoadingMainPicture:
        return u"Loading the main picture"_s;
    case JobPhase::Scanning:
        return u"Scanning the source folder"_s;
    case JobPhase::PlanningTiles:
        return u"Planning the tile grid"_s;
    case JobPhase::ExaminingSources:
        return u"Examining source pictures"_s;
    case JobPhase::ExaminingCells:
        return u"Examining every part of the main picture"_s;
    case JobPhase::Deciding:
        return u"Deciding where the source pictures will be put"_s;
    case JobPhase::Drawing:
        return u"Drawing the output picture"_s;
    case JobPhase::Saving:
        return u"Saving output"_s;
    }
    Q_UNREACHABLE();
    return {};
}
constexpr int ValueWidth = 9;

QString reportLine(const QString &name, const QString &value)
{
    return name.leftJustified(NameWidth) + u' ' + value.rightJustified(ValueWidth);
}

QString secondsText(std::chrono::steady_clock::duration duration)
{
    return QString::number(std::chrono::duration<double>(duration).count(), 'f', 3) + u" s"_s;
}

/// The largest resident size the process has had so far, in whole MiB.
qint64 peakResidentMebibytes()
{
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
    m_tilesFromLibrary.emplace(fromLibrary, count);
}

QStringList PhaseTimer::report() const
{
    const Clock::time_point end = Clock::now();
    QStringList lines;
    for (std::size_t k = 0; k < m_phases.size(); ++k) {
        const Clock::time_point next = k + 1 < m_phases.size() ? m_phases[k + 1].start : end;
        lines << reportLine(phaseName(m_phases[k].phase), secondsText(next - m_phases[k].start));
    }
    const Clock::time_point first = m_phases.empty() ? end : m_phases.front().start;
    lines << reportLine(u"Total"_s, secondsText(end - first));
    lines << reportLine(u"Peak memory"_s, QString::number(peakResidentMebibytes()) + u" MiB"_s);
    if (m_tilesFromLibrary)
        lines << reportLine(u"Source pictures from the tile library"_s,
                            QString::number(m_tilesFromLibrary->first) + u" of "_s +
                                QString::number(m_tilesFromLibrary->second));
    return lines;
}
