/*
 * Checks the main window as a whole: its initial state, layout and keyboard order, the locking of
 * its controls during a job, and its message boxes. A test opens a fresh WindowFixture, operates
 * real controls or actions, and compares widget states with the boxes the fixture recorded. The
 * fixture's whileShown hook runs while a box is up, which gives tests a view into the middle of a
 * job, and its answers map decides how a box is answered by title. Clicking START returns only
 * when the job has ended, so results are read directly afterwards.
 */
#include "windowfixture.h"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleOptionButton>
#include <QTimer>

namespace {

/// Records, in order, every change of a control's enabled state and every box shown.
class LockLog : public QObject
{
public:
    // Keeps a pointer to a label that the window owns and installs a hook that captures this
    // object. The log must therefore be declared after the fixture, so that it is destroyed first.
    explicit LockLog(WindowFixture &window) : m_status(window.label("Label12"))
    {
        // A filter on the application sees the events of every widget, so controls need not be
        // registered one by one. Qt drops the filter when this object is destroyed.
        qApp->installEventFilter(this);
        // An action is no widget and gets no EnabledChange event, so its signal feeds the same
        // list and keeps its place in the order.
        connect(window.action("default"), &QAction::enabledChanged, this, [this](bool enabled) {
            entries << QStringLiteral("%1 default").arg(enabled ? "enable" : "disable");
        });
        window.boxes.whileShown = [this](const ShownMessage &box) {
            entries << QStringLiteral("box ") + box.title;
        };
    }

    // Qt sends EnabledChange after the state has switched, so isEnabled() already gives the new
    // one. A control set to the state it has sends no event and leaves no entry, which the
    // expected lists rely on.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The anchors and the single digit pick the inputs and START by their whole object name;
        // labels and unnamed helper widgets do not match. It is static because the filter runs for
        // every event and would otherwise compile the pattern each time.
        static const QRegularExpression control(
            QStringLiteral("^(Text|Check|Option|HScroll|Command)\\d$"));
        if (event->type() == QEvent::EnabledChange &&
            control.match(watched->objectName()).hasMatch()) {
            entries << QStringLiteral("%1 %2").arg(
                static_cast<QWidget *>(watched)->isEnabled() ? "enable" : "disable",
                watched->objectName());
            // The entry was added just above, so a size of 1 means that this is the first change
            // of all. Later ones leave the saved text alone.
            if (entries.size() == 1)
                statusAtLock = m_status->text();
        }
        // Only watches: returning true would keep the event from the control.
        return false;
    }

    QStringList entries;
    /// The status line when the first input was locked.
    QString statusAtLock;

private:
    const QLabel *m_status;
};

// The prefix must end in its own blank: "disable " and "Text1" give "disable Text1", the form that
// LockLog writes.
QStringList prefixed(const char *prefix, const QStringList &names)
{
    QStringList entries;
    for (const QString &name : names)
        entries << QLatin1String(prefix) + name;
    return entries;
}

/// A blank at the end of a caption shows nothing, whatever lies over it.
QString withoutTrailingBlanks(QString caption)
{
    while (caption.endsWith(u' '))
        caption.chop(1);
    return caption;
}

