#pragma once

#include "form1.h"
#include "support/fakehost.h"
#include "support/fixtures.h"
#include "support/threadschedules.h"

#include <QCheckBox>
#include <QDir>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

/// Message boxes for window tests: records every box, answers questions by title (Yes unless
/// told otherwise) and lets a test act while a box is up, that is, in the middle of a job.
class ScriptedMessageBoxes : public MessageBoxes
{
public:
    MessageAnswer show(const QString &text, const QString &title, MessageButtons buttons,
                       MessageIcon icon) override
    {
        shown.push_back({text, title, buttons, icon});
        if (whileShown)
            whileShown(shown.back());
        switch (buttons) {
        case MessageButtons::Ok:
            return MessageAnswer::Ok;
        case MessageButtons::AbortRetryIgnore:
            return MessageAnswer::Ignore;
        case MessageButtons::YesNo:
            break;
        }
        return answers.value(title, MessageAnswer::Yes);
    }

    QStringList titles() const
    {
        QStringList list;
        for (const ShownMessage &message : shown)
            list << message.title;
        return list;
    }

    std::vector<ShownMessage> shown;
    QHash<QString, MessageAnswer> answers;
    std::function<void(const ShownMessage &)> whileShown;
};

/// Every input of the window as "name=value", in keyboard order, Check4 last.
inline QStringList inputsOf(const Form1 &window)
{
    QStringList inputs;
    for (const char *name :
         {"Text1", "Text2", "Text7", "Text3", "Text4", "Text9", "Text6", "Text8", "Text5"})
        inputs << QStringLiteral("%1=%2").arg(QLatin1String(name),
                                              window.findChild<QLineEdit *>(name)->text());
    for (const char *name : {"Check1", "Check2", "Check3", "Check4"})
        inputs << QStringLiteral("%1=%2")
                      .arg(QLatin1String(name))
                      .arg(checkValue(window.findChild<QCheckBox *>(name)));
    for (const char *name : {"Option1", "Option2", "Option3"})
        inputs << QStringLiteral("%1=%2")
                      .arg(QLatin1String(name))
                      .arg(window.findChild<QRadioButton *>(name)->isChecked() ? 1 : 0);
    inputs << QStringLiteral("HScroll1=%1").arg(window.findChild<QScrollBar *>()->value());
    return inputs;
}

/// The inputs of a window that opens on an empty store.
inline const QStringList InitialInputs = {
    "Text1=./main.bmp", "Text2=./source_pictures/",
    "Text7=./",         "Text3=50",
    "Text4=50",         "Text9=5",
    "Text6=0",          "Text8=15",
    "Text5=2",          "Check1=1",
    "Check2=0",         "Check3=1",
    "Check4=0",         "Option1=0",
    "Option2=1",        "Option3=0",
    "HScroll1=6",
};

/// Label14 with the initial inputs.
inline const QString DefaultMethodLine = QStringLiteral(
    "Method:  46.4% of the times a picture with differences less than 1.5% will be selected. "
    "And no pictures with more than 15% differences will be selected. (except if there are no "
    "others)");

/// A window over a settings store of its own in a temporary folder.
struct WindowFixture
{
    WindowFixture()
    {
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    }

    /// Opens the window, or a test's own kind of it, which takes the arguments after the boxes
    /// and the clock.
    template<typename Window = Form1, typename... Arguments> Window &open(Arguments &&...arguments)
    {
        auto opened = std::make_unique<Window>(boxes, clock, std::forward<Arguments>(arguments)...);
        Window &created = *opened;
        window = std::move(opened);
        return created;
    }

    template<typename Widget> Widget *control(const char *name) const
    {
        auto *found = window->findChild<Widget *>(QString::fromLatin1(name));
        if (!found)
            qFatal("no control %s", name);
        return found;
    }
    QLineEdit *field(const char *name) const { return control<QLineEdit>(name); }
    QCheckBox *box(const char *name) const { return control<QCheckBox>(name); }
    QRadioButton *option(const char *name) const { return control<QRadioButton>(name); }
    QScrollBar *slider() const { return control<QScrollBar>("HScroll1"); }
    QLabel *label(const char *name) const { return control<QLabel>(name); }
    QAction *action(const char *name) const { return control<QAction>(name); }

