/*
 * Drives the window's line edits with hand-made key, input method, drop and focus events and
 * compares the text they leave behind. A data row names a field, its starting state and the
 * expected result; the matching test opens a WindowFixture of its own, looks the field up by name,
 * sends the events and compares. Key rows are lists of strokes that helpers build and deliver()
 * turns into Qt events. The completion tests type into an active window and wait, because folders
 * are listed in the background. The clipboard and the current directory belong to the whole
 * process, so tests set them before use, and changes of directory are undone.
 */
#include "windowfixture.h"

#include <QAbstractItemView>
#include <QAction>
#include <QClipboard>
#include <QCompleter>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QUrl>

#include <memory>
#include <optional>

// QTest can hold a value in a data column only if the meta-type system knows its type. The macro
// specializes a template and therefore stands outside the unnamed namespace.
Q_DECLARE_METATYPE(Qt::FocusReason)

namespace {

/// One thing the keyboard hands a field: a key with the text that X11 gives it, or the text
/// that an input method commits (a dead key and its letter, or a composed character).
struct Stroke
{
    Qt::Key key = Qt::Key_unknown;
    Qt::KeyboardModifiers modifiers;
    QString text;
    // When set, deliver() sends only this text and ignores the key, modifiers and text above.
    // Being optional, it keeps a commit apart from a plain key that has no text.
    std::optional<QString> committed;
};
using Strokes = QList<Stroke>;

/// What the clipboard holds before each row: a paste would put it into the field.
const QString ClipboardBefore = QStringLiteral("99");

// One stroke per character. Letter keys in Qt have the codes of the capitals, so "a" becomes Key_A
// while its text stays "a"; for a digit or "." the upper-case step changes nothing.
Strokes typed(const QString &characters)
{
    Strokes strokes;
    for (QChar character : characters)
        strokes.push_back({Qt::Key(character.toUpper().unicode()), Qt::NoModifier, character, {}});
    return strokes;
}

// Returns a list of one stroke so that rows can join sequences with +, as in key(Qt::Key_Home) +
// typed("1"). The text stays empty for keys such as the arrows, which produce none.
Strokes key(Qt::Key pressed, const QString &text = {},
            Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    return {{pressed, modifiers, text, {}}};
}

/// Ctrl and a letter, with the control character that X11 gives it.
Strokes control(char letter)
{
    // Counts from 'A' as 1, so 'C' gives character 3 and 'V' gives 22. The letter has to be a
    // capital, both for this sum and for the cast to Qt::Key.
    return key(Qt::Key(letter), QString(QChar(letter - 'A' + 1)), Qt::ControlModifier);
}

Strokes committed(const QString &text)
{
    return {{Qt::Key_unknown, Qt::NoModifier, {}, text}};
}

// Sends the stroke straight to the field, so the field needs no focus. The events are handled
// before the call returns, and the next stroke meets the text and cursor that this one left.
void deliver(QLineEdit *field, const Stroke &stroke)
{
    if (stroke.committed) {
        QInputMethodEvent input;
        input.setCommitString(*stroke.committed);
        QCoreApplication::sendEvent(field, &input);
        return;
    }
    // This overload takes the text from the stroke instead of deriving it from the key, which lets
    // a row pass the control characters that come with Ctrl, Enter or Delete.
    QTest::sendKeyEvent(QTest::Press, field, stroke.key, stroke.text, stroke.modifiers);
    QTest::sendKeyEvent(QTest::Release, field, stroke.key, stroke.text, stroke.modifiers);
}

} // namespace

// Needed for the Strokes column and its QFETCH. It has to follow the definition of Stroke and
// precede the test class that uses it.
Q_DECLARE_METATYPE(Strokes)

class TstFields : public QObject
{
    Q_OBJECT

private slots:
    void keysPassTheFieldsFilter_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("before");
        QTest::addColumn<Strokes>("keys");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("clipboard");

