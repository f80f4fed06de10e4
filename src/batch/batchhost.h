#pragma once

#include "commandline.h"
#include "job/jobhost.h"
#include "job/mosaicjob.h"
#include "phasetimer.h"
#include "progressprinter.h"

#include <map>
#include <optional>

/// The job's host in mosark-batch: the window's inputs hold what the options set, questions
/// and notices go to the terminal, progress and the phases' timings to stderr, and the job's
/// result to stdout (the report) or stderr (the failure).
class BatchHost : public JobHost
{
public:
    explicit BatchHost(const BatchOptions &options);

    QString text(Control field) const override;
    void setText(Control field, const QString &text) override;
    int value(Control control) const override;
    void setValue(Control control, int value) override;
    // Nothing to lock and no reaction to run: the options cannot change while the job runs.
    void setEnabled(Control, bool) override {}
    void runReaction(Control) override {}

    void startPhase(JobPhase phase) override;
    void noteTilesFromLibrary(qint32 fromLibrary, qint32 count) override;
    void setStatus(const QString &text) override;
    void setProgress(const QString &phaseText, int percent, const QString &detail) override;
    void setScanProgress(qint32 found, const QString &folder) override;
    void reportLeftOutNames(qint32 count) override;
    /// Kept for printResult: the hint follows the job's error.
    void reportOtherPictureSuffixes(const QStringList &suffixes) override;
    void checkingField(Control field) override;
    /// Kept for printResult: the report goes to stdout once the job has ended.
    void showReport(const QStringList &lines) override;
    // printResult prints the job's error from its result.
    void showFailure(const JobError &) override {}
    // No window and no input during the job: nothing waits to be handled.
    void pumpEvents() override {}
    MessageAnswer showMessage(const QString &text, const QString &title, MessageButtons buttons,
                              MessageIcon icon) override;
    // The report on stdout marks the end; a script's terminal needs no bell.
    void beep() override {}

    Clock &clock() override { return m_clock; }
    RandomSource &random() override { return m_random; }
    JobOptions options() const override { return m_jobOptions; }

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
    std::map<Control, QString> m_texts;
    std::map<Control, int> m_values;
    JobOptions m_jobOptions;
    bool m_answerYes;
    bool m_answeredNo = false;
    std::optional<Control> m_fieldInCheck;
    QStringList m_otherPictureSuffixes;
    ProgressPrinter m_progress;
    std::optional<PhaseTimer> m_timer;
    SystemClock m_clock;
    RandomSource m_random;
    QStringList m_report;
};
