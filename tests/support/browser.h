#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QImage>
#include <QJsonObject>
#include <QString>
#include <QUrl>

/// Screenshots of pages by headless Chromium, where it is installed, driven through the
/// DevTools protocol on a pipe, so that a shot waits for the page to be drawn.
class Browser
{
public:
    Browser();

    bool isInstalled() const { return !m_program.isEmpty(); }

    /// Chromium's view of url in a window of 800 x 600, once the JavaScript expression ready is
    /// true and the page has drawn since; a null image when nothing shows within a minute.
    /// MOSARK_KEEP_SCREENSHOTS=FOLDER keeps the shot there as name, to be looked at.
    QImage screenshot(const QUrl &url, const QString &ready, const QString &name);

private:
    /// Sends a command and returns its answer; an empty object when none comes in time.
    QJsonObject command(const QString &method, const QJsonObject &parameters,
                        const QString &session = {});

    QString m_program;
    int m_commands = -1;
    int m_answers = -1;
    int m_lastId = 0;
    QByteArray m_received;
    QDeadlineTimer m_deadline;
};