        // The values must be streamed in the order in which the columns were added. The clipboard
        // column defaults to its starting value, so a row that says nothing about it also checks
        // that the keys left the clipboard alone.
        const auto row = [](const char *name, const char *field, const char *before,
                            const Strokes &keys, const char *after,
                            const QString &clipboard = ClipboardBefore) {
            QTest::newRow(name) << field << before << keys << after << clipboard;
        };
        row("Text3 refuses a letter", "Text3", "50", typed("a"), "50");
        row("Text3 refuses a sign", "Text3", "50", typed("-"), "50");
        row("Text3 refuses a blank", "Text3", "50", typed(" "), "50");
        row("Text3 refuses Enter", "Text3", "50", key(Qt::Key_Return, "\r"), "50");
        row("Text3 refuses separators", "Text3", "50", typed(".,"), "50");
        row("Text3 takes a digit", "Text3", "50", typed("7"), "507");
        row("Text3 backspace deletes", "Text3", "50", key(Qt::Key_Backspace, "\b"), "5");
        row("Text5 takes a point", "Text5", "2", typed(".5"), "2.5");
        row("Text5 takes a comma", "Text5", "2", typed(",5"), "2,5");
        row("Text6 takes separators in a row", "Text6", "0", typed(".,.5"), "0.,.5");
        // Strokes are filtered one by one: "e" is dropped, the "5" after it still arrives, and "1"
        // becomes "15".
        row("Text6 refuses an exponent", "Text6", "1", typed("e5"), "15");
        row("Text8 stops at two characters", "Text8", "15", typed("3"), "15");
        row("Text9 stops at two characters", "Text9", "", typed("123"), "12");
        row("Text1 takes anything", "Text1", "a", typed("-b c"), "a-b c");

        row("Text3 refuses a dead acute and a", "Text3", "50", committed("\u00e1"), "50");
        row("Text5 refuses a dead diaeresis and o", "Text5", "2", committed("\u00f6"), "2");
        // A commit is taken or refused as a whole. Keeping just the digit would give "507", but
        // the row expects "50".
        row("Text3 refuses a commit with one letter in it", "Text3", "50", committed("7\u00e1"),
            "50");
        row("Text3 takes digits an input method commits", "Text3", "50", committed("71"), "5071");
        row("Text6 takes a committed separator", "Text6", "0", committed(","), "0,");
        row("Text1 takes composed text", "Text1", "a", committed("\u00e1"), "a\u00e1");

