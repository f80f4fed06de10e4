/*
 * Clicks, types into and assigns the window's inputs, then checks how the other controls react:
 * which are enabled or hidden, and how the method line in Label14 reads. Tests with a _data
 * partner run once per row of its table, and a WindowFixture opens a new window for each run.
 * Thread scheduling outlives a window, so cleanup() puts it back after every test.
 */
#include "windowfixture.h"

#include "platform/parallel.h"

#include <QAtomicInt>
#include <QStyleOptionSlider>
#include <QThreadPool>

#include <sched.h>
#include <unistd.h>

namespace {

// Compared as a whole with Label14, so the wording has to match to the letter.
const QString DeterministicLine =
    QStringLiteral("Method: Always the best picture will be selected.");

/// Where a part of the scroll bar (an arrow, the track) lies.
QRect partOf(const QScrollBar *slider, QStyle::SubControl part)
{
    // initFrom() copies only what all widgets share, such as rectangle and state. The style places
    // the arrows and the track around the handle from range, value and page step, so these are
    // copied by hand.
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.singleStep = slider->singleStep();
    option.pageStep = slider->pageStep();
    return slider->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, slider);
}

} // namespace

class TstReactions : public QObject
{
    Q_OBJECT

private slots:
    // The expected lines write fractions with a point, as in 46.4%, which is how this locale
    // writes them.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void cleanup() { setIdlePriority(false); }

    // Rows change the box either by clicks or by assignment; -1 stands for no assignment. The box
    // opens checked, so one click unchecks it and two bring it back.
    void check1SwitchesBetweenTypedFactorAndLevels_data()
    {
        QTest::addColumn<int>("clicks");
        QTest::addColumn<int>("assigned");
        QTest::addColumn<bool>("typed");
        QTest::newRow("unchecked by a click") << 1 << -1 << true;
        QTest::newRow("checked again by a click") << 2 << -1 << false;
        QTest::newRow("greyed by the program") << 0 << 2 << true;
        QTest::newRow("unchecked by the program") << 0 << 0 << true;
    }

    void check1SwitchesBetweenTypedFactorAndLevels()
    {
        QFETCH(int, clicks);
        QFETCH(int, assigned);
        QFETCH(bool, typed);
        WindowFixture w;
        w.open();
        for (int k = 0; k < clicks; ++k)
            QTest::mouseClick(w.box("Check1"), Qt::LeftButton);
        if (assigned >= 0)
            setCheckValue(w.box("Check1"), assigned);

        // The typed factor and the three levels exclude each other. isHidden() looks at the
        // control's own flag, so the result does not depend on the window being on screen.
        QCOMPARE(w.field("Text6")->isEnabled(), typed);
        for (const char *level : {"Option1", "Option2", "Option3"})
            QCOMPARE(w.option(level)->isHidden(), typed);
    }

    void greyedBoxTakesTwoStatesOnceClicked()
    {
        WindowFixture w;
        w.open();
        QCheckBox *automatic = w.box("Check1");
        setCheckValue(automatic, 2);

        // A box that kept its third state would give 1, 0, 2 here, coming round to grey on the
        // third click.
        QList<int> values;
        for (int k = 0; k < 3; ++k) {
            QTest::mouseClick(automatic, Qt::LeftButton);
            values << checkValue(automatic);
        }

        QCOMPARE(values, QList<int>({1, 0, 1}));
    }

    void check2LocksTheRandomRuleAndShowsTheFixedLine()
    {
        WindowFixture w;
        w.open();
        QWidget *randomRule[] = {w.slider(), w.box("Check3"), w.field("Text8")};

        QTest::mouseClick(w.box("Check2"), Qt::LeftButton);
        for (QWidget *control : randomRule)
            QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
        QCOMPARE(w.label("Label14")->text(), DeterministicLine);

        // The second click has to undo both effects, the locked controls and the fixed line.
        QTest::mouseClick(w.box("Check2"), Qt::LeftButton);
        for (QWidget *control : randomRule)
            QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
        QCOMPARE(w.label("Label14")->text(), DefaultMethodLine);
    }

    // Both rows touch an input that rewords the line while Check2 is off, as
    // methodLineFollowsTheLimit() shows.
    void fixedLineSurvivesTheLimitReactions_data()
    {
        QTest::addColumn<bool>("limitBox");
        QTest::newRow("Check3 changed") << true;
        QTest::newRow("Text8 changed") << false;
    }

    void fixedLineSurvivesTheLimitReactions()
    {
        QFETCH(bool, limitBox);
        WindowFixture w;
        w.open();
        setCheckValue(w.box("Check2"), 1);

        // Check2 has already disabled both controls, and a disabled control ignores clicks and
        // keys. Assigning the value still changes it.
        if (limitBox)
            setCheckValue(w.box("Check3"), 0);
        else
            w.field("Text8")->setText(QStringLiteral("30"));

        QCOMPARE(w.label("Label14")->text(), DeterministicLine);
        QVERIFY(!w.slider()->isEnabled());
    }

