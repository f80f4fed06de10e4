#pragma once

#include "commandline.h"
#include "job/jobhost.h"
#include "job/mosaicjob.h"
#include "phasetimer.h"
#include "progressprinter.h"

#include <optional>

/// The job's host in mosark-batch: questions and notices go to the terminal, progress and the
/// phases' timings to stderr, and the job's result to stdout (the report) or stderr (the
/// failure).
class BatchHost : public JobHost
{
public:
    explicit BatchHost(const BatchOptions &options);

    void startPhase(JobPhase phase) override;
    void noteTilesFromLibrary(qint32 fromLibrary, qint32 count) override;
    void setStatus(const QString &text) override;
    void setProgress(const QString &phaseText, int percent, const QString &detail) override;
    void setScanProgress(qint32 found, const QString &folder) override;
    void reportLeftOutNames(qint32 count) override;
    /// Kept for printResult: the hint follows the job's error.
    void reportOtherPictureSuffixes(const QStringList &suffixes) override;
    void checkingField(JobField field) override;
    /// Kept for printResult: the report goes to stdout once the job has ended.
    void showReport(const QStringList &lines) override;
    // printResult prints the job's error from its result.
    void showFailure(const JobError &) override {}
    // No window and no input during the job: nothing waits to be handled.
    void pumpEvents() override {}
    bool pumpsEvents() const override { return false; }
    MessageAnswer showMessage(const QString &text, const QString &title, MessageButtons buttons,
                              MessageIcon icon) override;
    std::optional<MessageAnswer> presetAnswer(MessageButtons buttons) const override;
    Clock &clock() override { return m_clock; }

    /// Ends the progress display and prints how the job ended: the report on stdout, one line
    /// each, after success; the error on stderr otherwise, followed by the option that the job
    /// refused or the extensions that would have found pictures. Then the timings, when asked
    /// for.
    void printResult(const JobResult &result);

    /// The phases' times and the tile library's count, kept when the options ask for them.
    const PhaseTimer *timer() const { return m_timer ? &*m_timer : nullptr; }

private:
    MessageAnswer ask(const QString &question);
    /// What follows the job's own error on stderr, if anything.
    QStringList failureHints() const;

    BatchOptions m_options; // as given, for the messages
    bool m_answeredNo = false;
    std::optional<JobField> m_fieldInCheck;
    QStringList m_otherPictureSuffixes;
    ProgressPrinter m_progress;
    std::optional<PhaseTimer> m_timer;
    SystemClock m_clock;
    QStringList m_report;
};
