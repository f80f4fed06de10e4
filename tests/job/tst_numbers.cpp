/*
 * Pins down how text becomes numbers and numbers become text. LeadingNumber reads as much of a
 * text as it can and gives 0 for none, while StrictNumber takes the whole text or throws a
 * JobError. NumberText writes a form that both read back, and localeNumberText follows the default
 * locale. The integer conversions round and then refuse what does not fit. Two tests change the
 * process-wide default locale and set it back at their end.
 */
#include "job/numbers.h"
#include "platform/joberror.h"

#include <QLocale>
#include <QTest>

#include <cmath>
#include <limits>

class TstNumbers : public QObject
{
    Q_OBJECT

private slots:
    // Blanks are skipped even between digits, so " 1 2\t3\n" gives 123, and the first character
    // that cannot continue the number ends it. A comma is such a character here, whereas
    // StrictNumber reads it as a decimal separator.
    void leadingNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("expected");
        QTest::newRow("leading zero") << "050" << 50.0;
        QTest::newRow("empty") << "" << 0.0;
        QTest::newRow("comma ends the number") << "0,5" << 0.0;
        QTest::newRow("point first") << ".5" << 0.5;
        QTest::newRow("blanks anywhere") << " 1 2\t3\n" << 123.0;
        QTest::newRow("sign and exponent") << "-1.5e2x" << -150.0;
        QTest::newRow("plus sign") << "+7" << 7.0;
        // An exponent counts only with digits after it; otherwise the number ends before the "e".
        QTest::newRow("exponent without digits") << "3e" << 3.0;
        QTest::newRow("second point ends it") << "1.2.3" << 1.2;
        QTest::newRow("letters only") << "abc" << 0.0;
        QTest::newRow("digits after letters") << "a5" << 0.0;
        QTest::newRow("fraction") << "15.5" << 15.5;
    }

    void leadingNumber()
    {
        QFETCH(QString, text);
        QFETCH(double, expected);
        QCOMPARE(LeadingNumber(text), expected);
    }

    // The largest double is about 1.8e308. LeadingNumber gives infinity beyond it, where
    // StrictNumber throws an overflow error.
    void leadingNumberBeyondTheRangeIsInfinite()
    {
        QVERIFY(std::isinf(LeadingNumber(QStringLiteral("1e999"))));
    }

    void strictNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("expected");
        QTest::addColumn<qint32>("code"); // 0: accepted
        QTest::newRow("whole") << "2" << 2.0 << 0;
        QTest::newRow("blanks around") << "  1.5 " << 1.5 << 0;
        QTest::newRow("point first") << ".5" << 0.5 << 0;
        QTest::newRow("comma separates decimals") << "0,25" << 0.25 << 0;
        QTest::newRow("exponent") << "2E-3" << 0.002 << 0;
        QTest::newRow("empty") << "" << 0.0 << ErrorCode::TypeMismatch;
        QTest::newRow("letters") << "abc" << 0.0 << ErrorCode::TypeMismatch;
        QTest::newRow("trailing letters") << "2x" << 0.0 << ErrorCode::TypeMismatch;
        QTest::newRow("two separators") << "1.2.3" << 0.0 << ErrorCode::TypeMismatch;
        QTest::newRow("blank inside") << "1 2" << 0.0 << ErrorCode::TypeMismatch;
        QTest::newRow("too large") << "1e400" << 0.0 << ErrorCode::Overflow;
    }

    void strictNumber()
    {
        QFETCH(QString, text);
        QFETCH(double, expected);
        QFETCH(qint32, code);
        try {
            QCOMPARE(StrictNumber(text), expected);
            // Needed for texts that should be refused: their expected value is 0.0, so a
            // StrictNumber that returned 0 for "abc" would pass the comparison above and is caught
            // only here.
            QCOMPARE(code, 0);
        } catch (const JobError &error) {
            // An accepted text that throws ends up here too and fails, as its code is compared
            // with 0.
            QCOMPARE(error.code(), code);
            QVERIFY(!error.description().isEmpty());
        }
    }

    void numberText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("whole") << 50.0 << "50";
        QTest::newRow("half") << 0.5 << "0.5";
        QTest::newRow("zero") << 0.0 << "0";
        QTest::newRow("negative zero") << -0.0 << "0";
        QTest::newRow("small") << 0.0001 << "0.0001";
        QTest::newRow("large") << 1e16 << "10000000000000000";
        // The sum is 0.30000000000000004 as a double; fifteen significant digits round that to
        // 0.3.
        QTest::newRow("fifteen digits") << 0.1 + 0.2 << "0.3";
        QTest::newRow("negative") << -2.25 << "-2.25";
        QTest::newRow("beyond 32 bits") << 99999999999.0 << "99999999999";
    }

    void numberText()
    {
        QFETCH(double, value);
        QFETCH(QString, expected);
        QCOMPARE(NumberText(value), expected);
    }

    // German writes a decimal comma. Were NumberText to follow the locale, 0.5 would become "0,5",
    // which LeadingNumber reads as 0.
    void numberTextReadsBackInAnyLocale()
    {
        const QLocale saved;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        for (double value : {0.5, 15.5, 1.25e-7, 123456.789, 2.0 / 3.0}) {
            const QString text = NumberText(value);
            // Texts are compared, not values: 2.0 / 3.0 is cut to fifteen digits, so the number
            // read back is not the original one, but it must give the same text again.
            QCOMPARE(NumberText(StrictNumber(text)), text);
            QCOMPARE(NumberText(LeadingNumber(text)), text);
        }
        QLocale::setDefault(saved);
    }

    void integerConversions_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<qint64>("expected"); // -1 with overflow: refused
        QTest::addColumn<bool>("sixteenBits");
        QTest::addColumn<bool>("overflow");
        // Halves go to the even neighbour: 2.5 to 2, 3.5 to 4 and -2.5 to -2.
        QTest::newRow("2.5 to 2") << 2.5 << qint64(2) << false << false;
        QTest::newRow("3.5 to 4") << 3.5 << qint64(4) << false << false;
        QTest::newRow("-2.5 to -2") << -2.5 << qint64(-2) << false << false;
        QTest::newRow("32-bit top") << 2147483647.0 << qint64(2147483647) << false << false;
        QTest::newRow("beyond 32 bits") << 2147483648.0 << qint64(0) << false << true;
        // The range is checked after rounding. 32767.4 exceeds the 16-bit top but rounds to 32767
        // and is accepted; 32767.5 rounds to 32768 and is refused.
        QTest::newRow("16-bit top") << 32767.4 << qint64(32767) << true << false;
        QTest::newRow("beyond 16 bits") << 32767.5 << qint64(0) << true << true;
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << qint64(0) << false
                                  << true;
    }

    void integerConversions()
    {
        QFETCH(double, value);
        QFETCH(qint64, expected);
        QFETCH(bool, sixteenBits);
        QFETCH(bool, overflow);
        try {
            // A qint64 holds the result of either conversion, so one comparison serves both
            // widths. For a row with overflow the expected value is not read.
            const qint64 converted = sixteenBits ? toInt16(value) : toInt32(value);
            QVERIFY(!overflow);
            QCOMPARE(converted, expected);
        } catch (const JobError &error) {
            QVERIFY(overflow);
            QCOMPARE(error.code(), ErrorCode::Overflow);
        }
    }

    void localeNumbersAreShortest()
    {
        const QLocale saved;
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QCOMPARE(localeNumberText(46.4), QStringLiteral("46.4"));
        QCOMPARE(localeNumberText(10), QStringLiteral("10"));
        QCOMPARE(localeNumberText(-27.5), QStringLiteral("-27.5"));
        // No group separator, although US English would write 12,345.5.
        QCOMPARE(localeNumberText(12345.5), QStringLiteral("12345.5"));
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QCOMPARE(localeNumberText(87.3), QStringLiteral("87,3"));
        QLocale::setDefault(saved);
    }
};

QTEST_GUILESS_MAIN(TstNumbers)
#include "tst_numbers.moc"
