/*
 * Makes a name fit for one line of text: a name without breaking characters comes back as it is,
 * any other is rebuilt character by character with those escaped.
 */
#include "printablename.h"

#include <algorithm>

namespace {

bool breaksText(QChar c)
{
    const QChar::Category category = c.category();
    return category == QChar::Other_Control || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

QString escaped(QChar c)
{
    switch (c.unicode()) {
    case '\n':
        return QStringLiteral("\\n");
    case '\r':
        return QStringLiteral("\\r");
    case '\t':
        return QStringLiteral("\\t");
    default:
        // Padded to a fixed width, so that the escape's end is clear: 0x07 becomes \x07, and
        // U+2028 takes the four-digit form.
        return c.unicode() <= 0xff
                   ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'))
                   : QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
}

} // namespace

QString printableName(const QString &name)
{
    if (std::none_of(name.begin(), name.end(), breaksText))
        return name;
    QString shown;
    shown.reserve(name.size() + 8);
    for (const QChar c : name)
        shown += breaksText(c) ? escaped(c) : QString(c);
    return shown;
}
