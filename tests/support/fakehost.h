#pragma once

#include "job/jobhost.h"

#include <QStringList>

#include <deque>
#include <vector>

/// A clock the test sets.
class FakeClock : public Clock
{
public:
    float seconds = 43200.5f;
    QDateTime dateTime = QDateTime(QDate(2008, 3, 5), QTime(7, 4, 9));

    float secondsSinceMidnight() override { return seconds; }
    QDateTime now() override { return dateTime; }
};

/// A message box as the fake host saw it.
struct ShownMessage
{
    QString text;
    QString title;
    MessageButtons buttons;
    MessageIcon icon;
};

/// The job's host for tests: records every phase, status text, box and field rewrite in order,
/// and answers questions from a script (Yes when the script has run out). The job's inputs are
/// a JobRequest beside it.
class FakeHost : public JobHost
{
public:
    void startPhase(JobPhase phase) override { phases.push_back(phase); }
    void reportLeftOutNames(qint32 count) override { leftOutNames.push_back(count); }
    void setStatus(const QString &text) override { statuses << text; }
    void pumpEvents() override { ++pumps; }
    MessageAnswer showMessage(const QString &text, const QString &title, MessageButtons buttons,
                              MessageIcon icon) override;
    void fieldRewritten(JobField field, const QString &text) override;
    void showReport(const QStringList &lines) override;
    void noteTilesFromLibrary(qint32 fromLibrary, qint32 /*count*/) override
    {
        tilesFromLibrary = fromLibrary;
    }
    Clock &clock() override { return fakeClock; }

    std::vector<JobPhase> phases;
    std::vector<qint32> leftOutNames;
    QStringList statuses;
    std::vector<ShownMessage> messages;
    std::deque<MessageAnswer> answers;
    /// Every field rewrite, in order: "text TileWidth=50".
    QStringList events;
    int pumps = 0;
    int reports = 0;
    qint32 tilesFromLibrary = 0;
    FakeClock fakeClock;
};

/// The field's name in FakeHost's events ("TileWidth").
QString fieldName(JobField field);
