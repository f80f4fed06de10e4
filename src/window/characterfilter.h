#pragma once

#include <QObject>
#include <QString>

class QKeyEvent;
class QLineEdit;

/// Lets a number field take only digits and backspace, plus the given separators, from the
/// keyboard, whether a key press or an input method delivers them. It looks at each typed
/// character alone, never at the field's text, so a second separator passes too. Keys that
/// edit without typing (Delete, arrows, Home, End, select all, copy) work; pasted with the
/// mouse and program-set text is not filtered.
class CharacterFilter : public QObject
{
    Q_OBJECT

public:
    /// Installs a filter on field; the field owns it.
    static void install(QLineEdit *field, const QString &separators = {});

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    CharacterFilter(const QString &separators, QObject *parent);

    bool keyPasses(const QKeyEvent &key) const;
    /// Every character of text would pass on its own.
    bool textPasses(const QString &text) const;

    QString m_separators;
};
