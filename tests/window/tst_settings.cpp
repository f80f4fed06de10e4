/*
 * Checks that the inputs are stored when the window closes and come back when it opens, also from
 * a damaged or locked store, and what closing does in the middle of a job. Tests that would end
 * the process or change its user run in a child: main() sees the scenario in the arguments and
 * runs that instead of the tests, and the child hands its findings back through reportToTest().
 * The store's folder is set for the whole process with QSettings::setPath(), so it has to be set
 * before the settings are opened.
 */
#include "windowchild.h"
#include "windowfixture.h"

#include "support/processlimits.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <optional>
#include <utility>

namespace {

/// The status texts with which each phase of a job that pumps events begins.
void addPhaseRows()
{
    // Adds to the table of the test being prepared, so it may only be called from a _data
    // function. The texts are beginnings: what follows them in the status line may vary.
    QTest::addColumn<QString>("phaseText");
    QTest::newRow("scan") << "Found: ";
    QTest::newRow("source pictures") << "Examining source pictures... ";
    QTest::newRow("cells") << "Examining every part of the main picture... ";
    QTest::newRow("selection") << "Deciding where the source pictures will be put... ";
    QTest::newRow("drawing") << "Drawing the output picture... ";
}

/// A window that is asked to close when its status line first shows a phase's text: the close
/// arrives in the job's next pump, as a click on the close box would.
class WindowClosedInPhase : public Form1
{
public:
    WindowClosedInPhase(MessageBoxes &messages, Clock &clock, QString phaseText)
        : Form1(messages, clock), m_phaseText(std::move(phaseText))
    {
    }

    void setStatus(const QString &text) override
    {
        // The base class goes first, so that the status line already shows the phase when the exit
        // question comes up.
        Form1::setStatus(text);
        // A phase can set several texts with the same beginning. Without the flag each would ask
        // for another close, and the question would come more than once after a No.
        if (!m_closeRequested && text.startsWith(m_phaseText)) {
            m_closeRequested = true;
            // A zero timer only queues the close. Calling close() here would put the question in
            // the middle of the job's own status update, not in its event pump.
            QTimer::singleShot(0, this, &QWidget::close);
        }
    }

private:
    QString m_phaseText;
    bool m_closeRequested = false;
};

// The tests pass these names to the child and main() compares them, so both sides use the same
// constants.
const QString CloseInPhaseScenario = QStringLiteral("close-in-phase");
const QString OrdinaryUserScenario = QStringLiteral("open-and-close-as-ordinary-user");
// Has to differ from 0, the exit code the test expects when Yes ends the program during the job.
constexpr int JobRanToItsEnd = 2;

/// Arguments: the phase's text, a JobPictures folder and the store's folder. Starts a job,
/// asks to close in the phase and answers Yes; reports every box's title and the status line
/// while the exit question is up. Returns JobRanToItsEnd if the job got there.
int closeInPhaseAnsweringYes(const QStringList &arguments)
{
    WindowFixture w;
    // Set before open(), so that the window stores its inputs in the folder the parent process
    // looks at once this one has ended.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, arguments.at(2));
    w.open<WindowClosedInPhase>(arguments.at(0));
    fillInJob(w, arguments.at(1));
    // Every box is reported, not just the question, so that the parent can check that none
    // followed it.
    w.boxes.whileShown = [&](const ShownMessage &box) {
        reportToTest(QStringLiteral("box"), box.title);
        if (box.title == QLatin1String("Exit"))
            reportToTest(QStringLiteral("askedDuring"), w.label("Label12")->text());
    };
    // The whole job runs inside this click. When Yes ends the program, the call does not come back
    // and the return below is not reached.
    QTest::mouseClick(w.control<QPushButton>("Command1"), Qt::LeftButton);
    return JobRanToItsEnd;
}

/// Arguments: the store's folder. Opens the window on it as an ordinary user, changes an input
/// and closes; reports the inputs as opened and whether the window closed, or "refused" when
/// the process cannot become an ordinary user.
int openAndCloseAsOrdinaryUser(const QStringList &arguments)
{
    // Comes before the fixture and the window, so that everything they open is opened with the
    // ordinary user's rights. File permissions do not hold back root.
    if (!becomeOrdinaryUser()) {
        // Exit code 0 with this report lets the parent skip the test, where another code would
        // make it fail.
        reportToTest(QStringLiteral("refused"), {});
        return 0;
    }
    WindowFixture w;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, arguments.at(0));
    w.open();
    reportToTest(QStringLiteral("inputs"), inputsOf(*w.window).join(u';'));
    // Gives the close a changed input to store, so that it has a reason to write.
    w.field("Text2")->setText(QStringLiteral("/pictures/new/"));
    reportToTest(QStringLiteral("closed"),
                 w.window->close() ? QStringLiteral("yes") : QStringLiteral("no"));
    return 0;
}

