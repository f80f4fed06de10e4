#include "batchhost.h"

#include "console.h"

using namespace Qt::Literals::StringLiterals;

namespace {

ProgressPrinter::Style progressStyle(bool quiet)
{
    if (quiet)
        return ProgressPrinter::Style::Off;
    return isTerminal(stderr) ? ProgressPrinter::Style::Terminal : ProgressPrinter::Style::Log;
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

void BatchHost::setStatus(const QString &text)
{
    m_status = text;
    if (m_failureMessage)
        return;
    m_progress.showStatus(text);
    if (m_timer)
        m_timer->noteStatus(text);
}

void BatchHost::setProgress(const QString &phaseText, int percent, const QString &detail)
{
    m_progress.showStep(phaseText, percent, detail);
    if (m_timer)
        m_timer->noteStatus(phaseText);
}

MessageAnswer BatchHost::showMessage(const QString &text, const QString &title,
                                     MessageButtons buttons, MessageIcon icon)
{
    m_progress.clear();
    if (buttons == MessageButtons::YesNo)
        return ask(text);
    if (icon == MessageIcon::Critical && title == u"Error"_s) {
        m_failureMessage = text;
        return MessageAnswer::Ok;
    }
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
        return MessageAnswer::No;
    }
    writeText(stderr, question + u" [y/N] "_s);
    const std::optional<QString> reply = readLine();
    if (!reply)
        writeText(stderr, u"\n"_s);
    const QString answer = reply.value_or(QString()).trimmed().toLower();
    return answer == u"y"_s || answer == u"yes"_s ? MessageAnswer::Yes : MessageAnswer::No;
}

void BatchHost::printResult(bool succeeded)
{
    m_progress.clear();
    if (succeeded) {
        writeLine(stdout, m_status);
    } else {
        // The box and the status say the same, except where the box has a fixed text of its
        // own (a surface too large to create).
        if (m_failureMessage && m_status != u"Error: "_s + *m_failureMessage)
            writeLine(stderr, *m_failureMessage);
        writeLine(stderr, m_status);
    }
    if (m_timer) {
        for (const QString &line : m_timer->report())
            writeLine(stderr, line);
    }
}
