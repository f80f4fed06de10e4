/*
 * Runs the main window and acts as the host of the job that START begins. The constructor builds
 * the form, connects it, applies the initial values and then lets the stored settings override
 * them. startJob hands the window itself to runMosaicJob, and the host methods lock the inputs and
 * read them into a request, show status and messages, keep events flowing and unlock the inputs
 * again. Whether START is enabled tells closeEvent if a job is running, so the locking and the
 * closing depend on each other.
 */
#include "form1.h"

#include "characterfilter.h"
#include "pathfields.h"
#include "reactions.h"
#include "settingsstore.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QUrl>

#include <initializer_list>

namespace {

QString programVersion()
{
    return QString::number(MOSARK_VERSION_MAJOR) + u'.' + QString::number(MOSARK_VERSION_MINOR);
}

/// The hidden message is kept out of the program's strings: its texts are put together from
/// their character codes when it is shown.
QString fromCodes(std::initializer_list<char16_t> codes)
{
    QString text;
    for (char16_t code : codes)
        text += QChar(code);
    return text;
}

QString hiddenMessageTitle()
{
    return fromCodes({72, 111, 109, 111, 32, 79, 114, 118, 97, 110, 116, 101, 108, 105, 117, 115});
}

QString hiddenMessageText()
{
    return fromCodes({67,  117, 114, 105, 111, 115, 105, 116, 121, 32,  107, 105, 108, 108,
                      101, 100, 32,  116, 104, 101, 32,  99,  97,  116, 46,  46,  46,  32,
                      76,  117, 99,  107, 105, 108, 121, 32,  121, 111, 117, 32,  97,  114,
                      101, 32,  110, 111, 116, 32,  97,  32,  99,  97,  116, 46,  46,  46});
}

/// Locked in this order when a job starts; the option buttons follow, then Text6.
constexpr Control LockedInputs[] = {
    Control::Command1, Control::DefaultMenu, Control::Text1,  Control::Text2,    Control::Text3,
    Control::Text4,    Control::Text5,       Control::Text7,  Control::Text8,    Control::Text9,
    Control::Check1,   Control::Check2,      Control::Check3, Control::HScroll1,
};

/// Unlocked in this order when a job ends.
constexpr Control UnlockedInputs[] = {
    Control::Command1, Control::DefaultMenu, Control::Text1,  Control::Text2,  Control::Text3,
    Control::Text4,    Control::Text5,       Control::Text6,  Control::Text7,  Control::Text8,
    Control::Text9,    Control::Check1,      Control::Check2, Control::Check3, Control::Option1,
    Control::Option2,  Control::Option3,
};

// m_lockedCheatLevel holds one value for each of these at the same index. The loops over both are
// bounded by its size, so the two have to be equally long.
constexpr Control CheatOptions[] = {Control::Option1, Control::Option2, Control::Option3};

} // namespace

Form1::Form1(MessageBoxes &messages, Clock &clock) : m_messages(messages), m_clock(clock)
{
    setWindowTitle(QStringLiteral("Mosark"));
    // With CustomizeWindowHint the window gets just the frame parts listed here, which leaves out
    // the maximize button that a window of fixed size has no use for.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    auto *clientArea = new QWidget(this);
    // The places in buildControls are pixels within exactly this area.
    clientArea->setFixedSize(313, 505);
    setCentralWidget(clientArea);
    // Ties the window to the size its layout asks for, the client area plus the menu bar, so the
    // user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    m_controls = buildControls(clientArea);
    // Comes before connectControls, which hands m_controls to the reactions with DefaultMenu
    // filled in. Both come before any value is set, so that the changes find their handlers
    // connected.
    createActions();
    connectControls();
    // Path completion's model starts a thread with a scheduling of its own as it is made; made
    // before the stored priority applies, that thread is moved with the others.
    auto *fileSystem = new QFileSystemModel(this);
    // The store then overrides whatever it holds.
    applyInitialValues(m_controls);
    load();
    fileSystem->setRootPath(QString());
    for (QLineEdit *path : {m_controls.Text1, m_controls.Text2, m_controls.Text7})
        PathField::enableCompletion(path, fileSystem);
    m_controls.Text1->setFocus();
}

void Form1::createActions()
{
    // The commands sit in the bar itself, in the window, on every desktop.
    menuBar()->setNativeMenuBar(false);
    // Taking the handler as a member function pointer lets one lambda make all three commands. The
    // menu bar owns the actions.
    const auto command = [this](const char *name, const QString &caption, void (Form1::*act)()) {
        QAction *action = menuBar()->addAction(caption);
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, act);
        return action;
    };
    m_controls.DefaultMenu =
        command("default", QStringLiteral("Defaults"), &Form1::restoreDefaults);
    // buildControls leaves this slot null, as the action is not a widget of the client area.
    // Without the entry setEnabled would find nothing to lock, and Defaults could be chosen during
    // a job.
    m_controls.byControl[int(Control::DefaultMenu)] = m_controls.DefaultMenu;
    command("Help", QStringLiteral("Help"), &Form1::showHelp);
    command("about", QStringLiteral("About"), &Form1::showAbout);
}

