#pragma once

#include <QObject>
#include <QString>

class QLineEdit;

/// Lets a number field take only digits and backspace, plus the given separators, from the
/// keyboard. It looks at each typed character alone, never at the field's text, so a second
/// separator passes too; pasted and program-set text is not filtered.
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

    bool passes(QChar character) const;

    QString m_separators;
};
