#include "windowfixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

Q_DECLARE_METATYPE(Qt::FocusReason)

class TstFields : public QObject
{
    Q_OBJECT

private slots:
    void keysPassTheFieldsFilter_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QTestEventList>("keys");
        QTest::addColumn<QString>("after");

        const auto typed = [](const QString &text) {
            QTestEventList keys;
            keys.addKeyClicks(text);
            return keys;
        };
        const auto key = [](Qt::Key pressed, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTestEventList keys;
            keys.addKeyClick(pressed, modifiers);
            return keys;
        };
        QTest::newRow("Text3 refuses a letter") << "Text3"
                                                << "50" << typed("a") << "50";
        QTest::newRow("Text3 refuses a sign") << "Text3"
                                              << "50" << typed("-") << "50";
        QTest::newRow("Text3 refuses a blank") << "Text3"
                                               << "50" << typed(" ") << "50";
        QTest::newRow("Text3 refuses Enter") << "Text3"
                                             << "50" << key(Qt::Key_Return) << "50";
        QTest::newRow("Text3 refuses separators") << "Text3"
                                                  << "50" << typed(".,") << "50";
        QTest::newRow("Text3 takes a digit") << "Text3"
                                             << "50" << typed("7") << "507";
        QTest::newRow("Text3 backspace deletes") << "Text3"
                                                 << "50" << key(Qt::Key_Backspace) << "5";
        QTestEventList leftThenOne = key(Qt::Key_Left);
        leftThenOne.addKeyClicks(QStringLiteral("1"));
        QTest::newRow("Text4 arrows still move") << "Text4"
                                                 << "50" << leftThenOne << "510";
        QTest::newRow("Text5 takes a point") << "Text5"
                                             << "2" << typed(".5") << "2.5";
        QTest::newRow("Text5 takes a comma") << "Text5"
                                             << "2" << typed(",5") << "2,5";
        QTest::newRow("Text6 takes separators in a row") << "Text6"
                                                         << "0" << typed(".,.5") << "0.,.5";
        QTest::newRow("Text6 refuses an exponent") << "Text6"
                                                   << "1" << typed("e5") << "15";
        QTest::newRow("Text8 stops at two characters") << "Text8"
                                                       << "15" << typed("3") << "15";
        QTest::newRow("Text9 stops at two characters") << "Text9"
                                                       << "" << typed("123") << "12";
        QTest::newRow("Text1 takes anything") << "Text1"
                                              << "a" << typed("-b c") << "a-b c";
    }

    void keysPassTheFieldsFilter()
    {
        QFETCH(QString, field);
        QFETCH(QString, before);
        QFETCH(QTestEventList, keys);
        QFETCH(QString, after);
        WindowFixture w;
        w.open();
        setCheckValue(w.box("Check1"), 0); // Text6 takes keys only while it is enabled
        QLineEdit *edit = w.field(qPrintable(field));
        edit->setText(before);

        keys.simulate(edit);

        QCOMPARE(edit->text(), after);
    }

    void programAndPastedTextIsNotFiltered()
    {
        WindowFixture w;
        w.open();
        w.field("Text3")->setText(QStringLiteral("a-b"));
        QCOMPARE(w.field("Text3")->text(), QStringLiteral("a-b"));

        QGuiApplication::clipboard()->setText(QStringLiteral("x,y"));
        w.field("Text4")->clear();
        w.field("Text4")->paste();
        QCOMPARE(w.field("Text4")->text(), QStringLiteral("x,y"));

        // The two-character limit cuts what the program puts in too.
        w.field("Text8")->setText(QStringLiteral("123"));
        QCOMPARE(w.field("Text8")->text(), QStringLiteral("12"));
        w.field("Text9")->setText(QStringLiteral("abc"));
        QCOMPARE(w.field("Text9")->text(), QStringLiteral("ab"));
    }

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
        QDropEvent drop(middle, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(edit, &drop);

        QCOMPARE(enter.isAccepted(), !urls.isEmpty() && urls.front().isLocalFile());
        QCOMPARE(edit->text(), after);
    }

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

        QFocusEvent out(QEvent::FocusOut, reason);
        QCoreApplication::sendEvent(edit, &out);

        QCOMPARE(edit->text(), after);
    }
};

QTEST_MAIN(TstFields)
#include "tst_fields.moc"