    void methodLineFollowsTheLimit()
    {
        WindowFixture w;
        w.open();
        QLabel *line = w.label("Label14");

        // With the limit on but empty there is no number to put into the line, so the old text
        // stays.
        w.field("Text8")->clear();
        QCOMPARE(line->text(), DefaultMethodLine);

        // Without the limit the line no longer needs it to be a number.
        QTest::mouseClick(w.box("Check3"), Qt::LeftButton);
        QCOMPARE(line->text(), QStringLiteral("Method:  46.4% of the times a picture with "
                                              "differences less than 10% will be selected. "
                                              "(except if there are no others)"));

        QTest::mouseClick(w.box("Check3"), Qt::LeftButton);
        QTest::keyClicks(w.field("Text8"), QStringLiteral("7"));
        // The first figure is a tenth of the limit: 7% gives 0.7%. With the limit off it was 10%,
        // a tenth of 100%.
        QCOMPARE(line->text(), QStringLiteral("Method:  46.4% of the times a picture with "
                                              "differences less than 0.7% will be selected. And "
                                              "no pictures with more than 7% differences will be "
                                              "selected. (except if there are no others)"));
    }

    // The slider opens at 6 and runs from 2 to 60. The expected shares fit 0.1 to the power of 2 /
    // value: 2 gives 0.1 or 10%, 8 gives 0.1^0.25 or 56.2%. SC_None marks a row that uses the key
    // instead of a click.
    void sliderStepsAndItsLine_data()
    {
        QTest::addColumn<QStyle::SubControl>("clicked");
        QTest::addColumn<Qt::Key>("key");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("share");
        QTest::newRow("arrow click: one step")
            << QStyle::SC_ScrollBarAddLine << Qt::Key_unknown << 7 << QStringLiteral("51.8%");
        QTest::newRow("back arrow click: one step back")
            << QStyle::SC_ScrollBarSubLine << Qt::Key_unknown << 5 << QStringLiteral("39.8%");
        QTest::newRow("track click: two steps")
            << QStyle::SC_ScrollBarAddPage << Qt::Key_unknown << 8 << QStringLiteral("56.2%");
        QTest::newRow("right arrow key: more")
            << QStyle::SC_None << Qt::Key_Right << 7 << QStringLiteral("51.8%");
        QTest::newRow("least random")
            << QStyle::SC_None << Qt::Key_Home << 2 << QStringLiteral("10%");
        QTest::newRow("most random")
            << QStyle::SC_None << Qt::Key_End << 60 << QStringLiteral("92.6%");
    }

    void sliderStepsAndItsLine()
    {
        QFETCH(QStyle::SubControl, clicked);
        QFETCH(Qt::Key, key);
        QFETCH(int, value);
        QFETCH(QString, share);
        WindowFixture w;
        w.open();
        QScrollBar *slider = w.slider();

        if (clicked != QStyle::SC_None) {
            // The part's rectangle is in the slider's own coordinates, as mouseClick() expects, so
            // its centre needs no mapping.
            QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier,
                              partOf(slider, clicked).center());
        } else {
            QTest::keyClick(slider, key);
        }

        QCOMPARE(slider->value(), value);
        QVERIFY2(w.label("Label14")->text().startsWith(QStringLiteral("Method:  ") + share + u' '),
                 qPrintable(w.label("Label14")->text()));
    }

    void unchangedValueRunsNoReaction()
    {
        WindowFixture w;
        w.open();
        QLineEdit *typedFactor = w.field("Text6");
        // Check1 holds 1 and so keeps this field disabled. Enabling it by hand leaves a mark that
        // the reaction would wipe out.
        typedFactor->setEnabled(true);

        setCheckValue(w.box("Check1"), 1);

        QVERIFY2(typedFactor->isEnabled(), "Check1 already held 1: its reaction must not run");
    }

    void check4SwitchesIdlePriority()
    {
        WindowFixture w;
        w.open();
        // The thread names itself once it runs.
        QTRY_VERIFY(threadSchedules().contains(QStringLiteral("QFileInfoGather: normal")));

        QTest::mouseClick(w.box("Check4"), Qt::LeftButton);
        QCOMPARE(threadSchedules().filter(QStringLiteral(": normal")), QStringList());
        // Threads started from now on, the job's workers and Qt's pool, take it on.
        QAtomicInt startedNormal = 0;
        // sched_getscheduler(0) asks about the calling thread, so this has to run on the very
        // thread being checked. Several may count at once, hence the atomic.
        const auto noteSchedule = [&startedNormal] {
            if (sched_getscheduler(0) != SCHED_IDLE)
                ++startedNormal;
        };
        parallelFor(64, [&](int) { noteSchedule(); });
        QThreadPool::globalInstance()->start(noteSchedule);
        // The pool's thread writes to a local variable through a reference, so it must be done
        // before the count is read and before the test returns.
        QVERIFY(QThreadPool::globalInstance()->waitForDone());
        QCOMPARE(startedNormal.loadRelaxed(), 0);

        QTest::mouseClick(w.box("Check4"), Qt::LeftButton);
        // Leaving idle scheduling needs a privilege that an ordinary user may lack.
        if (geteuid() == 0)
            QCOMPARE(threadSchedules().filter(QStringLiteral(": idle")), QStringList());
    }
};

QTEST_MAIN(TstReactions)
#include "tst_reactions.moc"
