#include "characterfilter.h"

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
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    // Tab moves the focus. Keys that deliver no character (arrows, Delete, Home) edit as
    // usual; every character a key delivers must pass, control characters included.
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)
        return false;
    const QString typed = key->text();
    return !std::all_of(typed.begin(), typed.end(), [this](QChar c) { return passes(c); });
}

bool CharacterFilter::passes(QChar character) const
{
    return (character >= u'0' && character <= u'9') || character == u'\b' ||
           m_separators.contains(character);
}
