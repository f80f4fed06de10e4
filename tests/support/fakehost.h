#pragma once

#include "job/jobhost.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <deque>
#include <optional>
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

/// The job's host for tests: holds the controls' values, records every status text, box,
/// lock change and reaction in order, and answers questions from a script (Yes when the
/// script has run out).
class FakeHost : public JobHost
{
public:
    FakeHost();

    QString text(Control field) const override;
    void setText(Control field, const QString &text) override;
    int value(Control control) const override;
    void setValue(Control control, int value) override;
    void setEnabled(Control control, bool enabled) override;
    void runReaction(Control control) override;
    void startPhase(JobPhase phase) override { phases.push_back(phase); }
    void reportLeftOutNames(qint32 count) override { leftOutNames.push_back(count); }
    void setStatus(const QString &text) override;
    void pumpEvents() override;
    MessageAnswer showMessage(const QString &text, const QString &title, MessageButtons buttons,
                              MessageIcon icon) override;
    void beep() override { ++beeps; }
    Clock &clock() override { return fakeClock; }
    RandomSource &random() override { return randomSource; }
    JobOptions options() const override { return jobOptions; }

    bool isEnabled(Control control) const { return !disabled.contains(int(control)); }

    QHash<int, QString> texts;
    QHash<int, int> values;
    QSet<int> disabled;
    std::vector<JobPhase> phases;
    std::vector<qint32> leftOutNames;
    QStringList statuses;
    std::vector<ShownMessage> messages;
    std::deque<MessageAnswer> answers;
    /// Every setEnabled, setValue, setText and reaction, in order: "disable Text1",
    /// "enable Command1", "value Option2=1", "text Text3=50", "reaction Check1".
    QStringList events;
    int pumps = 0;
    int beeps = 0;
    FakeClock fakeClock;
    RandomSource randomSource;
    JobOptions jobOptions;
};
