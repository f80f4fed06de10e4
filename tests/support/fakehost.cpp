/*
 * Records what a job tells its host and answers its questions from a queue the test fills
 * beforehand.
 */
#include "fakehost.h"

QString fieldName(JobField field)
{
    // Indexed by the field's number, so the order must follow JobField's.
    static const char *const Names[JobFieldCount] = {
        "MainPicture",   "SourceFolder", "OutputFolder",    "TileWidth",        "TileHeight",
        "SubgridFactor", "CheatFactor",  "DifferenceLimit", "OutputSizeFactor",
    };
    return QString::fromLatin1(Names[int(field)]);
}

void FakeHost::fieldRewritten(JobField field, const QString &text)
{
    events << QStringLiteral("text %1=%2").arg(fieldName(field), text);
}

void FakeHost::showReport(const QStringList &lines)
{
    ++reports;
    JobHost::showReport(lines);
}

MessageAnswer FakeHost::showMessage(const QString &text, const QString &title,
                                    MessageButtons buttons, MessageIcon icon)
{
    messages.push_back({text, title, buttons, icon});
    // A box with only an Ok button uses up no scripted answer; the queue holds replies to real
    // questions only.
    if (buttons == MessageButtons::Ok)
        return MessageAnswer::Ok;
    if (answers.empty())
        return MessageAnswer::Yes;
    const MessageAnswer answer = answers.front();
    answers.pop_front();
    return answer;
}
