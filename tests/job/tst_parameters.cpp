/*
 * Tests how the job's text fields are checked and turned into settings. Each test hands a fake
 * host and a list of changed field texts to a helper, which starts from a request's initial
 * values, runs the validation and turns a thrown error into a code. The tests then compare that
 * code, the settings, and what the host recorded: field rewrites, statuses and message boxes.
 * Since fields are checked in a fixed order and rewritten as they pass, the recorded rewrites also
 * show how far a refused request got.
 */
#include "job/parameters.h"
#include "platform/joberror.h"
#include "support/fakehost.h"

#include <QTest>

using FieldTexts = QList<std::pair<JobField, QString>>;
// Lets QtTest keep the list in its data table. The alias is needed here because the comma inside
// the pair's template arguments would split the macro's argument in two.
Q_DECLARE_METATYPE(FieldTexts)

namespace {

/// Validates a request with the window's initial values changed by texts, keeping the request
/// as validation leaves it; returns the code of the refusal, 0 when accepted.
qint32 validate(FakeHost &host, const FieldTexts &texts, JobSettings &settings, JobRequest &request)
{
    // Fields not listed keep their initial text; if a field is listed twice, the later text wins.
    for (const auto &[field, text] : texts)
        request.text(field) = text;
    // The assignment happens only when validation returns, so after a refusal settings still holds
    // what the caller passed in.
    try {
        settings = validateParameters(request, host);
    } catch (const JobError &error) {
        // Recording the description as a status lets a test read the refusal's text from the host,
        // next to the code it gets back.
        host.setStatus(error.description());
        return error.code();
    }
    return 0;
}

// For tests that need no look at the rewritten request: a fresh one is used for each call and
// dropped.
qint32 validate(FakeHost &host, const FieldTexts &texts, JobSettings &settings)
{
    JobRequest request;
    return validate(host, texts, settings, request);
}

} // namespace

class TstParameters : public QObject
{
    Q_OBJECT

private slots:
    void refusals_data()
    {
        // The column names must match the variable names in refusals(), because QFETCH looks the
        // values up by them.
        QTest::addColumn<FieldTexts>("texts");
        QTest::addColumn<qint32>("code");
        QTest::addColumn<QString>("description"); // empty: the platform's own description

        const auto row = [](const char *name, FieldTexts texts, qint32 code, const char *text) {
            QTest::newRow(name) << texts << code << QString::fromUtf8(text);
        };
        row("empty tile width", {{JobField::TileWidth, ""}}, 5498734,
            "Incorrect horizontal pixels of source pictures.");
        row("fractional tile width", {{JobField::TileWidth, "2.5"}}, 5498734,
            "Incorrect horizontal pixels of source pictures.");
        // Both fields are wrong, yet the code is the width's: the first failing field decides the
        // refusal.
        row("both tile sizes wrong", {{JobField::TileWidth, "0"}, {JobField::TileHeight, "0"}},
            5498734, "Incorrect horizontal pixels of source pictures.");
        row("zero tile height", {{JobField::TileHeight, "0"}}, 5498,
            "Incorrect vertical pixels of source pictures.");
        row("cheat factor above 1", {{JobField::CheatFactor, "1.5"}}, 54998,
            "Incorrect cheat factor.");
        // The tile keeps its initial 50 pixels, and 50 / 3 leaves a remainder of 2.
        row("sub-grid 3 of 50", {{JobField::SubgridFactor, "3"}}, 54978,
            "Incorrect sub-grid factor.");
        row("sub-grid 0", {{JobField::SubgridFactor, "0"}}, 54978, "Incorrect sub-grid factor.");
        row("empty sub-grid", {{JobField::SubgridFactor, ""}}, 54978, "Incorrect sub-grid factor.");
        row("limit 101", {{JobField::DifferenceLimit, "101"}}, 54898,
            "Incorrect difference limit.");
        // This code is also the one for a wrong tile height, so only the description tells the two
        // refusals apart.
        row("output size 0", {{JobField::OutputSizeFactor, "0"}}, 5498,
            "Incorrect output size factor.");
        row("letters in output size", {{JobField::OutputSizeFactor, "ab"}}, ErrorCode::TypeMismatch,
            "");
        row("empty output size", {{JobField::OutputSizeFactor, ""}}, ErrorCode::TypeMismatch, "");
        // 99999999999 is a finite number but above 2147483647, the 32-bit maximum, and gets the
        // overflow code. 1e999 in the next row exceeds even a double and gets the field's own
        // refusal.
        row("tile beyond 32 bits", {{JobField::TileWidth, "99999999999"}}, ErrorCode::Overflow, "");
        row("tile beyond the double range", {{JobField::TileWidth, "1e999"}}, 5498734,
            "Incorrect horizontal pixels of source pictures.");
    }

