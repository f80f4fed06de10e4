#pragma once

#include <QString>

/// Shows the job's progress on stderr. On a terminal one line is redrawn in place: the phase,
/// its percentage, a bar and the picture being examined. In a log, where redrawing cannot work,
/// a phase gets a line when it starts and one each time it passes a further tenth.
class ProgressPrinter
{
public:
    enum class Style { Off, Terminal, Log };

    explicit ProgressPrinter(Style style) : m_style(style) {}

    /// A step of a phase, as JobHost::setProgress gives it.
    void showStep(const QString &phaseText, int percent, const QString &detail);
    /// The scan's count and the folder it lists next: redrawn on a terminal, left out of a log,
    /// where one line per folder would bury the rest.
    void showScan(qint32 found, const QString &folder);
    /// A status text that stands for a while, such as "Initializing...".
    void showStatus(const QString &text);
    /// Clears the redrawn line, so that other output starts at the left margin.
    void clear();

private:
    void redraw(const QString &line);

    Style m_style;
    bool m_lineShown = false;
    QString m_phaseText;
    int m_lastTenth = -1;
};