void Form1::connectControls()
{
    m_reactions = new Reactions(m_controls, this);
    for (QLineEdit *whole :
         {m_controls.Text3, m_controls.Text4, m_controls.Text9, m_controls.Text8})
        CharacterFilter::install(whole);
    // Both signs are let through, so a fraction can be typed with a point or a comma.
    for (QLineEdit *fraction : {m_controls.Text5, m_controls.Text6})
        CharacterFilter::install(fraction, QStringLiteral(".,"));
    PathField::install(m_controls.Text1, PathField::Kind::File);
    PathField::install(m_controls.Text2, PathField::Kind::Folder);
    PathField::install(m_controls.Text7, PathField::Kind::Folder);
    // Labels have no signal for a click, so the window watches their mouse events in eventFilter.
    m_controls.Label5->installEventFilter(this);
    m_controls.Label12->installEventFilter(this);
    connect(m_controls.Command1, &QPushButton::clicked, this, &Form1::startJob);
}

void Form1::load()
{
    loadSettings(m_controls);
    // Appends to the present title, so this may run only once: with version 1.2 a second call
    // would give "Mosark 1.2 1.2".
    setWindowTitle(windowTitle() + u' ' + programVersion());
    // A control set to the value it already holds sends no change signal, so the reactions are
    // also run by hand to bring what depends on them in line with the loaded values.
    m_reactions->hScroll1();
    m_reactions->check2();
    m_reactions->check4();
}

void Form1::closeEvent(QCloseEvent *event)
{
    // Saved before the question, so the inputs are kept whatever the answer.
    saveSettings(m_controls);
    if (!m_controls.jobRuns()) {
        event->accept();
        return;
    }
    // startJob is still on the stack at this point, so the window must not simply close beneath
    // it. Any answer but Yes lets the job continue.
    if (m_messages.show(QStringLiteral("Mosark is working. Are you sure you want to exit?"),
                        QStringLiteral("Exit"), MessageButtons::YesNo,
                        MessageIcon::Question) == MessageAnswer::Yes)
        endProgramNow();
    // The job goes on when the pump that delivered this close returns.
    event->ignore();
}

