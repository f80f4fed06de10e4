#include "progressprinter.h"

#include "console.h"
#include "job/progress.h"

namespace {

constexpr int BarWidth = 20;

QString bar(int percent)
{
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
        if (phaseText == m_phaseText && percent / 10 <= m_lastTenth)
            return;
        m_phaseText = phaseText;
        m_lastTenth = percent / 10;
        writeLine(stderr, phaseText + QString::number(percent) + u'%');
        return;
    }
}

void ProgressPrinter::showStatus(const QString &text)
{
    switch (m_style) {
    case Style::Off:
        return;
    case Style::Terminal:
        redraw(QString(text).replace(LineBreak, QStringLiteral("  ")));
        return;
    case Style::Log:
        // A status of several lines is either passing (the folder being scanned) or the
        // report, which the program prints on stdout when the job has ended.
        if (!text.contains(LineBreak))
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
    // only its last part.
    const QString shown = line.left(terminalWidth(stderr) - 1);
    writeText(stderr, u'\r' + shown + QStringLiteral("\x1b[K"));
    m_lineShown = true;
}