    void refusals()
    {
        QFETCH(FieldTexts, texts);
        QFETCH(qint32, code);
        QFETCH(QString, description);
        FakeHost host;
        JobSettings settings;
        QCOMPARE(validate(host, texts, settings), code);
        // Reading the last status needs a non-empty list. The code comparison above ensures it:
        // every row expects a nonzero code, which the helper returns only after setting a status.
        if (!description.isEmpty())
            QCOMPARE(host.statuses.last(), description);
        else
            QVERIFY(!host.statuses.last().isEmpty());
    }

    void refusalRewritesOnlyTheFieldsBefore()
    {
        FakeHost host;
        JobSettings settings;
        QCOMPARE(
            validate(host, {{JobField::TileWidth, "050"}, {JobField::TileHeight, "0"}}, settings),
            5498);
        // The width passed and was rewritten from 050 to 50 before the height was refused; the
        // refused field itself is left alone.
        QCOMPARE(host.events, QStringList{QStringLiteral("text TileWidth=50")});

        FakeHost both;
        QCOMPARE(
            validate(both, {{JobField::TileWidth, "x"}, {JobField::TileHeight, "y"}}, settings),
            5498734);
        QVERIFY(both.events.isEmpty());
    }

    void acceptedFieldsAreRewritten()
    {
        FakeHost host;
        JobSettings settings;
        QCOMPARE(validate(host,
                          {{JobField::TileWidth, "050"},
                           {JobField::CheatFactor, "0,5"},
                           {JobField::DifferenceLimit, "015"},
                           {JobField::OutputSizeFactor, ".5"}},
                          settings),
                 0);
        // The whole list is compared, so order counts too. The tile height appears although its
        // text was not changed, and "0,5" becomes 0 because the comma is not read as a decimal
        // point.
        QCOMPARE(host.events,
                 (QStringList{"text TileWidth=50", "text TileHeight=50", "text CheatFactor=0",
                              "text SubgridFactor=5", "text DifferenceLimit=15",
                              "text OutputSizeFactor=0.5"}));
        QCOMPARE(settings.TileWidth, 50);
        QCOMPARE(settings.TileHeight, 50);
        QCOMPARE(settings.SubgridFactor, qint16(5));
        QCOMPARE(settings.CheatFactor, 0.0);
        QCOMPARE(settings.DifferenceLimit, 15.0);
        QCOMPARE(settings.OutputSizeFactor, 0.5);
        QCOMPARE(settings.AutoCheat, true);
        QCOMPARE(settings.NotMore, true);
        QCOMPARE(settings.Deterministic, false);
        QCOMPARE(settings.Randomness, qint16(6));
        QCOMPARE(settings.MainPicturePath, QStringLiteral("./main.bmp"));
        QVERIFY(host.messages.empty());
    }

