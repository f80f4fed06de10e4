/*
 * Translates the program's own message-box terms into QMessageBox's and the pressed button back
 * again, so that callers of show see no Qt button or icon type.
 */
#include "messageboxes.h"

#include <QApplication>
#include <QMessageBox>

namespace {

// Critical leaves the switch for the last return, so the function has a result on each path while
// the switch, without a default, lets the compiler warn of an enumerator not handled.
QMessageBox::Icon boxIcon(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::Question:
        return QMessageBox::Question;
    case MessageIcon::Exclamation:
        return QMessageBox::Warning;
    case MessageIcon::Critical:
        break;
    }
    return QMessageBox::Critical;
}

QMessageBox::StandardButtons boxButtons(MessageButtons buttons)
{
    switch (buttons) {
    case MessageButtons::YesNo:
        return QMessageBox::Yes | QMessageBox::No;
    case MessageButtons::AbortRetryIgnore:
        return QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
    case MessageButtons::Ok:
        break;
    }
    return QMessageBox::Ok;
}

// Takes the int that exec returns. Ok shares the default, which also gives a defined answer for a
// value that none of the cases names.
MessageAnswer answerFor(int button)
{
    switch (button) {
    case QMessageBox::Yes:
        return MessageAnswer::Yes;
    case QMessageBox::No:
        return MessageAnswer::No;
    case QMessageBox::Abort:
        return MessageAnswer::Abort;
    case QMessageBox::Retry:
        return MessageAnswer::Retry;
    case QMessageBox::Ignore:
        return MessageAnswer::Ignore;
    default:
        return MessageAnswer::Ok;
    }
}

} // namespace

MessageAnswer QtMessageBoxes::show(const QString &text, const QString &title,
                                   MessageButtons buttons, MessageIcon icon)
{
    QMessageBox box(boxIcon(icon), title, text, boxButtons(buttons), QApplication::activeWindow());
    // Failures name files, and a file name is never markup.
    box.setTextFormat(Qt::PlainText);
    return answerFor(box.exec());
}
