/*
 * Starts a fresh Chromium for each screenshot and drives it over two pipes, one for commands and
 * one for answers. screenshot() opens a page, attaches a session to it, fixes the window size,
 * navigates, waits for the page's own condition and then fetches the picture as base64 PNG. Each
 * step goes through command(), which blocks until the answer with its number arrives. The pipe
 * ends, receive buffer and deadline are members set anew for each shot, so one Browser can take
 * only one shot at a time.
 */
#include "browser.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

// findExecutable() gives an empty string when the program is not found, which is what
// isInstalled() tests.
Browser::Browser() : m_program(QStandardPaths::findExecutable(u"chromium"_s))
{
}

QImage Browser::screenshot(const QUrl &url, const QString &ready, const QString &name)
{
    int toBrowser[2];
    int fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0)
        return {};
    if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
        ::close(toBrowser[0]);
        ::close(toBrowser[1]);
        return {};
    }
    // Declared before the process, so the folder is removed only after Chromium has ended.
    QTemporaryDir profile;
    QStringList arguments = {u"--headless"_s,
                             u"--disable-gpu"_s,
                             u"--no-first-run"_s,
                             u"--disable-background-networking"_s,
                             u"--disable-component-update"_s,
                             u"--disable-sync"_s,
                             u"--hide-scrollbars"_s,
                             u"--user-data-dir="_s + profile.path(),
                             u"--remote-debugging-pipe"_s,
                             u"about:blank"_s};
    // Chromium's sandbox refuses to run as root, as in a container.
    if (::geteuid() == 0)
        arguments.prepend(u"--no-sandbox"_s);
    QProcess chromium;
    chromium.setProgram(m_program);
    chromium.setArguments(arguments);
    // The protocol's pipe is the child's descriptors 3 (commands) and 4 (answers).
    chromium.setChildProcessModifier([&] {
        // The pipe ends may themselves be 3 or 4, and a direct dup2() could overwrite one still
        // needed. Copies numbered 10 or higher avoid that, and dup2() leaves 3 and 4 open across
        // the exec.
        const int in = ::fcntl(toBrowser[0], F_DUPFD, 10);
        const int out = ::fcntl(fromBrowser[1], F_DUPFD, 10);
        ::dup2(in, 3);
        ::dup2(out, 4);
    });
    // The child's ends are closed here afterwards; a write end kept open would stop read() from
    // reporting the end when Chromium exits.
    chromium.start();
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    m_commands = toBrowser[1];
    m_answers = fromBrowser[0];
    m_received.clear();
    // One minute for all the commands of this shot together, not for each.
    m_deadline.setRemainingTime(60000);
    // Runs on every return below, while the process object still exists: asks Chromium to close,
    // then kills it if it has not gone within ten seconds.
    const auto end = qScopeGuard([&] {
        command(u"Browser.close"_s, {});
        ::close(m_commands);
        ::close(m_answers);
        if (!chromium.waitForFinished(10000)) {
            chromium.kill();
            chromium.waitForFinished();
        }
    });

    const QJsonObject target = command(u"Target.createTarget"_s, {{u"url"_s, u"about:blank"_s}})
                                   .value(u"result"_s)
                                   .toObject();
    // With flatten, the session's messages travel on the same pipe, marked by their sessionId.
    const QString session =
        command(u"Target.attachToTarget"_s,
                {{u"targetId"_s, target.value(u"targetId"_s)}, {u"flatten"_s, true}})
            .value(u"result"_s)
            .toObject()
            .value(u"sessionId"_s)
            .toString();
    if (session.isEmpty())
        return {};
    command(
        u"Emulation.setDeviceMetricsOverride"_s,
        {{u"width"_s, 800}, {u"height"_s, 600}, {u"deviceScaleFactor"_s, 1}, {u"mobile"_s, false}},
        session);
    command(u"Page.navigate"_s, {{u"url"_s, url.toString()}}, session);
    // Looks every 50 ms until the page is loaded and the condition holds. A frame callback runs
    // before its frame is painted, so the second one shows that a frame has been drawn since.
    const QString waiting = uR"(new Promise(done => { const check = () => {
        if (document.readyState === "complete" && (%1))
            requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
        else
            setTimeout(check, 50);
    }; check(); }))"_s.arg(ready);
    // awaitPromise holds back the answer until the promise resolves, so this call is the wait.
    command(u"Runtime.evaluate"_s, {{u"expression"_s, waiting}, {u"awaitPromise"_s, true}},
            session);
    // A failed command yields an empty object, hence no bytes and in the end a null image.
    const QByteArray png = QByteArray::fromBase64(
        command(u"Page.captureScreenshot"_s, {{u"format"_s, u"png"_s}}, session)
            .value(u"result"_s)
            .toObject()
            .value(u"data"_s)
            .toString()
            .toLatin1());
    const QString keep = qEnvironmentVariable("MOSARK_KEEP_SCREENSHOTS");
    if (!keep.isEmpty()) {
        QFile file(keep + u'/' + name);
        if (file.open(QIODevice::WriteOnly))
            file.write(png);
    }
    return QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32);
}

QJsonObject Browser::command(const QString &method, const QJsonObject &parameters,
                             const QString &session)
{
    QJsonObject message{{u"id"_s, ++m_lastId}, {u"method"_s, method}, {u"params"_s, parameters}};
    if (!session.isEmpty())
        message.insert(u"sessionId"_s, session);
    // A zero byte ends each message in both directions.
    const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\0';
    if (::write(m_commands, bytes.constData(), std::size_t(bytes.size())) != bytes.size())
        return {};
    for (;;) {
        // One read may bring several messages or part of one, so the buffer is searched before
        // more is read; an unfinished message stays for the next round.
        const qsizetype end = m_received.indexOf('\0');
        if (end >= 0) {
            const QJsonObject answer = QJsonDocument::fromJson(m_received.left(end)).object();
            m_received.remove(0, end + 1);
            if (answer.value(u"id"_s).toInt() == m_lastId)
                return answer;
            continue; // an event, or the answer to an earlier command
        }
        pollfd answers{m_answers, POLLIN, 0};
        // Once the deadline has passed the remaining time is 0, and poll() returns at once.
        if (::poll(&answers, 1, int(m_deadline.remainingTime())) <= 0)
            return {};
        char buffer[65536];
        const ssize_t read = ::read(m_answers, buffer, sizeof buffer);
        // Zero means that Chromium has closed its end.
        if (read <= 0)
            return {};
        m_received.append(buffer, read);
    }
}
