/*
 * Turns texts into numbers and numbers into texts. Both readers share one path: readNumber takes
 * the number at the start of the text and respells it for the C locale, then valueOf converts that
 * spelling, so neither depends on the user's locale. They differ over what follows the number:
 * LeadingNumber ignores it, StrictNumber refuses it. NumberText writes finite values in a form
 * both can read, while localeNumberText may write a decimal comma, at which LeadingNumber would
 * stop.
 */
#include "numbers.h"

#include "platform/joberror.h"

#include <QLocale>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace {

// ASCII digits only, as readNumber narrows each accepted character to a char; QChar::isDigit would
// let other scripts' digits in.
bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

/// Reads "[sign] digits [sep digits] [E [sign] digits]" from text at position; returns the
/// C-locale spelling of what was read and advances position. `separators` are the characters
/// that may separate the decimals. Empty when no digit was read.
std::string readNumber(const QString &text, qsizetype &position, QStringView separators)
{
    std::string number;
    qsizetype i = position;
    const qsizetype n = text.size();
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        if (text[i] == u'-')
            number += '-';
        ++i;
    }
    bool digits = false;
    for (; i < n && isDigit(text[i]); ++i) {
        number += char(text[i].unicode());
        digits = true;
    }
    if (i < n && separators.contains(text[i])) {
        number += '.';
        ++i;
        for (; i < n && isDigit(text[i]); ++i) {
            number += char(text[i].unicode());
            digits = true;
        }
    }
    if (!digits)
        return {};
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        // The exponent is read with an index of its own and joins the number only if a digit
        // follows: in "5e+" position stops at the "e", so LeadingNumber gives 5 and StrictNumber
        // refuses the text.
        qsizetype j = i + 1;
        std::string exponent = "e";
        if (j < n && (text[j] == u'+' || text[j] == u'-'))
            exponent += char(text[j++].unicode());
        if (j < n && isDigit(text[j])) {
            for (; j < n && isDigit(text[j]); ++j)
                exponent += char(text[j].unicode());
            number += exponent;
            i = j;
        }
    }
    position = i;
    return number;
}

/// The value of a spelling readNumber made; out of range is an infinity (or 0 below the range).
double valueOf(const std::string &number, bool &outOfRange)
{
    double value = 0;
    const char *begin = number.data();
    const char *end = begin + number.size();
    // from_chars takes no "+" and reads the sign itself.
    const auto [last, error] = std::from_chars(begin, end, value);
    outOfRange = error == std::errc::result_out_of_range;
    if (outOfRange) {
        // On a range error from_chars leaves value untouched, so the exponent's sign decides:
        // "1e-400" becomes 0 and "-1e400" minus infinity. The search for a lower-case "e" relies
        // on readNumber's spelling.
        const bool negative = number.front() == '-';
        const auto e = number.find('e');
        const bool tiny = e != std::string::npos && number[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        if (negative)
            value = -value;
    }
    (void)last;
    return value;
}

template<typename Int> Int toInteger(double value)
{
    const double rounded = std::nearbyint(value);
    // Negated so that NaN, which fails both comparisons, is refused too. The rounding comes first:
    // for 16 bits, 32767.4 becomes 32767 and passes, while 32767.5 becomes 32768 and throws.
    // Without the check the cast below would be undefined for such values.
    if (!(rounded >= double(std::numeric_limits<Int>::min()) &&
          rounded <= double(std::numeric_limits<Int>::max())))
        throw JobError(ErrorCode::Overflow,
                       QStringLiteral("Overflow: %1 does not fit a %2-bit whole number.")
                           .arg(NumberText(value))
                           .arg(sizeof(Int) * 8));
    return Int(rounded);
}

} // namespace

double LeadingNumber(const QString &text)
{
    QString compact = text;
    compact.remove(u' ').remove(u'\t').remove(u'\n');
    qsizetype position = 0;
    const std::string number = readNumber(compact, position, u".");
    if (number.empty())
        return 0;
    bool outOfRange = false;
    return valueOf(number, outOfRange);
}

double StrictNumber(const QString &text)
{
    const QString trimmed = text.trimmed();
    qsizetype position = 0;
    const std::string number = readNumber(trimmed, position, u".,");
    // Anything left after the number refuses the whole text, so "1 000" fails here although
    // LeadingNumber reads it as 1000.
    if (number.empty() || position != trimmed.size())
        throw JobError(ErrorCode::TypeMismatch,
                       QStringLiteral("Type mismatch: \"%1\" is not a number.").arg(text));
    bool outOfRange = false;
    const double value = valueOf(number, outOfRange);
    // A number too small for a double also sets outOfRange, but it passes as 0.
    if (outOfRange && std::isinf(value))
        throw JobError(ErrorCode::Overflow,
                       QStringLiteral("Overflow: \"%1\" is too large a number.").arg(text));
    return value;
}

QString NumberText(double value)
{
    if (!std::isfinite(value))
        return value > 0   ? QStringLiteral("inf")
               : value < 0 ? QStringLiteral("-inf")
                           : QStringLiteral("nan");
    if (value == 0)
        return QStringLiteral("0");
    // 15 significant digits as d.dddddddddddddde±x, then written out without the exponent.
    char buffer[64];
    // One digit and 14 decimals. 0.0125 gives 1.25000000000000e-02: digits become 125 and
    // pointAfter -1, so one zero goes between "0." and the digits. 1500 gives 15 and 4, so two
    // zeros follow; 46.4 gives 464 and 2, so the point falls inside.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
    const std::string scientific(buffer, result.ptr);
    const bool negative = scientific.front() == '-';
    const std::size_t mantissaStart = negative ? 1 : 0;
    const std::size_t e = scientific.find('e');
    std::string digits = scientific.substr(mantissaStart, 1) +
                         scientific.substr(mantissaStart + 2, e - mantissaStart - 2);
    const int exponent = std::stoi(scientific.substr(e + 1));
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    std::string plain;
    const int pointAfter = exponent + 1; // digits before the decimal point
    if (pointAfter <= 0) {
        plain = "0." + std::string(std::size_t(-pointAfter), '0') + digits;
    } else if (std::size_t(pointAfter) >= digits.size()) {
        plain = digits + std::string(std::size_t(pointAfter) - digits.size(), '0');
    } else {
        plain = digits.substr(0, std::size_t(pointAfter)) + "." +
                digits.substr(std::size_t(pointAfter));
    }
    return QString::fromLatin1((negative ? "-" : "") + plain);
}

qint32 toInt32(double value)
{
    return toInteger<qint32>(value);
}

qint16 toInt16(double value)
{
    return toInteger<qint16>(value);
}

QString localeNumberText(double value)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    if (value == 0)
        value = 0; // no "-0"
    return locale.toString(value, 'f', QLocale::FloatingPointShortest);
}

double roundedToDecimals(double value, int decimals)
{
    // 46.25 to one decimal: 462.5 goes to the even 462, which gives 46.2.
    const double scale = std::pow(10.0, decimals);
    return std::nearbyint(value * scale) / scale;
}