    void limitAcceptsItsRange_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::newRow("15.5") << "15.5";
        QTest::newRow("100") << "100";
        QTest::newRow("0") << "0";
    }

    void limitAcceptsItsRange()
    {
        QFETCH(QString, limit);
        FakeHost host;
        JobSettings settings;
        // 0 and 100 are the inclusive ends of the range; 101 is among the refusals.
        QCOMPARE(validate(host, {{JobField::DifferenceLimit, limit}}, settings), 0);
        QCOMPARE(settings.DifferenceLimit, limit.toDouble());
    }

    /// The later phases read the fields as rewritten, to 15 significant digits, and so do the
    /// settings: the job is the one the fields show.
    void settingsHoldTheRewrittenValues()
    {
        FakeHost host;
        JobSettings settings;
        JobRequest request;
        QCOMPARE(validate(host,
                          {{JobField::DifferenceLimit, "15.12345678901234567"},
                           {JobField::OutputSizeFactor, "0.33333333333333333"}},
                          settings, request),
                 0);
        // Fifteen significant digits here means two before the point and thirteen after it.
        QCOMPARE(request.text(JobField::DifferenceLimit), QStringLiteral("15.1234567890123"));
        QCOMPARE(request.text(JobField::OutputSizeFactor), QStringLiteral("0.333333333333333"));
        // Compared with == because QCOMPARE on doubles allows a small relative difference and
        // would also pass with the unrounded value.
        QVERIFY(settings.DifferenceLimit == 15.1234567890123);
        QVERIFY(settings.OutputSizeFactor == 0.333333333333333);
    }

    void largeSubgridAsks_data()
    {
        QTest::addColumn<QString>("tile");
        QTest::addColumn<QString>("factor");
        QTest::addColumn<bool>("asks");
        // The tile size changes with the factor, 50 with 10 and 55 with 11, so that the factor
        // divides it and the request is not refused before the question could come up.
        QTest::newRow("10 does not ask") << "50"
                                         << "10" << false;
        QTest::newRow("11 asks") << "55"
                                 << "11" << true;
    }

    void largeSubgridAsks()
    {
        QFETCH(QString, tile);
        QFETCH(QString, factor);
        QFETCH(bool, asks);
        const FieldTexts texts = {{JobField::TileWidth, tile},
                                  {JobField::TileHeight, tile},
                                  {JobField::SubgridFactor, factor}};
        JobSettings settings;

        // With no answers set, the fake host lets the job go on, so both rows are accepted and
        // only the number of messages differs.
        FakeHost yes;
        QCOMPARE(validate(yes, texts, settings), 0);
        QCOMPARE(yes.messages.size(), std::size_t(asks ? 1 : 0));
        if (asks) {
            const ShownMessage &question = yes.messages.front();
            QCOMPARE(question.text, QStringLiteral("This sub-grid factor might use too much RAM! "
                                                   "Are you really sure you want this?"));
            QCOMPARE(question.title, QStringLiteral("Are you sure?"));
            QCOMPARE(question.buttons, MessageButtons::YesNo);
            QCOMPARE(question.icon, MessageIcon::Question);

            FakeHost no;
            no.answers = {MessageAnswer::No};
            QCOMPARE(validate(no, texts, settings), 32233);
            QCOMPARE(no.statuses.last(), QStringLiteral("The user must buy more RAM. ;-)"));
            // Answering No stops validation at the sub-grid factor, before the difference limit is
            // rewritten.
            QVERIFY(!no.events.contains(QStringLiteral("text DifferenceLimit=15")));
        }
    }

    void cheatLevels()
    {
        // The second flag off gives 0.5; with it on, the first flag chooses between 2.0 and 1.0.
        QCOMPARE(cheatExponentFor(cheatLevelFromOptions(true, true)), 2.0);
        QCOMPARE(cheatExponentFor(cheatLevelFromOptions(false, true)), 1.0);
        QCOMPARE(cheatExponentFor(cheatLevelFromOptions(false, false)), 0.5);
    }
};

QTEST_GUILESS_MAIN(TstParameters)
#include "tst_parameters.moc"
