#include "fakehost.h"


namespace {

const char *const ControlNames[] = {
    "Text1",   "Text2",   "Text3",   "Text4",    "Text5",    "Text6",       "Text7",
    "Text8",   "Text9",   "Check1",  "Check2",   "Check3",   "Option1",     "Option2",
    "Option3", "HScroll1", "Command1", "DefaultMenu",
};

} // namespace

QString controlName(Control control)
{
    return QString::fromLatin1(ControlNames[int(control)]);
}

FakeHost::FakeHost()
{
    // The window's initial values.
    texts[int(Control::Text1)] = QStringLiteral("./main.bmp");
    texts[int(Control::Text2)] = QStringLiteral("./source_pictures/");
    texts[int(Control::Text7)] = QStringLiteral("./");
    texts[int(Control::Text3)] = QStringLiteral("50");
    texts[int(Control::Text4)] = QStringLiteral("50");
    texts[int(Control::Text9)] = QStringLiteral("5");
    texts[int(Control::Text6)] = QStringLiteral("0");
    texts[int(Control::Text8)] = QStringLiteral("15");
    texts[int(Control::Text5)] = QStringLiteral("2");
    values[int(Control::Check1)] = 1;
    values[int(Control::Check2)] = 0;
    values[int(Control::Check3)] = 1;
    values[int(Control::Option1)] = 0;
    values[int(Control::Option2)] = 1;
    values[int(Control::Option3)] = 0;
    values[int(Control::HScroll1)] = 6;
}

QString FakeHost::text(Control field) const
{
    return texts.value(int(field));
}

void FakeHost::setText(Control field, const QString &text)
{
    texts[int(field)] = text;
    events << QStringLiteral("text %1=%2").arg(controlName(field), text);
}

int FakeHost::value(Control control) const
{
    return values.value(int(control));
}

void FakeHost::setValue(Control control, int value)
{
    values[int(control)] = value;
    events << QStringLiteral("value %1=%2").arg(controlName(control)).arg(value);
}

void FakeHost::setEnabled(Control control, bool enabled)
{
    if (enabled)
        disabled.remove(int(control));
    else
        disabled.insert(int(control));
    events << QStringLiteral("%1 %2").arg(enabled ? "enable" : "disable", controlName(control));
}

void FakeHost::runReaction(Control control)
{
    events << QStringLiteral("reaction %1").arg(controlName(control));
}

void FakeHost::setStatus(const QString &text)
{
    statuses << text;
}

void FakeHost::pumpEvents()
{
    ++pumps;
}

MessageAnswer FakeHost::showMessage(const QString &text, const QString &title,
                                    MessageButtons buttons, MessageIcon icon)
{
    messages.push_back({text, title, buttons, icon});
    if (buttons == MessageButtons::Ok)
        return MessageAnswer::Ok;
    if (answers.empty())
        return MessageAnswer::Yes;
    const MessageAnswer answer = answers.front();
    answers.pop_front();
    return answer;
}