/// The width that a control's caption may take: its text area, up to the first field that
/// lies over it unless the caption leaves a gap for that field.
int roomForCaption(const QWidget *control, bool gapForField)
{
    // contentsRect() counts from the control's own corner. Moving it by pos() gives the parent's
    // coordinates, in which the geometry of the fields is expressed too.
    QRect text = control->contentsRect().translated(control->pos());
    const bool isCheckBox = qobject_cast<const QCheckBox *>(control);
    if (isCheckBox || qobject_cast<const QRadioButton *>(control)) {
        QStyleOptionButton option;
        // initFrom() copies only the general widget state, so the caption has to be added by hand.
        option.initFrom(control);
        option.text = static_cast<const QAbstractButton *>(control)->text();
        // A check box or radio button spends part of its width on the indicator. The style knows
        // how much and returns what remains for the text.
        text = control->style()
                   ->subElementRect(isCheckBox ? QStyle::SE_CheckBoxContents
                                               : QStyle::SE_RadioButtonContents,
                                    &option, control)
                   .translated(control->pos());
    }
    // Only fields that overlap the control and start to its right shorten the text. With text from
    // 30 to 200 and a field at x = 150, the right edge becomes 149 and the room 120 pixels. With
    // several such fields, min() keeps the nearest.
    for (const QLineEdit *field : control->parentWidget()->findChildren<QLineEdit *>())
        if (!gapForField && field->geometry().intersects(control->geometry()) &&
            field->x() > control->x())
            text.setRight(std::min(text.right(), field->x() - 1));
    return text.width();
}

} // namespace

