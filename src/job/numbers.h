#pragma once

#include <QString>

/// The number of a field's text as far as it reads as one: blanks, tabs and line feeds are
/// skipped anywhere, reading stops at the first character that cannot continue the number,
/// and a text without digits gives 0. Never fails; a number beyond the double range gives an
/// infinity, which no field accepts.
double LeadingNumber(const QString &text);

/// The number of a whole text, blanks allowed around it; "." or "," separates the decimals.
/// A text that is not a number, the empty text included, is TypeMismatch; one beyond the double
/// range is Overflow.
double StrictNumber(const QString &text);

/// Plain decimal with up to 15 significant digits and "." as separator, no trailing zeros:
/// 50, 0.5, 0.0001. Both conversions above read it back in any locale.
QString NumberText(double value);

/// Round half to even into the type's range; outside it is Overflow.
qint32 toInt32(double value);
qint16 toInt16(double value);

/// For texts shown to the user only: the shortest decimal form in the user's locale, without
/// grouping ("46.4", "-27.5", "10").
QString localeNumberText(double value);

/// Rounds to the given number of decimals, halves to even.
double roundedToDecimals(double value, int decimals);
