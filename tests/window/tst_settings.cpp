#include "windowfixture.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

/// Run as its own process by closingDuringAJobAnsweredYesEndsTheProgram, because the Yes ends
/// the process.
const char *const CloseDuringJobArgument = "--close-during-job";

/// Starts a job on the pictures in jobFolder with the store in settingsFolder and asks to close
/// while the job examines the source pictures, answering every question Yes. Prints each box's
/// title; returns 2 if the job ran to its end.
int closeDuringJobAnsweringYes(const QString &jobFolder, const QString &settingsFolder)
{
    WindowFixture w;
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsFolder);
    w.open();
    fillInJob(w, jobFolder);
    w.boxes.whileShown = [&](const ShownMessage &box) {
        std::printf("%s\n", qPrintable(box.title));
        std::fflush(stdout);
        if (box.title == QLatin1String("Info"))
            QTimer::singleShot(0, w.window.get(), [&] { w.window->close(); });
    };
    QTest::mouseClick(w.control<QPushButton>("Command1"), Qt::LeftButton);
    return 2;
}

} // namespace

class TstSettings : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { setIdlePriority(false); }

    void everyInputComesBackAfterClosing()
    {
        WindowFixture w;
        w.open();
        changeEveryInput(w);

        QVERIFY2(w.window->close(), "no job runs: the window closes without a question");
        QVERIFY(w.boxes.shown.empty());
        setIdlePriority(false);
        w.open();

        QCOMPARE(inputsOf(*w.window), ChangedInputs);
        QVERIFY2(runsAtIdlePriority(), "the stored Check4 applies as the window opens");
        const auto store = w.store();
        QCOMPARE(store->value("Difference").toString(), QStringLiteral("1,5"));
        QCOMPARE(store->value("Factor").toString(), QStringLiteral("1,5"));
        QCOMPARE(store->value("Size").toString(), QStringLiteral("0.5"));
        QCOMPARE(store->value("Idle").toString(), QStringLiteral("1"));
        QCOMPARE(store->value("Hard").toString(), QStringLiteral("True"));
    }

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

        w.open();

        QCOMPARE(w.field("Text2")->text(), text);
    }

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
        QTest::newRow("slider half rounds to even") << "Random"
                                                    << "6.5"
                                                    << "HScroll1=6";
        QTest::newRow("slider below its range") << "Random"
                                                << "1"
                                                << "HScroll1=6";
        QTest::newRow("slider above its range") << "Random"
                                                << "61"
                                                << "HScroll1=6";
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
        QTest::newRow("check 3") << "Auto"
                                 << "3"
                                 << "Check1=1";
        QTest::newRow("check -1") << "Auto"
                                  << "-1"
                                  << "Check1=1";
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
            const auto store = w.store();
            store->setValue("Soft", stored[0]);
            store->setValue("Normal", stored[1]);
            store->setValue("Hard", stored[2]);
        }

        w.open();

        QCOMPARE(inputsOf(*w.window).mid(13, 3), options);
    }

    void unwritableStoreStillCloses()
    {
        WindowFixture w;
        w.open();
        // A file where the store's folder should be.
        const QString blocked = w.settingsDir.filePath(QStringLiteral("blocked"));
        QFile(blocked).open(QIODevice::WriteOnly);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, blocked);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("settings could not be written")));

        QVERIFY(w.window->close());
    }

    void closingDuringAJobAnsweredNoLetsItFinish()
    {
        WindowFixture w;
        JobPictures pictures;
        w.open();
        w.window->show();
        fillInJob(w, pictures.dir.path());
        w.boxes.answers[QStringLiteral("Exit")] = MessageAnswer::No;
        QString storedWhileAsked;
        w.boxes.whileShown = [&](const ShownMessage &box) {
            if (box.title == QLatin1String("Info"))
                QTimer::singleShot(0, w.window.get(), [&] { w.window->close(); });
            if (box.title == QLatin1String("Exit"))
                storedWhileAsked = w.store()->value("Main").toString();
        };

        QTest::mouseClick(w.control<QPushButton>("Command1"), Qt::LeftButton);

        QCOMPARE(w.boxes.titles(), QStringList({"Info", "Exit"}));
        const ShownMessage &exit = w.boxes.shown[1];
        QCOMPARE(exit.text, QStringLiteral("Mosark is working. Are you sure you want to exit?"));
        QCOMPARE(exit.buttons, MessageButtons::YesNo);
        QCOMPARE(exit.icon, MessageIcon::Question);
        QCOMPARE(storedWhileAsked, pictures.path(QStringLiteral("main.bmp")));
        QVERIFY(w.window->isVisible());
        QVERIFY(w.label("Label12")->text().startsWith(QStringLiteral("Done!")));
        QCOMPARE(pictures.outputFiles().size(), 1);
    }

    void closingDuringAJobAnsweredYesEndsTheProgram()
    {
        JobPictures pictures;
        QTemporaryDir settingsDir;
        QProcess child;
        child.start(
            QCoreApplication::applicationFilePath(),
            {QLatin1String(CloseDuringJobArgument), pictures.dir.path(), settingsDir.path()});
        QVERIFY(child.waitForFinished(30000));

        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(
            QString::fromLocal8Bit(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts),
            QStringList({"Info", "Exit"}));
        QVERIFY2(pictures.outputFiles().isEmpty(), "the abandoned job saves nothing");
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
        QSettings store(QSettings::IniFormat, QSettings::UserScope,
                        QStringLiteral("Mosark by Orvantel"));
        QCOMPARE(store.value("Settings/Main").toString(),
                 pictures.path(QStringLiteral("main.bmp")));
        QCOMPARE(store.value("Settings/Horizontal").toString(), QStringLiteral("10"));
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], CloseDuringJobArgument) == 0)
        return closeDuringJobAnsweringYes(QString::fromLocal8Bit(argv[2]),
                                          QString::fromLocal8Bit(argv[3]));
    TstSettings test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings.moc"
