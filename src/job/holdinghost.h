#pragma once

#include "jobhost.h"
#include "platform/backgroundwork.h"

#include <functional>
#include <vector>

/// Stands in for a job's host while work started earlier may still fail, so that the job can
/// go on meanwhile without its output changing: what the job tells the host is held back, in
/// order, until the work is settled, and should the work fail, it is dropped and the work's
/// failure is the job's, as though nothing after it had run. Nobody sees the output held back:
/// the work is settled before events are pumped or a question is asked, unless the host
/// pumps no events and knows its answer beforehand, and as soon as it is done. It serves the
/// job's phases; the start of a job and its end talk to the host itself.
class HoldingHost : public JobHost
{
public:
    /// work must outlive the host.
    HoldingHost(JobHost &host, BackgroundWork &work);

    /// Waits for the work and throws its failure, or passes on what was held; from then on
    /// everything goes straight to the host. Once settled, does nothing.
    void settle();

    void startPhase(JobPhase phase) override;
    void setStatus(const QString &text) override;
    void setProgress(const QString &phaseText, int percent, const QString &detail) override;
    void setScanProgress(qint32 found, const QString &folder) override;
    void pumpEvents() override;
    bool pumpsEvents() const override;
    MessageAnswer showMessage(const QString &text, const QString &title, MessageButtons buttons,
                              MessageIcon icon) override;
    std::optional<MessageAnswer> presetAnswer(MessageButtons buttons) const override;
    void checkingField(JobField field) override;
    void fieldRewritten(JobField field, const QString &text) override;
    void noteTilesFromLibrary(qint32 fromLibrary, qint32 count) override;
    void reportLeftOutNames(qint32 count) override;
    void reportOtherPictureSuffixes(const QStringList &suffixes) override;
    Clock &clock() override;

private:
    /// Passes call on now, or once settled.
    void pass(std::function<void(JobHost &)> call);

    JobHost &m_host;
    BackgroundWork &m_work;
    bool m_settled = false;
    std::vector<std::function<void(JobHost &)>> m_held;
};