class TstForm1 : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the other slots. Fixing the locale keeps number formats from depending on
    // the machine that runs the tests.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void opensOnAnEmptyStoreWithInitialValues()
    {
        WindowFixture w;
        Form1 &window = w.open();
        QCOMPARE(inputsOf(window), InitialInputs);
        QCOMPARE(window.windowTitle(), QStringLiteral("Mosark 2.0"));
        QVERIFY(!w.field("Text6")->isEnabled());
        for (const char *level : {"Option1", "Option2", "Option3"})
            QVERIFY(!w.option(level)->isHidden());
        QCOMPARE(w.label("Label14")->text(), DefaultMethodLine);
        QCOMPARE(w.label("Label12")->text(), QStringLiteral("Welcome to Mosark by Orvantel!!!"));
        // Asks the window for its own focus widget, which is set even while the window is not
        // active.
        QCOMPARE(window.focusWidget(), w.field("Text1"));
        QVERIFY(w.boxes.shown.empty());
    }

    void hasAFixedClientAreaWithoutMaximize()
    {
        WindowFixture w;
        Form1 &window = w.open();
        window.show();
        // The client area is measured once the window is on screen, when its layout has been
        // applied.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.centralWidget()->size(), QSize(313, 505));
        // Equal minimum and maximum sizes are what makes the window impossible to resize.
        QCOMPARE(window.minimumSize(), window.maximumSize());
        QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(window.windowFlags() & Qt::WindowMinimizeButtonHint);
        const QStringList commands = {QStringLiteral("Defaults"), QStringLiteral("Help"),
                                      QStringLiteral("About")};
        QStringList bar;
        for (const QAction *command : window.menuBar()->actions()) {
            // The entries of the bar are commands themselves and open no menus, so one click runs
            // them.
            QVERIFY(!command->menu());
            bar << command->text();
        }
        QCOMPARE(bar, commands);
    }

    void captionsFitTheirPlaces()
    {
        WindowFixture w;
        Form1 &window = w.open();
        // QFontInfo tells which font is really used, not which was asked for. The widths below
        // mean something only with this font at this size, so a substitute has to stop the test
        // here.
        const QFontInfo font(window.centralWidget()->font());
        QCOMPARE(font.family(), QStringLiteral("Liberation Sans"));
        QCOMPARE(font.pixelSize(), 11);
        const QFontMetrics metrics(window.centralWidget()->font());
        for (QWidget *control : window.centralWidget()->findChildren<QWidget *>()) {
            const auto *label = qobject_cast<const QLabel *>(control);
            const auto *button = qobject_cast<const QAbstractButton *>(control);
            const QString caption = label ? label->text() : button ? button->text() : QString();
            // Fields and plain containers have no caption to measure. Label12 is the status line,
            // whose text changes as the program runs.
            if (caption.isEmpty() || control->objectName() == QLatin1String("Label12"))
                continue;
            // A wrapping label is limited by its height, since a narrow width only costs it more
            // lines. Other captions have one line and must fit the width. Check3 is measured
            // without regard to the field over it, because its caption leaves a gap there, which
            // limitFieldSitsInTheGapOfItsCaption checks.
            if (label && label->wordWrap())
                QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
                         qPrintable(control->objectName() + " needs more lines than it has"));
            else
                QVERIFY2(QFontMetrics(control->font())
                                 .horizontalAdvance(withoutTrailingBlanks(caption)) <=
                             roomForCaption(control, control->objectName() == "Check3"),
                         qPrintable(control->objectName() + " is cut off: " + caption));
        }
    }

    void limitFieldSitsInTheGapOfItsCaption()
    {
        WindowFixture w;
        w.open();
        const QCheckBox *check3 = w.box("Check3");
        const QRect limit = w.field("Text8")->geometry();
        const QFontMetrics metrics(check3->font());
        QStyleOptionButton option;
        option.initFrom(check3);
        // The text starts behind the indicator. Adding check3->x() gives the parent's coordinates,
        // in which the field's geometry is expressed as well.
        const int textLeft =
            check3->x() +
            check3->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, check3).x();
        const QString caption = check3->text();
        // The gap is a run of 15 blanks. The words before it must end left of the field, and the
        // words behind it, from gap + 15 on, must begin right of it.
        const qsizetype gap = caption.indexOf(QStringLiteral("               "));
        QVERIFY(textLeft + metrics.horizontalAdvance(caption.left(gap)) < limit.left());
        QVERIFY(textLeft + metrics.horizontalAdvance(caption.left(gap + 15)) > limit.right());
    }

    void tabFollowsTheKeyboardOrder()
    {
        WindowFixture w;
        Form1 &window = w.open();
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QStringList visited = {QApplication::focusWidget()->objectName()};
        // There are 15 stops, so the fifteenth Tab returns to Text1. The list then has 16 names,
        // and its last one shows that the circle closes.
        for (int k = 0; k < 15; ++k) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        // Text6 is disabled while the cheat factor is automatic. The option group is one stop,
        // its chosen option; the arrow keys move within it.
        QCOMPARE(visited, QStringList({"Text1", "Text2", "Text7", "Text3", "Text4", "Text9",
                                       "Check1", "Option2", "Check2", "HScroll1", "Check3", "Text8",
                                       "Text5", "Command1", "Check4", "Text1"}));
    }

    // Three options and two directions give six rows. Shift+Tab reaches a widget as Key_Backtab,
    // and the key travels as an int, a type that QTest columns take without a declaration.
    void tabIntoTheOptionsLandsOnTheChosenOne_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("from");
        QTest::addColumn<int>("key");
        for (const char *chosen : {"Option1", "Option2", "Option3"}) {
            QTest::addRow("Tab from Check1 to %s", chosen)
                << chosen << "Check1" << int(Qt::Key_Tab);
            QTest::addRow("Shift+Tab from Check2 to %s", chosen)
                << chosen << "Check2" << int(Qt::Key_Backtab);
        }
    }

    void tabIntoTheOptionsLandsOnTheChosenOne()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, from);
        QFETCH(int, key);
        WindowFixture w;
        Form1 &window = w.open();
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        setOptionValue(w.option(qPrintable(chosen)), true);
        // Check1 and Check2 are the neighbours of the option group in the tab order, so one key
        // press from either must land in the group.
        w.box(qPrintable(from))->setFocus(Qt::OtherFocusReason);

        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QCOMPARE(QApplication::focusWidget()->objectName(), chosen);
        // Leaving and coming back finds it again.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        // Goes the opposite way to come back. In a Tab row the focus has moved on to Check2, and
        // Backtab has to find the chosen option again, not merely the nearest one.
        QTest::keyClick(QApplication::focusWidget(),
                        key == Qt::Key_Tab ? Qt::Key_Backtab : Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), chosen);
    }

    void sliderMarksItsFocus()
    {
        WindowFixture w;
        Form1 &window = w.open();
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QScrollBar *slider = w.slider();
        // Taken while another control has the focus, as the reference for both comparisons below.
        const QImage unfocused = slider->grab().toImage();

        // Check2 comes just before the slider in the tab order, so the slider receives the focus
        // from the keyboard, as it would from a user.
        w.box("Check2")->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(w.box("Check2"), Qt::Key_Tab);
        QVERIFY(slider->hasFocus());
        QVERIFY2(slider->grab().toImage() != unfocused, "the focused slider looks the same");
        QTest::keyClick(slider, Qt::Key_Tab);
        // The mark must vanish again, down to the last pixel.
        QCOMPARE(slider->grab().toImage(), unfocused);
    }

    void startLocksAndUnlocksInOrder_data()
    {
        QTest::addColumn<int>("automatic");
        QTest::addColumn<int>("deterministic");
        QTest::addColumn<QStringList>("expected");

        // Text6 is missing because an automatic factor has disabled it already, and locking it
        // again causes no event.
        const QStringList locked = {"Command1", "default", "Text1",  "Text2",    "Text3",
                                    "Text4",    "Text5",   "Text7",  "Text8",    "Text9",
                                    "Check1",   "Check2",  "Check3", "HScroll1", "Option1",
                                    "Option2",  "Option3"};
        // Here Text6 is enabled in its turn, while the slider is missing: it comes back only
        // through the reaction at the end. The automatic row thus expects 17 entries for locking,
        // one box, 17 for unlocking and 2 reactions, 37 in all.
        const QStringList unlocked = {"Command1", "default", "Text1",  "Text2",  "Text3",
                                      "Text4",    "Text5",   "Text6",  "Text7",  "Text8",
                                      "Text9",    "Check1",  "Check2", "Check3", "Option1",
                                      "Option2",  "Option3"};
        const QString box = QStringLiteral("box Error");
        // Reactions at the end put Text6 and the slider back as the check boxes want them.
        QTest::newRow("automatic, random")
            << 1 << 0
            << prefixed("disable ", locked) + QStringList{box} + prefixed("enable ", unlocked) +
                   QStringList{"disable Text6", "enable HScroll1"};
        // With a typed factor and a deterministic choice, Text8, Check3 and HScroll1 are disabled
        // before the job and log nothing when locked. Text6 is enabled this time and is locked
        // last. Unlocking enables Check3 and Text8 with the rest, and the reactions then disable
        // them again.
        QStringList typedLocked = locked;
        typedLocked.removeOne("Text8");
        typedLocked.removeOne("Check3");
        typedLocked.removeOne("HScroll1");
        QTest::newRow("typed, deterministic")
            << 0 << 1
            << prefixed("disable ", typedLocked + QStringList{"Text6"}) + QStringList{box} +
                   prefixed("enable ", unlocked) + QStringList{"disable Check3", "disable Text8"};
    }

    void startLocksAndUnlocksInOrder()
    {
        QFETCH(int, automatic);
        QFETCH(int, deterministic);
        QFETCH(QStringList, expected);
        WindowFixture w;
        w.open();
        setCheckValue(w.box("Check1"), automatic);
        setCheckValue(w.box("Check2"), deterministic);
        // An option other than the initial Option2, so that the last check shows that locking did
        // not change the choice.
        setOptionValue(w.option("Option3"), true);
        // No number, so the job ends with an error box after it has locked the controls. setText()
        // gets past the key filter that would refuse the letter.
        w.field("Text3")->setText(QStringLiteral("x"));
        // Created after the setup, whose own changes of state would otherwise head the list.
        LockLog log(w);

        QTest::mouseClick(w.control<QPushButton>("Command1"), Qt::LeftButton);

        QCOMPARE(log.entries, expected);
        QCOMPARE(log.statusAtLock, QStringLiteral("Initializing..."));
        QCOMPARE(w.boxes.shown.size(), std::size_t(1));
        const ShownMessage &error = w.boxes.shown.front();
        QCOMPARE(error.text, QStringLiteral("Incorrect horizontal pixels of source pictures."));
        QCOMPARE(error.icon, MessageIcon::Critical);
        QCOMPARE(error.buttons, MessageButtons::Ok);
        QCOMPARE(w.label("Label12")->text(),
                 QStringLiteral("Error: Incorrect horizontal pixels of source pictures."));
        QCOMPARE(inputsOf(*w.window).mid(13, 3),
                 QStringList({"Option1=0", "Option2=0", "Option3=1"}));
    }

    void limitRewrittenDuringAJobStaysLocked()
    {
        WindowFixture w;
        JobPictures pictures;
        w.open();
        fillInJob(w, pictures.dir.path());
        // The job rewrites the limit "05" as "5" while the controls are locked. That change
        // refreshes the method line, and the refresh must not enable anything along the way.
        w.field("Text8")->setText(QStringLiteral("05"));
        // Declining the Info box ends the job with an error, which is enough here: the box appears
        // after the rewrite.
        w.boxes.answers[QStringLiteral("Info")] = MessageAnswer::No;
        QStringList whileAsked;
        // Collects five strings while the job waits for its answer: the limit, the method line,
        // and the enabled states of Text8, Check3 and the slider.
        w.boxes.whileShown = [&](const ShownMessage &box) {
            if (box.title != QLatin1String("Info"))
                return;
            whileAsked << w.field("Text8")->text() << w.label("Label14")->text();
            for (QWidget *locked :
                 {static_cast<QWidget *>(w.field("Text8")), static_cast<QWidget *>(w.box("Check3")),
                  static_cast<QWidget *>(w.slider())})
                whileAsked << QString::number(locked->isEnabled());
        };

        QTest::mouseClick(w.control<QPushButton>("Command1"), Qt::LeftButton);

        // value() returns an empty string when the hook never ran, so a missing box shows up as a
        // failed comparison and not as an index out of range.
        QCOMPARE(whileAsked.value(0), QStringLiteral("5"));
        QVERIFY2(whileAsked.value(1).contains(QStringLiteral("more than 5% differences")),
                 "the rewrite refreshes the method line");
        QCOMPARE(whileAsked.mid(2), QStringList({"0", "0", "0"}));
        QCOMPARE(w.label("Label12")->text(), QStringLiteral("Error: User is a chicken. ;-)"));
        QVERIFY(w.slider()->isEnabled());
    }

    void wholeJobMakesItsMosaicWhileUsableControlsRespond()
    {
        WindowFixture w;
        JobPictures pictures;
        w.open();
        fillInJob(w, pictures.dir.path());
        setCheckValue(w.box("Check2"), 1);
        bool idleWhileHelpShown = false;
        w.boxes.whileShown = [&](const ShownMessage &box) {
            // The click on Check4 comes before Help is triggered, so the thread priorities read
            // here show whether it took effect at once or waited for the job to end.
            if (box.title == QLatin1String("Help"))
                idleWhileHelpShown = everyThreadIdle();
            if (box.title != QLatin1String("Info"))
                return;
            // Delivered by the job's next pump, while it examines the source pictures.
            QTimer::singleShot(0, w.window.get(), [&] {
                // These four run in one callback, one after another. Three of them show a box, and
                // those boxes must follow Info in exactly this order.
                QTest::mouseClick(w.box("Check4"), Qt::LeftButton);
                w.action("Help")->trigger();
                w.action("about")->trigger();
                QTest::mouseClick(w.label("Label5"), Qt::LeftButton, Qt::ShiftModifier);
            });
        };

        QTest::mouseClick(w.control<QPushButton>("Command1"), Qt::LeftButton);

        QCOMPARE(w.boxes.titles(), QStringList({"Info", "Help", "About", "Homo Orvantelius"}));
        QVERIFY2(idleWhileHelpShown, "Check4 acts at once, in the middle of the job");
        QVERIFY2(w.label("Label12")->text().startsWith(QStringLiteral("Done!")),
                 qPrintable(w.label("Label12")->text()));
        QCOMPARE(pictures.outputFiles().size(), 1);
        // outputFiles() gives names without a folder, so the output folder is put in front.
        const QImage mosaic(pictures.path(QStringLiteral("out/")) + pictures.outputFiles().front());
        QCOMPARE(mosaic.pixel(2, 2), qRgb(255, 0, 0));
        QCOMPARE(mosaic.pixel(17, 7), qRgb(0, 0, 255));
        QVERIFY(w.control<QPushButton>("Command1")->isEnabled());
        // Check4 acts on the threads of this process, which go on to run the next tests, so it is
        // switched off again.
        setCheckValue(w.box("Check4"), 0);
    }

    // An empty movedTo means that the user leaves the focus alone during the job.
    void focusAfterAJob_data()
    {
        QTest::addColumn<QString>("movedTo");
        QTest::addColumn<QString>("expected");
        QTest::newRow("left alone: back on START") << QString() << "Command1";
        QTest::newRow("moved during the job: kept") << "Check4"
                                                    << "Check4";
    }

    /// Locking START hands the focus to no input, so a key pressed during the job or after it
    /// changes nothing by surprise, and the focus ends where the user left it.
    void focusAfterAJob()
    {
        QFETCH(QString, movedTo);
        QFETCH(QString, expected);
        WindowFixture w;
        JobPictures pictures;
        w.open();
        fillInJob(w, pictures.dir.path());
        w.window->show();
        // The application has a focus widget only while one of its windows is active, and the hook
        // below reads it.
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        auto *start = w.control<QPushButton>("Command1");
        start->setFocus();
        QString focusedDuringJob;
        // Runs in the middle of the job, with START locked. It notes where the focus is before the
        // row may move it, so the two checks at the end do not disturb each other.
        w.boxes.whileShown = [&](const ShownMessage &box) {
            if (box.title != QLatin1String("Info"))
                return;
            focusedDuringJob = QApplication::focusWidget()->objectName();
            if (!movedTo.isEmpty())
                w.control<QWidget>(qPrintable(movedTo))->setFocus();
        };

        QTest::keyClick(start, Qt::Key_Space);

        QVERIFY2(w.label("Label12")->text().startsWith(QStringLiteral("Done!")),
                 qPrintable(w.label("Label12")->text()));
        // Qt passes the focus on when the widget that has it is disabled, and Check4 follows START
        // in the tab order. A Space pressed during the job would then toggle it.
        QVERIFY2(focusedDuringJob != QLatin1String("Check4"), "no input took START's focus");
        QCOMPARE(QApplication::focusWidget()->objectName(), expected);
    }

    void defaultsAnsweredNoChangesNothing()
    {
        WindowFixture w;
        w.open();
        changeEveryInput(w);
        // Answers are looked up by the title of the box.
        w.boxes.answers[QStringLiteral("Defaults")] = MessageAnswer::No;

        w.action("default")->trigger();

        QCOMPARE(w.boxes.titles(), QStringList({"Defaults"}));
        QCOMPARE(w.boxes.shown.front().text, QStringLiteral("Restore defaults?"));
        QCOMPARE(w.boxes.shown.front().icon, MessageIcon::Question);
        QCOMPARE(inputsOf(*w.window), ChangedInputs);
        // changeEveryInput() turned Check4 on, so its effect has to survive the refusal as well as
        // the values of the inputs.
        QVERIFY(everyThreadIdle());
        setCheckValue(w.box("Check4"), 0);
    }

    // Sets no answer for the Defaults box, so the fixture's own answer lets the restore go ahead.
    // Besides the values it checks what follows from them: the disabled Text6, the visible option,
    // the enabled slider and the method line.
    void defaultsAnsweredYesRestoresEveryInput()
    {
        WindowFixture w;
        w.open();
        changeEveryInput(w);

        w.action("default")->trigger();

        QCOMPARE(inputsOf(*w.window), InitialInputs);
        // Looks at the threads themselves, since a cleared Check4 alone would not prove that their
        // priority came back. It also means that nothing is left to undo for later tests.
        QVERIFY(noThreadIdle());
        QVERIFY(!w.field("Text6")->isEnabled());
        QVERIFY(!w.option("Option2")->isHidden());
        QVERIFY(w.slider()->isEnabled());
        QCOMPARE(w.label("Label14")->text(), DefaultMethodLine);
    }

    void helpAndAboutShowTheirTexts()
    {
        WindowFixture w;
        w.open();
        w.action("Help")->trigger();
        w.action("about")->trigger();

        QCOMPARE(w.boxes.titles(), QStringList({"Help", "About"}));
        const ShownMessage &help = w.boxes.shown[0];
        QCOMPARE(help.text, QStringLiteral("Help? There are tooltips everywhere! Just leave the "
                                           "mouse pointer motionless on a control to get some "
                                           "info. Do not forget to read the help textfile too."));
        QCOMPARE(help.icon, MessageIcon::Information);
        QCOMPARE(help.buttons, MessageButtons::Ok);
        // Only the first two lines of the About text are fixed here; the rest may vary.
        const QStringList about = w.boxes.shown[1].text.split(u'\n');
        QCOMPARE(about.mid(0, 2), QStringList({"Mosark 2.0", "Mosark by Orvantel"}));
    }

    // A single modifier has the type of the enumerator and must be wrapped to match the column,
    // while two joined by | already have the flags type. The mouse button makes no difference, but
    // a second modifier next to Shift suppresses the box.
    void label5ShowsItsMessageOnlyWithShiftAlone_data()
    {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<bool>("shown");
        QTest::newRow("shift") << Qt::LeftButton << Qt::KeyboardModifiers(Qt::ShiftModifier)
                               << true;
        QTest::newRow("shift, right button")
            << Qt::RightButton << Qt::KeyboardModifiers(Qt::ShiftModifier) << true;
        QTest::newRow("shift and ctrl")
            << Qt::LeftButton << (Qt::ShiftModifier | Qt::ControlModifier) << false;
        QTest::newRow("shift and alt")
            << Qt::LeftButton << (Qt::ShiftModifier | Qt::AltModifier) << false;
        QTest::newRow("ctrl") << Qt::LeftButton << Qt::KeyboardModifiers(Qt::ControlModifier)
                              << false;
        QTest::newRow("no modifier") << Qt::LeftButton << Qt::KeyboardModifiers() << false;
    }

    void label5ShowsItsMessageOnlyWithShiftAlone()
    {
        QFETCH(Qt::MouseButton, button);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(bool, shown);
        WindowFixture w;
        w.open();

        QTest::mouseClick(w.label("Label5"), button, modifiers);

        QCOMPARE(w.boxes.shown.size(), std::size_t(shown ? 1 : 0));
        // Without a box the list is empty and front() must not be called.
        if (!shown)
            return;
        const ShownMessage &message = w.boxes.shown.front();
        QCOMPARE(message.title, QStringLiteral("Homo Orvantelius"));
        QCOMPARE(message.icon, MessageIcon::Critical);
        QCOMPARE(message.buttons, MessageButtons::AbortRetryIgnore);
        // Checks the shape and not the wording: two parts with a blank between them, each ending
        // in three dots and holding no other dot.
        static const QRegularExpression twoSentences(
            QStringLiteral("^[^.]+\\.\\.\\. [^.]+\\.\\.\\.$"));
        QVERIFY2(twoSentences.match(message.text).hasMatch(), qPrintable(message.text));
    }
};

// Supplies main() with the application object that qApp refers to in LockLog, then runs the slots.
QTEST_MAIN(TstForm1)
#include "tst_form1.moc"
