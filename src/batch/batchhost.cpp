/*
 * Connects a running mosaic job to the terminal. While the job runs, its calls either go straight
 * to the progress printer and the phase timer or are kept in members: the report's lines, the
 * field being checked and the picture suffixes that were passed over. printResult, called once the
 * job has ended, turns what was kept into the report or into the error with its hints. Whatever
 * else writes to the terminal here first clears the progress display, so that the two do not mix
 * on one line.
 */
#include "batchhost.h"

#include "console.h"
#include "qtmessages.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Redrawing in place is chosen by stderr, the stream that the progress goes to; when that cannot
// be redrawn, as in a log file, the log style is used.
ProgressPrinter::Style progressStyle(bool quiet)
{
    if (quiet)
        return ProgressPrinter::Style::Off;
    return canRedraw(stderr) ? ProgressPrinter::Style::Terminal : ProgressPrinter::Style::Log;
}

} // namespace

BatchHost::BatchHost(const BatchOptions &options)
    : m_options(options), m_progress(progressStyle(options.quiet))
{
    // The JSON report needs the timer as well, even when no timings are to be printed. The calls
    // below test for it, except in printResult, where the timings option already implies it.
    if (options.timings || options.reportJsonPath)
        m_timer.emplace();
}

void BatchHost::startPhase(JobPhase phase)
{
    // A new phase means that the field checked last was accepted; were it kept, a later failure
    // would be blamed on it.
    m_fieldInCheck.reset();
    if (m_timer)
        m_timer->startPhase(phase);
    // Relies on the order of JobPhase: this holds for the examination of the sources and every
    // phase after it.
    if (phase >= JobPhase::ExaminingSources)
        releasePictureWarnings();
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

void BatchHost::reportOtherPictureSuffixes(const QStringList &suffixes)
{
    m_otherPictureSuffixes = suffixes;
}

void BatchHost::checkingField(JobField field)
{
    m_fieldInCheck = field;
}

void BatchHost::showReport(const QStringList &lines)
{
    m_report = lines;
}

MessageAnswer BatchHost::showMessage(const QString &text, const QString &, MessageButtons buttons,
                                     MessageIcon icon)
{
    m_progress.clear();
    if (buttons == MessageButtons::YesNo)
        return ask(text);
    if (!m_options.quiet || icon == MessageIcon::Critical)
        writeLine(stderr, text);
    // Never empty here: only YesNo can lack a preset answer, and ask() has dealt with that above.
    return *presetAnswer(buttons);
}

std::optional<MessageAnswer> BatchHost::presetAnswer(MessageButtons buttons) const
{
    // An empty result means that the question has to be put to the user, which happens for YesNo
    // without --yes.
    switch (buttons) {
    case MessageButtons::Ok:
        return MessageAnswer::Ok;
    case MessageButtons::YesNo:
        return m_options.answerYes ? std::optional(MessageAnswer::Yes) : std::nullopt;
    case MessageButtons::AbortRetryIgnore:
        // The job shows no box with Abort, Retry and Ignore; for a script, giving up is the
        // safe answer to one.
        return MessageAnswer::Abort;
    }
    return std::nullopt;
}

MessageAnswer BatchHost::ask(const QString &question)
{
    if (m_options.answerYes) {
        if (!m_options.quiet)
            writeLine(stderr, question + u" [yes]"_s);
        return MessageAnswer::Yes;
    }
    // On the terminal itself, so that the question is seen with stderr in a log.
    const std::optional<QString> reply = askOnTerminal(question + u" [y/N] "_s);
    // Without a terminal the empty reply falls through to No below. Both lines are printed even
    // with --quiet, since they explain why the job stops.
    if (!reply) {
        writeLine(stderr, question + u" [no]"_s);
        writeError(u"answered No: there is no terminal to ask on (--yes answers Yes)"_s);
    }
    // Only y and yes count, in any letter case and with blanks around them; just pressing Enter is
    // a No, as [y/N] says.
    const QString answer = reply.value_or(QString()).trimmed().toLower();
    if (answer == u"y"_s || answer == u"yes"_s)
        return MessageAnswer::Yes;
    m_answeredNo = true;
    return MessageAnswer::No;
}

QStringList BatchHost::failureHints() const
{
    QStringList hints;
    // After a No the job ends on the answer, not on the field last checked.
    if (!m_answeredNo && m_fieldInCheck) {
        // Tells a value the user typed from one they never gave, which is then marked as the
        // default.
        const bool given = m_options.givenFields.contains(*m_fieldInCheck);
        hints << u"--%1 '%2'%3 was refused."_s.arg(optionSetting(*m_fieldInCheck),
                                                   m_options.request.text(*m_fieldInCheck),
                                                   given ? QString() : u" (its default)"_s);
    }
    if (!m_otherPictureSuffixes.isEmpty()) {
        QStringList named;
        for (const QString &suffix : m_otherPictureSuffixes)
            named << u'.' + suffix;
        // Offers a list ready to paste: with jpg in use and webp passed over, it suggests
        // --extensions jpg,webp, which keeps the extensions already taken.
        hints << u"The source folder holds files ending in %1: --extensions %2 takes them."_s.arg(
            named.join(u", "_s),
            (m_options.request.options.pictureExtensions + m_otherPictureSuffixes).join(u','));
    }
    return hints;
}

void BatchHost::printResult(const JobResult &result)
{
    m_progress.clear();
    if (result) {
        // The mosaic itself may take the standard output.
        FILE *reportStream = m_options.request.options.outputFile == StandardOutputName ||
                                     m_options.reportJsonPath == StandardOutputName
                                 ? stderr
                                 : stdout;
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
        for (const QString &hint : failureHints())
            writeError(hint);
    }
    if (m_options.timings) {
        for (const QString &line : m_timer->report())
            writeLine(stderr, line);
    }
}