/// Bytes that no text editor wrote, the same in every run.
QByteArray binaryGarbage()
{
    QRandomGenerator generator(20080305);
    QByteArray bytes(4096, '\0');
    // fillRange() counts 32-bit numbers, not bytes: 4096 / 4 = 1024 of them fill the array
    // exactly.
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

} // namespace

class TstSettings : public QObject
{
    Q_OBJECT

private slots:
    // Opening a window on a store with Idle set to 1 switches the priority for the whole process,
    // and the next test would inherit it.
    void cleanup() { setIdlePriority(false); }

    void everyInputComesBackAfterClosing()
    {
        WindowFixture w;
        w.open();
        changeEveryInput(w);

        QVERIFY2(w.window->close(), "no job runs: the window closes without a question");
        QVERIFY(w.boxes.shown.empty());
        // Back to normal before the second window opens, so that idle threads afterwards can only
        // come from the stored value.
        setIdlePriority(false);
        w.open();

        QCOMPARE(inputsOf(*w.window), ChangedInputs);
        QCOMPARE(threadSchedules().filter(QStringLiteral(": normal")), QStringList());
        // Path completion's own thread, once it has named itself.
        QTRY_VERIFY(threadSchedules().contains(QStringLiteral("QFileInfoGather: idle")));
        const auto store = w.store();
        // The raw texts matter as well as the round trip: numbers stay as typed, with comma or
        // point, check boxes are stored as digits and cheat levels as words.
        QCOMPARE(store->value("Difference").toString(), QStringLiteral("1,5"));
        QCOMPARE(store->value("Factor").toString(), QStringLiteral("1,5"));
        QCOMPARE(store->value("Size").toString(), QStringLiteral("0.5"));
        QCOMPARE(store->value("Idle").toString(), QStringLiteral("1"));
        QCOMPARE(store->value("Hard").toString(), QStringLiteral("True"));
    }

