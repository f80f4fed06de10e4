#include "batchhost.h"

#include "console.h"

using namespace Qt::Literals::StringLiterals;

namespace {

ProgressPrinter::Style progressStyle(bool quiet)
{
    if (quiet)
        return ProgressPrinter::Style::Off;
    return canRedraw(stderr) ? ProgressPrinter::Style::Terminal : ProgressPrinter::Style::Log;
}

} // namespace

BatchHost::BatchHost(const BatchOptions &options)
    : m_texts(options.texts), m_values(options.values), m_jobOptions(options.job),
      m_answerYes(options.answerYes), m_progress(progressStyle(options.quiet))
{
    if (options.timings)
        m_timer.emplace();
}

QString BatchHost::text(Control field) const
{
    const auto found = m_texts.find(field);
    return found == m_texts.end() ? QString() : found->second;
}

void BatchHost::setText(Control field, const QString &text)
{
    m_texts[field] = text;
}

int BatchHost::value(Control control) const
{
    const auto found = m_values.find(control);
    return found == m_values.end() ? 0 : found->second;
}

void BatchHost::setValue(Control control, int value)
{
    m_values[control] = value;
}

void BatchHost::startPhase(JobPhase phase)
{
    if (m_timer)
        m_timer->startPhase(phase);
}

void BatchHost::noteTilesFromLibrary(qint32 fromLibrary, qint32 count)
{
    if (m_timer)
        m_timer->noteTilesFromLibrary(fromLibrary, count);
}

void BatchHost::setStatus(const QString &text)
{
    m_progress.showStatus(text);
}

void BatchHost::setProgress(const QString &phaseText, int percent, const QString &detail)
{
    m_progress.showStep(phaseText, percent, detail);
}

void BatchHost::setScanProgress(qint32 found, const QString &folder)
{
    m_progress.showScan(found, folder);
}

void BatchHost::reportLeftOutNames(qint32 count)
{
    m_progress.clear();
    writeLine(stderr, u"Names left out of the scan (not valid UTF-8, or too long to open): "_s +
                          QString::number(count));
}

void BatchHost::showReport(const QStringList &lines)
{
    m_report = lines;
}

MessageAnswer BatchHost::showMessage(const QString &text, const QString &, MessageButtons buttons,
                                     MessageIcon)
{
    m_progress.clear();
    if (buttons == MessageButtons::YesNo)
        return ask(text);
    writeLine(stderr, text);
    // The job shows no box with Abort, Retry and Ignore; for a script, giving up is the safe
    // answer to one.
    return buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::Abort;
}

MessageAnswer BatchHost::ask(const QString &question)
{
    if (m_answerYes) {
        writeLine(stderr, question + u" [yes]"_s);
        return MessageAnswer::Yes;
    }
    if (!isTerminal(stdin)) {
        writeLine(stderr, question + u" [no]"_s);
        writeError(u"answered No: the standard input is not a terminal (--yes answers Yes)"_s);
        return MessageAnswer::No;
    }
    writeText(stderr, question + u" [y/N] "_s);
    const std::optional<QString> reply = readLine();
    if (!reply)
        writeText(stderr, u"\n"_s);
    const QString answer = reply.value_or(QString()).trimmed().toLower();
    return answer == u"y"_s || answer == u"yes"_s ? MessageAnswer::Yes : MessageAnswer::No;
}

void BatchHost::printResult(const JobResult &result)
{
    m_progress.clear();
    if (result) {
        // The mosaic itself may take the standard output.
        FILE *reportStream = m_jobOptions.outputFile == StandardOutputName ? stderr : stdout;
        for (const QString &line : m_report)
            writeLine(reportStream, line);
    } else {
        // The window's box and status line say the same, except where the box has a fixed
        // text of its own (a surface too large to create): then both are told.
        const JobError &error = result.error();
        const QString message = failureMessage(error);
        if (message != error.description())
            writeError(message);
        writeError(error.description());
    }
    if (m_timer) {
        for (const QString &line : m_timer->report())
            writeLine(stderr, line);
    }
}