    /// The store as the window writes it.
    std::unique_ptr<QSettings> store() const
    {
        auto settings = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                    QStringLiteral("Mosark by Orvantel"));
        settings->beginGroup(QStringLiteral("Settings"));
        return settings;
    }

    /// The file that holds the store.
    QString storeFile() const { return store()->fileName(); }

    QTemporaryDir settingsDir;
    ScriptedMessageBoxes boxes;
    FakeClock clock;
    std::unique_ptr<Form1> window;
};

/// Gives every input a value other than its initial one, as a program's assignment does.
inline void changeEveryInput(const WindowFixture &window)
{
    window.field("Text1")->setText(QStringLiteral("/pictures/me.jpg"));
    window.field("Text2")->setText(QStringLiteral("/pictures/all/"));
    window.field("Text7")->setText(QStringLiteral("/pictures/out/"));
    window.field("Text3")->setText(QStringLiteral("40"));
    window.field("Text4")->setText(QStringLiteral("30"));
    window.field("Text9")->setText(QStringLiteral("10"));
    window.field("Text6")->setText(QStringLiteral("0.5"));
    window.field("Text8")->setText(QStringLiteral("20"));
    window.field("Text5")->setText(QStringLiteral("1,5"));
    setCheckValue(window.box("Check1"), 0);
    setCheckValue(window.box("Check2"), 1);
    setCheckValue(window.box("Check3"), 0);
    setCheckValue(window.box("Check4"), 1);
    setOptionValue(window.option("Option3"), true);
    window.slider()->setValue(31);
}

inline const QStringList ChangedInputs = {
    "Text1=/pictures/me.jpg",
    "Text2=/pictures/all/",
    "Text7=/pictures/out/",
    "Text3=40",
    "Text4=30",
    "Text9=10",
    "Text6=0.5",
    "Text8=20",
    "Text5=1,5",
    "Check1=0",
    "Check2=1",
    "Check3=0",
    "Check4=1",
    "Option1=0",
    "Option2=0",
    "Option3=1",
    "HScroll1=31",
};

/// Points the window's fields at the pictures of a JobPictures folder, with numbers that fit
/// them.
inline void fillInJob(const WindowFixture &window, const QString &folder)
{
    const QDir dir(folder);
    window.field("Text1")->setText(dir.filePath(QStringLiteral("main.bmp")));
    window.field("Text2")->setText(dir.filePath(QStringLiteral("sources/")));
    window.field("Text7")->setText(dir.filePath(QStringLiteral("out/")));
    window.field("Text3")->setText(QStringLiteral("10"));
    window.field("Text4")->setText(QStringLiteral("10"));
    window.field("Text5")->setText(QStringLiteral("1"));
}

/// Pictures for a whole job in a temporary folder, a tiny one: a 20 × 10 main picture, red on
/// the left and blue on the right, and red and blue 10 × 10 source pictures, so the mosaic is
/// two tiles.
struct JobPictures
{
    JobPictures()
    {
        QImage main = solidImage(20, 10, QColor(255, 0, 0));
        for (int y = 0; y < 10; ++y)
            for (int x = 10; x < 20; ++x)
                main.setPixel(x, y, qRgb(0, 0, 255));
        writeImage(main, path(QStringLiteral("main.bmp")));
        writeSolidPicture(path(QStringLiteral("sources/blue.bmp")), 10, 10, QColor(0, 0, 255));
        writeSolidPicture(path(QStringLiteral("sources/red.bmp")), 10, 10, QColor(255, 0, 0));
        QDir(dir.path()).mkdir(QStringLiteral("out"));
    }

    QString path(const QString &relative) const { return dir.filePath(relative); }

    /// Everything in the output folder, hidden entries and the leftovers of a save that never
    /// finished included.
    QStringList outputFiles() const
    {
        return QDir(path(QStringLiteral("out")))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir;
};
