/*
 * Writes progress to stderr in the style chosen at construction. On a terminal every text goes
 * through redraw, which overwrites the line before it and notes that one is showing, so clear has
 * something to remove only then. In a log, steps are thinned out by the phase text and the tenth
 * last written.
 */
#include "progressprinter.h"

#include "console.h"
#include "job/progress.h"
#include "job/scan.h"

namespace {

constexpr int BarWidth = 20;

QString bar(int percent)
{
    // Rounded down to whole marks: 57 percent fills 11 of 20. The bound keeps both repeat counts
    // from going negative.
    const int filled = qBound(0, percent, 100) * BarWidth / 100;
    return u'[' + QString(filled, u'#') + QString(BarWidth - filled, u'.') + u']';
}

} // namespace

void ProgressPrinter::showStep(const QString &phaseText, int percent, const QString &detail)
{
    switch (m_style) {
    case Style::Off:
        return;
    case Style::Terminal: {
        QString line = phaseText + QString::number(percent) + QStringLiteral("% ") + bar(percent);
        if (!detail.isEmpty())
            line += u' ' + detail;
        redraw(line);
        return;
    }
    case Style::Log:
        // A new phase text is written at any percentage; after a line at 19%, the same phase stays
        // silent until 20%.
        if (phaseText == m_phaseText && percent / 10 <= m_lastTenth)
            return;
        m_phaseText = phaseText;
        m_lastTenth = percent / 10;
        writeLine(stderr, phaseText + QString::number(percent) + u'%');
        return;
    }
}

void ProgressPrinter::showScan(qint32 found, const QString &folder)
{
    if (m_style == Style::Terminal)
        redraw(scanProgressText(found, folder));
}

void ProgressPrinter::showStatus(const QString &text)
{
    switch (m_style) {
    case Style::Off:
        return;
    case Style::Terminal:
        redraw(text);
        return;
    case Style::Log:
        writeLine(stderr, text);
        return;
    }
}

void ProgressPrinter::clear()
{
    if (!m_lineShown)
        return;
    writeText(stderr, QStringLiteral("\r\x1b[K"));
    m_lineShown = false;
}

void ProgressPrinter::redraw(const QString &line)
{
    // A line longer than the terminal would wrap, and the carriage return would then redraw
    // only its last part; so would a line break.
    const QString shown =
        QString(line).replace(LineBreak, QStringLiteral("  ")).left(terminalWidth(stderr) - 1);
    // Erasing to the end of the line removes what a longer earlier text left behind.
    writeText(stderr, u'\r' + shown + QStringLiteral("\x1b[K"));
    m_lineShown = true;
}
