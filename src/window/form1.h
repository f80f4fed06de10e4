#pragma once

#include "controls.h"
#include "job/jobhost.h"
#include "job/mosaicjob.h"
#include "platform/randomsource.h"

#include <QMainWindow>

class Reactions;

/// The program's one window: every input of a mosaic job, START, the status and method lines
/// and three menu commands. It is the job's host over its widgets, and it loads the inputs from
/// the settings store when created and writes them back when closed.
class Form1 : public QMainWindow, public JobHost
{
    Q_OBJECT

public:
    /// The boxes and the clock are the program's QtMessageBoxes and SystemClock; tests pass
    /// scripted ones.
    Form1(MessageBoxes &messages, Clock &clock);

    QString text(Control field) const override;
    void setText(Control field, const QString &text) override;
    int value(Control control) const override;
    void setValue(Control control, int value) override;
    void setEnabled(Control control, bool enabled) override;
    void runReaction(Control control) override;
    void setStatus(const QString &text) override;
    void pumpEvents() override;
    MessageAnswer showMessage(const QString &text, const QString &title, MessageButtons buttons,
                              MessageIcon icon) override;
    void beep() override;
    Clock &clock() override { return m_clock; }
    RandomSource &random() override { return m_random; }

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createActions();
    void connectControls();
    void load();

    void startJob();
    /// After a job has saved its mosaic, a double-click on the status line opens it; before
    /// and during a job, and after one that failed, the status line does nothing.
    void showSavedMosaic(const QString &path);
    /// In the desktop's picture viewer, or a box saying that there is none.
    void openSavedMosaic();
    void restoreDefaults();
    void showHelp();
    void showAbout();
    void showHiddenMessage();

    MessageBoxes &m_messages;
    Clock &m_clock;
    FormControls m_controls;
    Reactions *m_reactions = nullptr;
    QString m_savedMosaic;
    RandomSource m_random;
    JobWorkspace m_workspace;
};