bool Form1::eventFilter(QObject *watched, QEvent *event)
{
    // The path is empty until a job has succeeded, and again from the start of the next one, so a
    // double-click does nothing then.
    if (watched == m_controls.Label12 && event->type() == QEvent::MouseButtonDblClick &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton && !m_savedMosaic.isEmpty())
        openSavedMosaic();
    // The second press of a quick pair arrives as a double-click event instead of a press, so both
    // kinds count.
    if (watched == m_controls.Label5 && (event->type() == QEvent::MouseButtonPress ||
                                         event->type() == QEvent::MouseButtonDblClick)) {
        // The mask drops modifiers such as the keypad's. Shift has to be held alone: Shift with
        // Ctrl gives a different value and does not match.
        const Qt::KeyboardModifiers held =
            static_cast<QMouseEvent *>(event)->modifiers() &
            (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
        if (held == Qt::ShiftModifier)
            showHiddenMessage();
    }
    return QMainWindow::eventFilter(watched, event);
}

void Form1::startJob()
{
    // Forgets the previous mosaic, so the status line does not offer it while a new job runs or
    // after one that fails.
    showSavedMosaic({});
    JobRequest request;
    const JobResult result = runMosaicJob(request, *this, m_workspace);
    // Unless the user has put the focus elsewhere meanwhile, it goes back to START.
    if (centralWidget()->hasFocus())
        m_controls.Command1->setFocus();
    // Made absolute at once, so a later change of the working directory cannot turn the path
    // towards another file.
    if (result)
        showSavedMosaic(QFileInfo(result.outcome().outputPath).absoluteFilePath());
}

void Form1::holdInputs(JobRequest &request)
{
    // START is the first entry, so jobRuns already answers true while the rest is being locked.
    // Check4 is not in the list and is left as it is.
    for (Control control : LockedInputs)
        setEnabled(control, false);
    // Read before the buttons are disabled, then written back below. The copy also stays for
    // releaseInputs.
    for (std::size_t k = 0; k < m_lockedCheatLevel.size(); ++k)
        m_lockedCheatLevel[k] = inputValue(m_controls.control(CheatOptions[k]));
    for (Control option : CheatOptions)
        setEnabled(option, false);
    for (std::size_t k = 0; k < m_lockedCheatLevel.size(); ++k)
        setInputValue(m_controls.control(CheatOptions[k]), m_lockedCheatLevel[k]);
    m_reactions->check1();
    // Locked after check1 has run, so the field ends up disabled whatever that reaction does to
    // it.
    setEnabled(Control::Text6, false);
    // Read last, when the user can no longer change the inputs and the reaction has run.
    request = requestOf(m_controls);
}

void Form1::releaseInputs()
{
    // Enables each listed input without looking at the check boxes. The reactions run afterwards,
    // so they have the last word on what depends on those boxes.
    for (Control control : UnlockedInputs)
        setEnabled(control, true);
    // Puts back the choice that holdInputs saved, so that method has to have run before.
    for (std::size_t k = 0; k < m_lockedCheatLevel.size(); ++k)
        setInputValue(m_controls.control(CheatOptions[k]), m_lockedCheatLevel[k]);
    m_reactions->check1();
    m_reactions->hScroll1();
    m_reactions->check2();
}

void Form1::showSavedMosaic(const QString &path)
{
    // Path and tooltip change together, so the hint shows just when a double-click would open
    // something. An empty path clears both.
    m_savedMosaic = path;
    m_controls.Label12->setToolTip(
        path.isEmpty() ? QString()
                       : QStringLiteral("Double-click to open the mosaic in your picture viewer."));
}

void Form1::openSavedMosaic()
{
    // fromLocalFile keeps characters such as # in a file name as part of the path, where parsing
    // the plain text as a URL would cut the name there.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(m_savedMosaic)))
        m_messages.show(QStringLiteral("There is no picture viewer on this system to open ") +
                            m_savedMosaic,
                        QStringLiteral("Mosaic"), MessageButtons::Ok, MessageIcon::Exclamation);
}

void Form1::restoreDefaults()
{
    if (m_messages.show(QStringLiteral("Restore defaults?"), QStringLiteral("Defaults"),
                        MessageButtons::YesNo, MessageIcon::Question) != MessageAnswer::Yes)
        return;
    applyInitialValues(m_controls);
    // Run by hand for the same reason as in load: inputs already at their defaults send no change
    // signal.
    m_reactions->hScroll1();
    m_reactions->check2();
}

void Form1::showHelp()
{
    m_messages.show(QStringLiteral("Help? There are tooltips everywhere! Just leave the mouse "
                                   "pointer motionless on a control to get some info. Do not "
                                   "forget to read the help textfile too."),
                    QStringLiteral("Help"), MessageButtons::Ok, MessageIcon::Information);
}

void Form1::showAbout()
{
    QString about =
        QStringLiteral("Mosark ") + programVersion() + u'\n' + QStringLiteral("Mosark by Orvantel");
    const QString webAddress = QStringLiteral(MOSARK_WEB_ADDRESS);
    // An empty address adds no line, so the text has two lines without one and three with it.
    if (!webAddress.isEmpty())
        about += u'\n' + webAddress;
    m_messages.show(about, QStringLiteral("About"), MessageButtons::Ok, MessageIcon::Information);
}

void Form1::showHiddenMessage()
{
    m_messages.show(hiddenMessageText(), hiddenMessageTitle(), MessageButtons::AbortRetryIgnore,
                    MessageIcon::Critical);
}

void Form1::setEnabled(Control control, bool enabled)
{
    QObject *target = m_controls.control(control);
    // DefaultMenu is an action, not a widget, and has a setEnabled of its own; this is why
    // byControl holds plain QObjects. An empty slot is passed over.
    if (auto *action = qobject_cast<QAction *>(target))
        action->setEnabled(enabled);
    else if (auto *widget = qobject_cast<QWidget *>(target)) {
        // A locked control would hand its focus on to the next input, which a key pressed
        // during the job or after it would then change: the focus waits on the window instead.
        if (!enabled && widget->hasFocus())
            centralWidget()->setFocus();
        widget->setEnabled(enabled);
    }
}

void Form1::setStatus(const QString &text)
{
    // The label repaints when events are next handled, so during a job the new text waits for
    // pumpEvents.
    m_controls.Label12->setText(text);
}

void Form1::pumpEvents()
{
    // Runs the handlers of whatever is queued, closeEvent included, in the middle of the job. The
    // locked START button is what keeps a second job from starting in here.
    QCoreApplication::processEvents();
}

MessageAnswer Form1::showMessage(const QString &text, const QString &title, MessageButtons buttons,
                                 MessageIcon icon)
{
    return m_messages.show(text, title, buttons, icon);
}

void Form1::fieldRewritten(JobField field, const QString &text)
{
    // Works on a locked field too, since disabling stops the user's input but not setText.
    m_controls.field(field)->setText(text);
}

void Form1::showReport(const QStringList &lines)
{
    JobHost::showReport(lines);
    QApplication::beep();
}
