#include "characterfilter.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>

CharacterFilter::CharacterFilter(const QString &separators, QObject *parent)
    : QObject(parent), m_separators(separators)
{
}

void CharacterFilter::install(QLineEdit *field, const QString &separators)
{
    field->installEventFilter(new CharacterFilter(separators, field));
}

bool CharacterFilter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        return !keyPasses(*static_cast<QKeyEvent *>(event));
    case QEvent::InputMethod: {
        // Composed and dead-key characters arrive here, not as key presses. What is being
        // composed stays on show; a commit that holds a refused character is dropped whole.
        auto *input = static_cast<QInputMethodEvent *>(event);
        if (!textPasses(input->commitString()))
            input->setCommitString(QString());
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

bool CharacterFilter::keyPasses(const QKeyEvent &key) const
{
    // Tab moves the focus.
    if (key.key() == Qt::Key_Tab || key.key() == Qt::Key_Backtab)
        return true;
    // Shortcuts that would put text in or take it out by keyboard stay as refused as the
    // characters they deliver; those that leave the text as it is work as in any field.
    for (QKeySequence::StandardKey edit :
         {QKeySequence::Paste, QKeySequence::Cut, QKeySequence::Undo, QKeySequence::Redo})
        if (key.matches(edit))
            return false;
    if (key.matches(QKeySequence::SelectAll) || key.matches(QKeySequence::Copy))
        return true;
    // X11 gives Delete the character 0x7F; like the arrows, Home and End it edits the field
    // without typing anything.
    if (key.key() == Qt::Key_Delete)
        return true;
    return textPasses(key.text());
}

bool CharacterFilter::textPasses(const QString &text) const
{
    return std::all_of(text.begin(), text.end(), [this](QChar character) {
        return (character >= u'0' && character <= u'9') || character == u'\b' ||
               m_separators.contains(character);
    });
}
