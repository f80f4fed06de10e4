/*
 * Queues calls to the real host as closures until the background work is finished, then replays
 * them in order and forwards later ones directly. Calls without a result go through pass(). Those
 * that return something cannot wait, so they ask the real host at once, and showMessage() may have
 * to settle first.
 */
#include "holdinghost.h"

HoldingHost::HoldingHost(JobHost &host, BackgroundWork &work) : m_host(host), m_work(work)
{
}

void HoldingHost::settle()
{
    if (m_settled)
        return;
    // Set before finish(), which may throw: a second settle() then neither waits nor throws again,
    // and later calls go straight through.
    m_settled = true; // a failure drops what was held
    m_work.finish();
    for (const std::function<void(JobHost &)> &call : m_held)
        call(m_host);
    m_held.clear();
}

void HoldingHost::pass(std::function<void(JobHost &)> call)
{
    if (m_settled)
        call(m_host);
    else
        m_held.push_back(std::move(call));
}

void HoldingHost::startPhase(JobPhase phase)
{
    pass([=](JobHost &host) { host.startPhase(phase); });
}

void HoldingHost::setStatus(const QString &text)
{
    // The closure copies the text, since the caller's reference may be gone by the time it is
    // replayed.
    pass([=](JobHost &host) { host.setStatus(text); });
}

void HoldingHost::setProgress(const QString &phaseText, int percent, const QString &detail)
{
    pass([=](JobHost &host) { host.setProgress(phaseText, percent, detail); });
}

void HoldingHost::setScanProgress(qint32 found, const QString &folder)
{
    pass([=](JobHost &host) { host.setScanProgress(found, folder); });
}

void HoldingHost::pumpEvents()
{
    // Settling may throw the work's failure from here. Otherwise the calls stay held, and the pump
    // below still reaches the host ahead of them.
    if (m_host.pumpsEvents() || m_work.done())
        settle();
    m_host.pumpEvents();
}

bool HoldingHost::pumpsEvents() const
{
    return m_host.pumpsEvents();
}

MessageAnswer HoldingHost::showMessage(const QString &text, const QString &title,
                                       MessageButtons buttons, MessageIcon icon)
{
    if (!m_settled) {
        if (const std::optional<MessageAnswer> answer = m_host.presetAnswer(buttons)) {
            // The message keeps its place among the held calls while the job goes on with the
            // preset answer; the answer given at replay is ignored.
            pass([=](JobHost &host) { host.showMessage(text, title, buttons, icon); });
            return *answer;
        }
        settle();
    }
    return m_host.showMessage(text, title, buttons, icon);
}

std::optional<MessageAnswer> HoldingHost::presetAnswer(MessageButtons buttons) const
{
    return m_host.presetAnswer(buttons);
}

void HoldingHost::checkingField(JobField field)
{
    pass([=](JobHost &host) { host.checkingField(field); });
}

void HoldingHost::fieldRewritten(JobField field, const QString &text)
{
    pass([=](JobHost &host) { host.fieldRewritten(field, text); });
}

void HoldingHost::noteTilesFromLibrary(qint32 fromLibrary, qint32 count)
{
    pass([=](JobHost &host) { host.noteTilesFromLibrary(fromLibrary, count); });
}

void HoldingHost::reportLeftOutNames(qint32 count)
{
    pass([=](JobHost &host) { host.reportLeftOutNames(count); });
}

void HoldingHost::reportOtherPictureSuffixes(const QStringList &suffixes)
{
    pass([=](JobHost &host) { host.reportOtherPictureSuffixes(suffixes); });
}

Clock &HoldingHost::clock()
{
    return m_host.clock();
}