    // Most rows hold characters with a meaning of their own in an INI file: a comma separates list
    // items, a semicolon starts a comment, @ opens a typed value and a backslash an escape.
    // Unescaped, they would come back changed.
    void textsComeBackExactly_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("comma") << "1,5,7";
        QTest::newRow("blanks around") << "  spaced  ";
        QTest::newRow("quotes and semicolon") << "\"a\";b";
        QTest::newRow("at sign first") << "@Variant(x)";
        QTest::newRow("backslash and equals") << "C:\\a=b";
        QTest::newRow("non-ASCII") << QStringLiteral("/Bilder/Übersicht ☀/");
        QTest::newRow("empty") << "";
    }

    void textsComeBackExactly()
    {
        QFETCH(QString, text);
        WindowFixture w;
        w.open();
        w.field("Text2")->setText(text);
        w.window->close();

        // The same fixture keeps its store folder, so this second window reads what the first one
        // wrote on closing.
        w.open();

        QCOMPARE(w.field("Text2")->text(), text);
    }

    // Each row stores one key and names the one entry expected among the window's inputs. A value
    // that is not accepted leaves the input as it opens without a store, for instance HScroll1=6
    // or Check1=1.
    void storedValuesReadBack_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("input");

        QTest::newRow("slider value") << "Random"
                                      << "33"
                                      << "HScroll1=33";
        QTest::newRow("slider fraction rounds") << "Random"
                                                << "7.5"
                                                << "HScroll1=8";
        // A half goes to the even neighbour: 6.5 down to 6, but 7.5 in the row above up to 8.
        QTest::newRow("slider half rounds to even") << "Random"
                                                    << "6.5"
                                                    << "HScroll1=6";
        // The slider runs from 2 to 60. A value just outside is dropped, not moved to the nearest
        // end: 1 does not become 2, nor 61 become 60.
        QTest::newRow("slider below its range") << "Random"
                                                << "1"
                                                << "HScroll1=6";
        QTest::newRow("slider above its range") << "Random"
                                                << "61"
                                                << "HScroll1=6";
        // The largest signed 16-bit number is 32767.
        QTest::newRow("slider beyond 16 bits") << "Random"
                                               << "40000"
                                               << "HScroll1=6";
        QTest::newRow("slider not a number") << "Random"
                                             << "many"
                                             << "HScroll1=6";
        QTest::newRow("check 0") << "Auto"
                                 << "0"
                                 << "Check1=0";
        QTest::newRow("check 2 greys") << "Auto"
                                       << "2"
                                       << "Check1=2";
        // A box knows 0, 1 and 2 only. Other numbers are ignored, though -5 counts as true for a
        // cheat level further down.
        QTest::newRow("check 3") << "Auto"
                                 << "3"
                                 << "Check1=1";
        QTest::newRow("check -1") << "Auto"
                                  << "-1"
                                  << "Check1=1";
        // Words are read for the cheat levels, not for check boxes, so False does not uncheck this
        // one.
        QTest::newRow("check as a word") << "Notmore"
                                         << "False"
                                         << "Check3=1";
        QTest::newRow("truth in any case") << "Soft"
                                           << "tRUE"
                                           << "Option1=1";
        QTest::newRow("truth from 0") << "Normal"
                                      << "0"
                                      << "Option2=0";
        QTest::newRow("truth from a number") << "Hard"
                                             << "-5"
                                             << "Option3=1";
        // Neither a truth word nor a number, so the level keeps its opening state, which for
        // Option2 is chosen.
        QTest::newRow("truth neither") << "Normal"
                                       << "maybe"
                                       << "Option2=1";
        QTest::newRow("limit cut to two") << "Limit"
                                          << "123"
                                          << "Text8=12";
        QTest::newRow("sub-grid cut to two") << "Subgrid"
                                             << "abc"
                                             << "Text9=ab";
        QTest::newRow("cheat factor from Size") << "Size"
                                                << "0.25"
                                                << "Text6=0.25";
        // Closing writes this key, as everyInputComesBackAfterClosing() shows, but opening takes
        // nothing from it.
        QTest::newRow("Difference is never read") << "Difference"
                                                  << "9"
                                                  << "Text5=2";
    }

    void storedValuesReadBack()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(QString, input);
        WindowFixture w;
        // The store has to be filled before open(), which is when the window reads it.
        w.store()->setValue(key, stored);

        w.open();

        QVERIFY2(inputsOf(*w.window).contains(input), qPrintable(inputsOf(*w.window).join(u' ')));
    }

    void lastTrueCheatLevelWins_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("soft and hard") << QStringList{"True", "False", "True"}
                                       << QStringList{"Option1=0", "Option2=0", "Option3=1"};
        // Three times False also clears Option2, which is chosen when nothing is stored, so no
        // level is left on.
        QTest::newRow("none") << QStringList{"False", "False", "False"}
                              << QStringList{"Option1=0", "Option2=0", "Option3=0"};
        QTest::newRow("all") << QStringList{"True", "True", "True"}
                             << QStringList{"Option1=0", "Option2=0", "Option3=1"};
    }

    void lastTrueCheatLevelWins()
    {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, options);
        WindowFixture w;
        {
            // The block ends the store's life before the window opens; QSettings writes pending
            // changes at the latest when it is destroyed.
            const auto store = w.store();
            store->setValue("Soft", stored[0]);
            store->setValue("Normal", stored[1]);
            store->setValue("Hard", stored[2]);
        }

        w.open();

        // Entries 13 to 15 of the list are the three options. This position, like those replaced
        // in the _data functions below, depends on the order in which inputsOf() lists the inputs.
        QCOMPARE(inputsOf(*w.window).mid(13, 3), options);
    }

    void unwritableStoreStillCloses()
    {
        WindowFixture w;
        w.open();
        // A file where the store's folder should be.
        const QString blocked = w.settingsDir.filePath(QStringLiteral("blocked"));
        // Leaves an empty file behind, as the temporary QFile closes at once. No folder can be
        // made beneath a file, not even by root, so the write fails whoever runs the test.
        QFile(blocked).open(QIODevice::WriteOnly);
        // Only settings objects created after this call use the new path, so this reaches the one
        // that closing writes to.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, blocked);
        // This also demands the warning: the test fails if it does not come.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("settings could not be written")));

        QVERIFY(w.window->close());
    }

    void damagedStoreFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("opened");

        // Both stored values differ from the opening ones, so these entries show that the good
        // lines were read in spite of the damage after them.
        QStringList twoRead = InitialInputs;
        twoRead.replace(9, QStringLiteral("Check1=0"));
        twoRead.replace(10, QStringLiteral("Check2=1"));
        const QByteArray twoLines("[Settings]\nAuto=0\nDeterministic=1\n");

        QTest::newRow("empty") << QByteArray() << InitialInputs;
        QTest::newRow("cut in the group line") << QByteArray("[Sett") << InitialInputs;
        QTest::newRow("cut after a key") << twoLines + "Random" << twoRead;
        // The key is there but its value is empty, which is no number, so the slider stays where
        // it opens.
        QTest::newRow("cut after an equals sign") << twoLines + "Random=" << twoRead;
        QTest::newRow("binary garbage") << binaryGarbage() << InitialInputs;
        QTest::newRow("garbage after good lines") << twoLines + binaryGarbage() << twoRead;
        // A list, a rectangle, bytes and a value that does not load.
        QTest::newRow("values that are not texts")
            << QByteArray("[Settings]\nMain=a,b\nSource=@Rect(1 2 3 4)\n"
                          "Destination=@ByteArray(/x/)\nRandom=@Variant(\\0\\0\\0\\x7f)\n")
            << InitialInputs;
    }

    /// The window opens on whatever the file holds, takes what it can read, and its close
    /// writes a whole store over the damage.
    void damagedStoreFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, opened);
        WindowFixture w;
        writeTextFile(w.storeFile(), content);

        w.open();
        QCOMPARE(inputsOf(*w.window), opened);

        changeEveryInput(w);
        // close() succeeds even when nothing could be written, as unwritableStoreStillCloses()
        // shows, so the warning is what gives a failed write away.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("settings could not be written")));
        QVERIFY(w.window->close());
        w.open();
        QCOMPARE(inputsOf(*w.window), ChangedInputs);
    }

    void storeTheUserCannotWrite_data()
    {
        QTest::addColumn<QFile::Permissions>("permissions");
        QTest::addColumn<QStringList>("opened");
        QStringList stored = InitialInputs;
        // Entry 3 is the input stored as Horizontal, which the test's file sets to 40.
        stored.replace(3, QStringLiteral("Text3=40"));
        QTest::newRow("read-only")
            << (QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther) << stored;
        // No permission bits at all: the stored 40 cannot be read either, so the window opens with
        // its initial inputs.
        QTest::newRow("unreadable") << QFile::Permissions() << InitialInputs;
    }

    /// The window opens on what it can read and closes all the same; the store is left as it
    /// was, with nothing beside it.
    void storeTheUserCannotWrite()
    {
        QFETCH(QFile::Permissions, permissions);
        QFETCH(QStringList, opened);
        WindowFixture w;
        const QByteArray content("[Settings]\nHorizontal=40\n");
        writeTextFile(w.storeFile(), content);
        QVERIFY(QFile::setPermissions(w.storeFile(), permissions));
        // The folder stays open to the user: only the file is closed to it.
        QVERIFY(QFile::setPermissions(w.settingsDir.path(),
                                      QFile::permissions(w.settingsDir.path()) | QFile::WriteOther |
                                          QFile::ReadOther | QFile::ExeOther));

        // The change of user holds for a whole process, so it happens in a child and this one
        // keeps its rights for the checks below.
        const WindowChildRun run = runWindowChild(OrdinaryUserScenario, {w.settingsDir.path()});

        QVERIFY2(run.endedNormally && run.exitCode == 0, qPrintable(run.errorOutput));
        if (!run.reported(QStringLiteral("refused")).isEmpty())
            QSKIP("no ordinary user to open the window as here");
        QCOMPARE(run.reported(QStringLiteral("inputs")), QStringList{opened.join(u';')});
        QCOMPARE(run.reported(QStringLiteral("closed")), QStringList{QStringLiteral("yes")});
        QVERIFY2(run.errorOutput.contains(QStringLiteral("settings could not be written")),
                 qPrintable(run.errorOutput));
        // In the unreadable case even the owner could not open the file for the comparison.
        QFile::setPermissions(w.storeFile(), QFile::ReadOwner | QFile::WriteOwner);
        QFile store(w.storeFile());
        QVERIFY(store.open(QIODevice::ReadOnly));
        QCOMPARE(store.readAll(), content);
        // Hidden entries are listed too, so that a lock or temporary file left by the failed write
        // would show up.
        QCOMPARE(QDir(w.settingsDir.path())
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QFileInfo(w.storeFile()).fileName()});
    }

    void closingAnsweredNoLetsTheJobFinish_data() { addPhaseRows(); }

    void closingAnsweredNoLetsTheJobFinish()
    {
        QFETCH(QString, phaseText);
        WindowFixture w;
        JobPictures pictures;
        w.open<WindowClosedInPhase>(phaseText);
        // Shown here because the test later checks that the window is still visible after the No.
        w.window->show();
        fillInJob(w, pictures.dir.path());
        w.boxes.answers[QStringLiteral("Exit")] = MessageAnswer::No;
        QString statusWhileAsked;
        QString storedWhileAsked;
        w.boxes.whileShown = [&](const ShownMessage &box) {
            if (box.title != QLatin1String("Exit"))
                return;
            statusWhileAsked = w.label("Label12")->text();
            // Read while the question is still up, which shows that the inputs are stored before
            // it is asked and whatever the answer is.
            storedWhileAsked = w.store()->value("Main").toString();
        };

        // Returns only when the job is over, so the question, its answer and the finished picture
        // all lie behind the checks below.
        QTest::mouseClick(w.control<QPushButton>("Command1"), Qt::LeftButton);

        QCOMPARE(w.boxes.titles().count(QStringLiteral("Exit")), 1);
        const ShownMessage &exit = w.boxes.shown[w.boxes.titles().indexOf(QStringLiteral("Exit"))];
        QCOMPARE(exit.text, QStringLiteral("Mosark is working. Are you sure you want to exit?"));
        QCOMPARE(exit.buttons, MessageButtons::YesNo);
        QCOMPARE(exit.icon, MessageIcon::Question);
        QVERIFY2(statusWhileAsked.startsWith(phaseText), qPrintable(statusWhileAsked));
        QCOMPARE(storedWhileAsked, pictures.path(QStringLiteral("main.bmp")));
        QVERIFY(w.window->isVisible());
        QVERIFY2(w.label("Label12")->text().startsWith(QStringLiteral("Done!")),
                 qPrintable(w.label("Label12")->text()));
        QCOMPARE(pictures.outputFiles().size(), 1);
    }

    void closingAnsweredYesEndsTheProgram_data() { addPhaseRows(); }

    void closingAnsweredYesEndsTheProgram()
    {
        QFETCH(QString, phaseText);
        JobPictures pictures;
        QTemporaryDir settingsDir;

        // Yes ends the whole program, which would take the test run with it, so the job runs in a
        // child.
        const WindowChildRun run = runWindowChild(
            CloseInPhaseScenario, {phaseText, pictures.dir.path(), settingsDir.path()});

        QVERIFY2(run.endedNormally, qPrintable(run.errorOutput));
        // A job that ran on to its end would give JobRanToItsEnd, which is 2.
        QCOMPARE(run.exitCode, 0);
        const QStringList boxes = run.reported(QStringLiteral("box"));
        // Exit must also be the last box: a later one would mean that the job went on after the
        // Yes.
        QVERIFY2(boxes.count(QStringLiteral("Exit")) == 1 && boxes.last() == u"Exit",
                 qPrintable(boxes.join(u' ')));
        // value(0) gives an empty text when nothing was reported, so the next check fails with a
        // message instead of reading past the list.
        const QString statusWhileAsked = run.reported(QStringLiteral("askedDuring")).value(0);
        QVERIFY2(statusWhileAsked.startsWith(phaseText), qPrintable(statusWhileAsked));
        QVERIFY2(pictures.outputFiles().isEmpty(),
                 "the abandoned job saves nothing, not even a part");
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
        QSettings store(QSettings::IniFormat, QSettings::UserScope,
                        QStringLiteral("Mosark by Orvantel"));
        // The picture is given up but the inputs are kept: the store holds what fillInJob()
        // entered.
        QCOMPARE(store.value("Settings/Main").toString(),
                 pictures.path(QStringLiteral("main.bmp")));
        QCOMPARE(store.value("Settings/Horizontal").toString(), QStringLiteral("10"));
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Comes before qExec(), so that a child runs its scenario only and none of the tests. The
    // application already exists, as both the arguments and the widgets need it.
    if (const std::optional<WindowChildRequest> child = windowChildRequest(app.arguments())) {
        if (child->scenario == CloseInPhaseScenario)
            return closeInPhaseAnsweringYes(child->arguments);
        if (child->scenario == OrdinaryUserScenario)
            return openAndCloseAsOrdinaryUser(child->arguments);
        // qFatal() aborts the process, so the parent sees a child that did not end normally.
        qFatal("no scenario %s", qPrintable(child->scenario));
    }
    TstSettings test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings.moc"