        // Home puts the cursor before the "5", so Delete removes that digit and leaves "0". The
        // key carries a control character as text, which must not get it refused as a non-digit.
        row("Text3 Delete deletes", "Text3", "50", key(Qt::Key_Home) + key(Qt::Key_Delete, "\x7f"),
            "0");
        row("Text4 arrows move", "Text4", "50", key(Qt::Key_Left) + typed("1"), "510");
        // "1" goes in at the front and gives "150", then End moves behind the "0" and "2" makes it
        // "1502".
        row("Text4 Home and End move", "Text4", "50",
            key(Qt::Key_Home) + typed("1") + key(Qt::Key_End) + typed("2"), "1502");
        // Shift+Left selects the "0" and the digit replaces it, giving "51". The field is already
        // at its two-character limit, so without the selection "1" would find no room.
        row("Text9 Shift+Left selects", "Text9", "50",
            key(Qt::Key_Left, {}, Qt::ShiftModifier) + typed("1"), "51");
        row("Text3 Ctrl+A selects all", "Text3", "50", control('A') + typed("7"), "7");
        // The one row with a clipboard value of its own: copying replaces "99" with "50" and
        // leaves the field as it was.
        row("Text3 Ctrl+C copies", "Text3", "50", control('A') + control('C'), "50", "50");
        // A paste at the cursor would give "5099".
        row("Text3 refuses Ctrl+V", "Text3", "50", control('V'), "50");
        row("Text3 refuses Shift+Insert", "Text3", "50", key(Qt::Key_Insert, {}, Qt::ShiftModifier),
            "50");
        // Everything is selected first so that a cut would have something to take. If it went
        // through, the field would be empty and the clipboard would hold "50", and both
        // comparisons would notice.
        row("Text3 refuses Ctrl+X", "Text3", "50", control('A') + control('X'), "50");
        row("Text3 refuses Shift+Delete", "Text3", "50",
            control('A') + key(Qt::Key_Delete, "\x7f", Qt::ShiftModifier), "50");
        // An undo would take the typed "7" back and leave "50".
        row("Text3 refuses Ctrl+Z", "Text3", "50", typed("7") + control('Z'), "507");
    }

    void keysPassTheFieldsFilter()
    {
        QFETCH(QString, field);
        QFETCH(QString, before);
        QFETCH(Strokes, keys);
        QFETCH(QString, after);
        QFETCH(QString, clipboard);
        WindowFixture w;
        w.open();
        setCheckValue(w.box("Check1"), 0); // Text6 takes keys only while it is enabled
        QLineEdit *edit = w.field(qPrintable(field));
        // setText() leaves the cursor behind the last character, which is where the rows expect
        // the first key to act.
        edit->setText(before);
        // Set anew for each row, since the row that copies leaves "50" behind and the clipboard
        // outlives the fixture.
        QGuiApplication::clipboard()->setText(ClipboardBefore);

        for (const Stroke &stroke : keys)
            deliver(edit, stroke);

        QCOMPARE(edit->text(), after);
        QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
    }

    // The filter concerns keys and input method commits alone. A letter and a sign that Text3
    // refuses from the keyboard stay when setText() puts them there, and a paste from the menu
    // arrives whole.
    void programAndPastedTextIsNotFiltered()
    {
        WindowFixture w;
        w.open();
        w.field("Text3")->setText(QStringLiteral("a-b"));
        QCOMPARE(w.field("Text3")->text(), QStringLiteral("a-b"));

        // Paste from the field's menu, as the mouse gives it.
        QGuiApplication::clipboard()->setText(QStringLiteral("x,y"));
        w.field("Text4")->clear();
        // createStandardContextMenu() hands the menu to its caller, so the pointer has to delete
        // it.
        const std::unique_ptr<QMenu> menu(w.field("Text4")->createStandardContextMenu());
        for (QAction *command : menu->actions()) {
            // The shortcut may follow the command's name in the action's text, so only the start
            // is compared.
            if (command->text().startsWith(QStringLiteral("&Paste")))
                command->trigger();
        }
        QCOMPARE(w.field("Text4")->text(), QStringLiteral("x,y"));

        // The two-character limit cuts what the program puts in too.
        w.field("Text8")->setText(QStringLiteral("123"));
        QCOMPARE(w.field("Text8")->text(), QStringLiteral("12"));
        w.field("Text9")->setText(QStringLiteral("abc"));
        QCOMPARE(w.field("Text9")->text(), QStringLiteral("ab"));
    }

    // "first" is typed before the folder is listed and "rest" after it. "<here>" stands for the
    // temporary folder, whose path is known only while the test runs. The offered text must keep
    // the form the user typed: "../here/" stays in front although it leads back to the current
    // folder.
    void completionOffersPathsAsTyped_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("rest");
        QTest::addColumn<QString>("offered");
        const auto row = [](const char *name, const char *field, const char *first,
                            const char *rest, const char *offered) {
            QTest::newRow(name) << field << first << rest << offered;
        };
        row("./ in Text2", "Text2", "./", "so", "./source_pictures");
        row("plain relative in Text1", "Text1", "m", "a", "main.bmp");
        row("inside a relative folder", "Text1", "./source_pictures/", "re",
            "./source_pictures/red.bmp");
        row("up and down again", "Text7", "../here/", "so", "../here/source_pictures");
        row("absolute", "Text1", "<here>/", "ma", "<here>/main.bmp");
    }

    void completionOffersPathsAsTyped()
    {
        QFETCH(QString, field);
        QFETCH(QString, first);
        QFETCH(QString, rest);
        QFETCH(QString, offered);
        QTemporaryDir root;
        // A named folder below the temporary one gives the "../here/" row something to leave and
        // enter again.
        const QString here = root.filePath(QStringLiteral("here"));
        writeSolidPicture(here + QStringLiteral("/main.bmp"), 4, 4, Qt::red);
        writeSolidPicture(here + QStringLiteral("/source_pictures/red.bmp"), 4, 4, Qt::red);
        // The current directory is shared by the whole process. Declared after root, the guard
        // runs before the temporary folder is deleted, even when a check returns early.
        const auto goBack =
            qScopeGuard([before = QDir::currentPath()] { QDir::setCurrent(before); });
        QDir::setCurrent(here);
        WindowFixture w;
        Form1 &window = w.open();
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QLineEdit *edit = w.field(qPrintable(field));
        edit->clear();
        edit->setFocus(Qt::OtherFocusReason);
        first.replace(QStringLiteral("<here>"), here);

        // Keeps what precedes the name being typed: "./source_pictures/" stays whole, and "m"
        // gives an empty string because lastIndexOf() returns -1. The "." appended below turns the
        // empty folder into the current one, so that row waits for the listing of "here" itself.
        const QString folder = first.left(first.lastIndexOf(u'/') + 1);
        // Must exist before the first key, or a quick listing would go unnoticed. The signal is
        // given by name because model() returns the general item model type, which does not
        // declare directoryLoaded.
        QSignalSpy listed(edit->completer()->model(), SIGNAL(directoryLoaded(QString)));

        QTest::keyClicks(edit, first);
        // The folder is listed by the time a user types on.
        QTRY_VERIFY(listed.contains(
            {QDir::cleanPath(QDir(here).absoluteFilePath(folder + QStringLiteral(".")))}));
        QTest::keyClicks(edit, rest);

        // The macro may evaluate its arguments repeatedly. That does no harm to replace(): after
        // the first round no "<here>" is left to change.
        QTRY_COMPARE(edit->completer()->currentCompletion(),
                     offered.replace(QStringLiteral("<here>"), here));
    }

    /// A relative path typed or pasted before its folder is listed shows its completions once
    /// it is, as an absolute one does.
    void aRelativePathShowsItsCompletionsOnceListed()
    {
        QTemporaryDir here;
        writeSolidPicture(here.filePath(QStringLiteral("source_pictures/red.bmp")), 4, 4, Qt::red);
        const auto goBack =
            qScopeGuard([before = QDir::currentPath()] { QDir::setCurrent(before); });
        QDir::setCurrent(here.path());
        WindowFixture w;
        Form1 &window = w.open();
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QLineEdit *edit = w.field("Text2");
        edit->clear();
        edit->setFocus(Qt::OtherFocusReason);

        // Unlike completionOffersPathsAsTyped, nothing is typed after the listing arrives, so the
        // popup has to appear without a further key.
        QTest::keyClicks(edit, QStringLiteral("./so"));
        QTRY_VERIFY(edit->completer()->popup()->isVisible());
        QCOMPARE(edit->completer()->currentCompletion(), QStringLiteral("./source_pictures"));
    }

    // Where a drop is to be ignored, the expected text is what the field holds on opening: "./" in
    // Text7 and "./main.bmp" in Text1. The local paths are not created, and photo.jpg dropped onto
    // Text2 still gets a slash, so the rule depends on the field and not on what the path is.
    void dropTakesTheFirstFile_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("after");

        const QUrl one = QUrl::fromLocalFile(QStringLiteral("/pictures/one"));
        const QUrl two = QUrl::fromLocalFile(QStringLiteral("/pictures/two"));
        const QUrl photo = QUrl::fromLocalFile(QStringLiteral("/pictures/photo.jpg"));
        const QUrl web = QUrl(QStringLiteral("https://pictures.example/photo.jpg"));
        QTest::newRow("two folders onto Text7")
            << "Text7" << QList<QUrl>{one, two} << QString() << "/pictures/one/";
        QTest::newRow("a file onto Text1")
            << "Text1" << QList<QUrl>{photo} << QString() << "/pictures/photo.jpg";
        QTest::newRow("a file onto Text2 gets / too")
            << "Text2" << QList<QUrl>{photo} << QString() << "/pictures/photo.jpg/";
        QTest::newRow("a folder ending in / gets another")
            << "Text2" << QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/pictures/"))}
            << QString() << "/pictures//";
        QTest::newRow("text from another program") << "Text7" << QList<QUrl>{} << "/pictures/one"
                                                   << "./";
        QTest::newRow("a web address") << "Text1" << QList<QUrl>{web} << QString() << "./main.bmp";
    }

    void dropTakesTheFirstFile()
    {
        QFETCH(QString, field);
        QFETCH(QList<QUrl>, urls);
        QFETCH(QString, text);
        QFETCH(QString, after);
        WindowFixture w;
        w.open();
        QLineEdit *edit = w.field(qPrintable(field));
        QMimeData data;
        data.setUrls(urls);
        if (!text.isEmpty())
            data.setText(text);
        const QPoint middle = edit->rect().center();

        QDragEnterEvent enter(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(edit, &enter);
        // Sent even when the enter event was refused, so the ignored rows also show that the drop
        // itself changes nothing.
        QDropEvent drop(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(edit, &drop);

        // The test for an empty list comes first because front() needs an element.
        QCOMPARE(enter.isAccepted(), !urls.isEmpty() && urls.front().isLocalFile());
        QCOMPARE(edit->text(), after);
    }

    // One slash is added where it is missing, and an empty field becomes "/". A path that already
    // ends in one stays as it is, unlike in a drop, where "/pictures/" becomes "/pictures//".
    // Switching windows does not count as leaving, so "out" stays "out".
    void leavingAFolderFieldEndsItInASlash_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("before");
        QTest::addColumn<Qt::FocusReason>("reason");
        QTest::addColumn<QString>("after");
        QTest::newRow("Text2 without final /") << "Text2"
                                               << "/pictures" << Qt::TabFocusReason << "/pictures/";
        QTest::newRow("Text2 left again") << "Text2"
                                          << "/pictures/" << Qt::MouseFocusReason << "/pictures/";
        QTest::newRow("Text2 empty") << "Text2"
                                     << "" << Qt::TabFocusReason << "/";
        QTest::newRow("Text7 without final /") << "Text7"
                                               << "out" << Qt::BacktabFocusReason << "out/";
        QTest::newRow("Text7 while switching windows")
            << "Text7"
            << "out" << Qt::ActiveWindowFocusReason << "out";
        QTest::newRow("Text1 is no folder") << "Text1"
                                            << "main" << Qt::TabFocusReason << "main";
    }

    void leavingAFolderFieldEndsItInASlash()
    {
        QFETCH(QString, field);
        QFETCH(QString, before);
        QFETCH(Qt::FocusReason, reason);
        QFETCH(QString, after);
        WindowFixture w;
        w.open();
        QLineEdit *edit = w.field(qPrintable(field));
        edit->setText(before);

        // Building the event by hand lets the row choose the reason, without having to move the
        // focus in a way that produces it.
        QFocusEvent out(QEvent::FocusOut, reason);
        QCoreApplication::sendEvent(edit, &out);

        QCOMPARE(edit->text(), after);
    }
};

// Supplies main() with an application object and runs the slots. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TstFields)
#include "tst_fields.moc"
