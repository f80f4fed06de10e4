#pragma once

#include "controls.h"
#include "job/jobhost.h"
#include "job/mosaicjob.h"

#include <QMainWindow>

#include <array>

class Reactions;

/// The program's one window: every input of a mosaic job, START, the status and method lines
/// and three menu commands. START takes the job's request from the inputs, locks them while
/// the job runs and shows the job's progress as its host; the inputs are loaded from the
/// settings store when the window is created and written back when it is closed.
class Form1 : public QMainWindow, public JobHost
{
    Q_OBJECT

public:
    /// The boxes and the clock are the program's QtMessageBoxes and SystemClock; tests pass
    /// scripted ones.
    Form1(MessageBoxes &messages, Clock &clock);

    void setStatus(const QString &text) override;
    void pumpEvents() override;
    MessageAnswer showMessage(const QString &text, const QString &title, MessageButtons buttons,
                              MessageIcon icon) override;
    /// Locks every input but Check4 for the job, START first, so that the job runs while START
    /// is disabled and the inputs stay as request reads them.
    void holdInputs(JobRequest &request) override;
    /// Unlocks the inputs, puts the option buttons back and brings the dependent controls and
    /// the method line into line again.
    void releaseInputs() override;
    void fieldRewritten(JobField field, const QString &text) override;
    /// On the status line, with the alert beep.
    void showReport(const QStringList &lines) override;
    Clock &clock() override { return m_clock; }

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createActions();
    void connectControls();
    void load();

    void startJob();
    void setEnabled(Control control, bool enabled);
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
    /// The option buttons' values as the lock found them, for the unlock to write back.
    std::array<int, 3> m_lockedCheatLevel{};
    JobWorkspace m_workspace;
};
