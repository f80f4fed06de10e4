#include "phasetimer.h"

#include "job/progress.h"

#include <sys/resource.h>

using namespace Qt::Literals::StringLiterals;

namespace {

/// Wide enough for the longest phase name, "Deciding where the source pictures will be put...".
constexpr int NameWidth = 52;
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

void PhaseTimer::noteStatus(const QString &text)
{
    // A text of several lines is passing (the folder being scanned) or the report: it belongs
    // to the phase in progress.
    if (text.contains(LineBreak))
        return;
    const qsizetype ellipsis = text.indexOf(u"...");
    const QStringView name = QStringView(text).left(ellipsis < 0 ? text.size() : ellipsis + 3);
    if (!m_phases.empty() && m_phases.back().name == name)
        return;
    m_phases.push_back({name.toString(), Clock::now()});
}

QStringList PhaseTimer::report() const
{
    const Clock::time_point end = Clock::now();
    QStringList lines;
    for (std::size_t k = 0; k < m_phases.size(); ++k) {
        const Clock::time_point next = k + 1 < m_phases.size() ? m_phases[k + 1].start : end;
        lines << reportLine(m_phases[k].name, secondsText(next - m_phases[k].start));
    }
    const Clock::time_point first = m_phases.empty() ? end : m_phases.front().start;
    lines << reportLine(u"Total"_s, secondsText(end - first));
    lines << reportLine(u"Peak memory"_s, QString::number(peakResidentMebibytes()) + u" MiB"_s);
    return lines;
}
