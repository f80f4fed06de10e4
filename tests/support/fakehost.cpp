#include "fakehost.h"

#include "job/initialinputs.h"

FakeHost::FakeHost()
{
    for (const InitialText &initial : InitialTexts)
        texts[int(initial.field)] = initial.text.toString();
    for (const InitialValue &initial : InitialValues)
        values[int(initial.control)] = initial.value;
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
