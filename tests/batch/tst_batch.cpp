/*
 * Checks the command-line program from outside, by its exit code, the lines on its two outputs and
 * the files it leaves. A test adds the pictures it needs to the folder that init made, builds an
 * argument list, runs the program through runBatch or runOnATerminal and inspects the BatchRun
 * that finished returns. Exit code 0 stands for a finished job, 1 for a job that failed and 2 for
 * arguments refused before the job. Several tests run the program more than once on one tile
 * library, and there the order of the runs is part of the test.
 */
#include "imaging/pictureformat.h"
#include "job/mosaicjob.h"
#include "job/output.h"
#include "support/fixtures.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cstdio>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

/// What one run of mosark-batch left behind.
struct BatchRun
{
    // A process that crashed also gets -1 from finished. No test names -1 as the code it expects,
    // so a crash shows up where a code is compared with 0, 1 or 2.
    int exitCode = -1;
    QStringList out;
    QStringList err;
};

// Empty lines are dropped, so the line counts and the positions counted from the end in the tests
// mean lines with text. Output that went through a terminal keeps a carriage return at the end of
// each line, which is why the terminal tests search the joined text instead of comparing whole
// lines.
QStringList linesOf(const QByteArray &output)
{
    return QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts);
}

// A file that is missing or cannot be opened gives an empty array, the same as an empty file.
// Tests that compare two contents therefore check first that one of them is not empty. On a FIFO
// the call waits for a writer and reads until the writer closes.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// What happens to the pictures or the tile library between two runs.
enum class Between {
    Nothing,
    // Another file is renamed over the picture, so the name stays while the file behind it is a
    // different one.
    PictureReplaced,
    PictureRewritten,
    // The hardest change to notice: name, inode, size and modification time are all as before, and
    // the content is not.
    PictureRestored,
    LibraryDamaged,
    // Unlike LibraryDamaged, which overwrites the start of the file and keeps its length, this
    // keeps the start and loses the rest.
    LibraryCutShort,
    LibraryOfAnotherUser
};

} // namespace

// Lets the enum travel as a test-data column, which is held in a QVariant. The macro specialises a
// template, so it has to stand at global scope, after the unnamed namespace has closed.
Q_DECLARE_METATYPE(Between)

/// Runs the built mosark-batch as a process, in a temporary folder that holds the window's
/// default inputs: ./main.bmp (100 x 50, red and blue halves) and ./source_pictures/ with
/// three pictures, so that the default numbers give a 200 x 100 mosaic of 4 x 2 tiles.
class TstBatch : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row. The new folder
    // is made before the assignment deletes the old one, so a row starts without the files, links
    // or tile library that another row left in its folder.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QImage main = solidImage(100, 50, Qt::red);
        for (int y = 0; y < 50; ++y)
            for (int x = 50; x < 100; ++x)
                main.setPixelColor(x, y, Qt::blue);
        writeImage(main, path(u"main.bmp"_s));
        // The three differ in shape, format and depth. Green lies one folder down, so a test that
        // counts on three pictures, as repetitionRulesAreReported does, also relies on the scan
        // entering subfolders.
        writeSolidPicture(path(u"source_pictures/red.bmp"_s), 30, 20, Qt::red);
        writeSolidPicture(path(u"source_pictures/blue.jpg"_s), 20, 30, Qt::blue);
        writeSolidPicture(path(u"source_pictures/more/green.bmp"_s), 25, 25, Qt::green);
    }

    /// HEIC and AVIF pictures are decoded by a module that the program loads when it meets
    /// one. A copy of the program away from its module still runs and ends saying why it cannot
    /// decode them, without leaving them in the tile library as unreadable: the same library
    /// gives them to the program with its module.
    void decodesHeifThroughItsModule()
    {
        // This first run shows that the program in its usual place decodes a HEIC. Without it, the
        // failure further down could just as well come from a module that works nowhere.
        writeTextFile(path(u"main.heic"_s), heifBytes(solidImage(64, 48, Qt::red), false));
        QCOMPARE(
            runBatch({u"--yes"_s, u"--main"_s, u"main.heic"_s, u"--output-file"_s, u"mosaic.bmp"_s})
                .exitCode,
            0);

        writeTextFile(path(u"source_pictures/red.heic"_s),
                      heifBytes(solidImage(30, 20, Qt::red), false));
        // Tiles small enough that the library keeps every file.
        const QStringList fromSources = {u"--yes"_s,
                                         u"--extensions"_s,
                                         u"bmp,jpg,heic"_s,
                                         u"--tile-width"_s,
                                         u"5"_s,
                                         u"--tile-height"_s,
                                         u"5"_s,
                                         u"--output-file"_s,
                                         u"mosaic.bmp"_s};
        // The copy gets a folder of its own, away from the module. Its working directory and its
        // cache folder stay those of the other runs, so it opens the same tile library as the
        // program it was copied from.
        const QString alone = path(u"alone/mosark-batch"_s);
        QVERIFY(QDir(m_dir->path()).mkdir(u"alone"_s));
        QVERIFY(QFile::copy(QStringLiteral(MOSARK_BATCH_PATH), alone));
        const BatchRun withoutModule = runBatch(fromSources, {}, alone);
        QCOMPARE(withoutModule.exitCode, 1);
        const QString said = withoutModule.err.join(u'\n');
        // Checks the message up to the colon only; what follows is the loader's own reason, whose
        // wording differs between systems.
        QVERIFY2(said.contains(u"red.heic cannot be decoded: the HEIF and AVIF decoder cannot be "
                               u"loaded: "_s),
                 qPrintable(said));

        // The same arguments and library as the failed run. Had that run stored red.heic as
        // unreadable, this one would take the verdict from the library and report a corrupt
        // picture, although it can decode the file.
        const BatchRun withModule = runBatch(fromSources);
        QCOMPARE(withModule.exitCode, 0);
        const QString told = (withModule.out + withModule.err).join(u'\n');
        QVERIFY2(!told.contains(u"corrupt"_s), qPrintable(told));
    }

    // The patterns are joined into a larger expression by the test. A dated name changes with the
    // time of the run, so it is matched as digits, while a name given with --output-file has to
    // come back exactly, its dot escaped.
    void succeedsWithTheReport_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("written"); // a pattern for the report's path
        QTest::newRow("the window's defaults") << QStringList{u"--yes"_s} << uR"(\./\d+\.bmp)"_s;
        QTest::newRow("output folder gets its slash")
            << QStringList{u"--yes"_s, u"--output"_s, u"out"_s} << uR"(out/\d+\.bmp)"_s;
        QTest::newRow("output file as given")
            << QStringList{u"--yes"_s, u"--output-file"_s, u"out/mosaic.bmp"_s}
            << u"out/mosaic\\.bmp"_s;
    }

    void succeedsWithTheReport()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, written);
        // Needed by the two rows that write into out, because the program refuses an output folder
        // that does not exist. The row with the defaults leaves it empty.
        QVERIFY(QDir(m_dir->path()).mkdir(u"out"_s));

        const BatchRun run = runBatch(arguments);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out.size(), 3);
        QCOMPARE(run.out[0], u"Done!"_s);
        // The score follows the locale of whoever runs the tests, so both decimal signs are
        // accepted: "97%", "97.3%" and "97,3%" all match.
        QVERIFY2(QRegularExpression(uR"(^Score: \d+([.,]\d)?%$)"_s).match(run.out[1]).hasMatch(),
                 qPrintable(run.out[1]));
        const QRegularExpressionMatch report =
            QRegularExpression(u"^Output file: ("_s + written + u")$"_s).match(run.out[2]);
        QVERIFY2(report.hasMatch(), qPrintable(run.out[2]));
        // The captured name is relative to the folder in which the program ran, so it has to go
        // through path before the test can open it.
        QCOMPARE(QImage(path(report.captured(1))).size(), QSize(200, 100));
        // --yes answers the question but does not hide it: the question is still written to stderr
        // with the answer that was taken.
        QVERIFY(run.err.join(u'\n').contains(u"Shall I continue? [yes]"_s));
    }

    // Each row breaks one rule of the job and names the message expected for it. The hint is the
    // line with which the batch program adds the option at fault; an empty hint means that the
    // job's message is the last line.
    void failsWithTheJobsMessage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("hint"); // the line after the job's own, if any
        QTest::newRow("tile width not whole")
            << QStringList{u"--tile-width"_s, u"12.5"_s}
            << u"mosark-batch: Incorrect horizontal pixels of source pictures."_s
            << u"mosark-batch: --tile-width '12.5' was refused."_s;
        // Two wrong values, one message: the width is checked before the height, and the first
        // refusal ends the job.
        QTest::newRow("both tile sizes wrong: the first is told")
            << QStringList{u"--tile-width"_s, u"0"_s, u"--tile-height"_s, u"0"_s}
            << u"mosark-batch: Incorrect horizontal pixels of source pictures."_s
            << u"mosark-batch: --tile-width '0' was refused."_s;
        // The text is a valid number, so it passes as one and fails on its range: 1e12 is far
        // above 2147483647, the largest signed 32-bit value. The message writes the number out,
        // while the hint quotes it as it was typed.
        QTest::newRow("tile height beyond 32 bits, found by the sub-grid check")
            << QStringList{u"--tile-height"_s, u"1e12"_s}
            << u"mosark-batch: Overflow: 1000000000000 does not fit a 32-bit whole number."_s
            << u"mosark-batch: --tile-height '1e12' was refused."_s;
        QTest::newRow("typed cheat factor above 1")
            << QStringList{u"--cheat"_s, u"1.5"_s} << u"mosark-batch: Incorrect cheat factor."_s
            << u"mosark-batch: --cheat '1.5' was refused."_s;
        // 7 divided by 5 leaves 2. The value refused is one the user never typed, so the hint has
        // to say that it is a default.
        QTest::newRow("sub-grid's default does not divide the tile")
            << QStringList{u"--tile-width"_s, u"7"_s}
            << u"mosark-batch: Incorrect sub-grid factor."_s
            << u"mosark-batch: --subgrid '5' (its default) was refused."_s;
        // --no-limit does not excuse a wrong --limit: 101 is refused even though the job would not
        // use it.
        QTest::newRow("limit checked also without the limit")
            << QStringList{u"--limit"_s, u"101"_s, u"--no-limit"_s}
            << u"mosark-batch: Incorrect difference limit."_s
            << u"mosark-batch: --limit '101' was refused."_s;
        QTest::newRow("output size not a number")
            << QStringList{u"--size"_s, u"abc"_s}
            << u"mosark-batch: Type mismatch: \"abc\" is not a number."_s
            << u"mosark-batch: --size 'abc' was refused."_s;
        // The hint appends the suffixes found in the source folder to the list as it was given, so
        // "png,GIF" keeps its letter case and becomes "png,GIF,bmp,jpg".
        QTest::newRow("no source pictures, other picture suffixes")
            << QStringList{u"--extensions"_s, u"png,GIF"_s}
            << u"mosark-batch: Cannot find any source pictures!"_s
            << u"mosark-batch: The source folder holds files ending in .bmp, .jpg: --extensions "
               "png,GIF,bmp,jpg takes them."_s;
        // The folder named here holds no pictures of any suffix, so there is nothing to suggest
        // and the job's message stands alone.
        QTest::newRow("no source pictures, no other pictures")
            << QStringList{u"--extensions"_s, u"png"_s, u"--sources"_s, u"cache"_s}
            << u"mosark-batch: Cannot find any source pictures!"_s << QString();
    }

    void failsWithTheJobsMessage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        QFETCH(QString, hint);
        // Gives the last row a source folder that exists but holds no picture. A missing one would
        // be refused earlier, with exit code 2 and another message.
        QVERIFY(QDir(m_dir->path()).mkpath(u"cache/mosark"_s));

        // Both output files are asked for in each row, so that the check at the end can show that
        // neither was created.
        const BatchRun run =
            runBatch(arguments + QStringList{u"--yes"_s, u"--output-file"_s, u"mosaic.bmp"_s,
                                             u"--tiles-csv"_s, u"tiles.csv"_s});
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.out.isEmpty());
        QVERIFY(!run.err.isEmpty());
        // With a hint the job's message is the line before the last, without one it is the last.
        // value() gives an empty string for a position out of range, so a run with a single line
        // fails the comparison instead of stopping the test program.
        QCOMPARE(run.err.last(), hint.isEmpty() ? error : hint);
        if (!hint.isEmpty())
            QCOMPARE(run.err.value(run.err.size() - 2), error);
        QVERIFY2(!QFile::exists(path(u"mosaic.bmp"_s)) && !QFile::exists(path(u"tiles.csv"_s)),
                 "a failed job writes nothing");
    }

    void tooLargeOutputShowsBothTexts()
    {
        // The factor is a valid number, but 100 pixels times 1000000 is a picture 100,000,000
        // pixels wide. The job therefore fails at making the output surface and not at checking
        // its inputs.
        const BatchRun run = runBatch({u"--yes"_s, u"--size"_s, u"1000000"_s});
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.err.size() >= 2);
        // The last line but one is the program's fixed text. The last is the surface's own
        // description, so the test asks only that it carries the prefix and is a different line.
        QCOMPARE(run.err[run.err.size() - 2], u"mosark-batch: "_s + SurfaceTooLargeMessage);
        QVERIFY2(run.err.last().startsWith(u"mosark-batch: "_s) &&
                     run.err.last() != run.err[run.err.size() - 2],
                 "the second line carries the surface's own description");
    }

    void answersNoWithoutATerminal_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("error");
        // No arguments at all: the defaults alone are enough to reach the question about the
        // dimensions.
        QTest::newRow("dimensions") << QStringList{} << u"Shall I continue? [no]"_s
                                    << u"mosark-batch: User is a chicken. ;-)"_s;
        // 55 is a multiple of 11, so the sub-grid passes the check that it divides the tile and
        // the job gets as far as asking about its size.
        QTest::newRow("sub-grid above 10")
            << QStringList{u"--tile-width"_s, u"55"_s,        u"--tile-height"_s,
                           u"55"_s,           u"--subgrid"_s, u"11"_s}
            << u"This sub-grid factor might use too much RAM! Are you really sure you want "
               "this? [no]"_s
            << u"mosark-batch: The user must buy more RAM. ;-)"_s;
    }

    void answersNoWithoutATerminal()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, question);
        QFETCH(QString, error);

        // Neither row has --yes, and start puts the process into a session without a controlling
        // terminal, so there is nobody to ask and the answer is No.
        const BatchRun run = runBatch(arguments);
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.out.isEmpty());
        // indexOf on a list compares whole lines, so the question must stand on a line of its own
        // together with the answer taken. The line right after it has to tell the user about
        // --yes.
        const qsizetype asked = run.err.indexOf(question);
        QVERIFY2(asked >= 0 && asked + 1 < run.err.size(), qPrintable(run.err.join(u'\n')));
        QVERIFY2(run.err[asked + 1].startsWith(u"mosark-batch: "_s) &&
                     run.err[asked + 1].contains(u"--yes"_s),
                 qPrintable(run.err[asked + 1]));
        QCOMPARE(run.err.last(), error);
        // The default output folder is the working directory, so a mosaic written in spite of the
        // answer would show up here beside main.bmp.
        QCOMPARE(QDir(m_dir->path()).entryList({u"*.bmp"_s}), QStringList{u"main.bmp"_s});
    }

    /// The question goes to the terminal, and the answer comes from it, with stderr in a file.
    void asksOnTheTerminalWhateverStderrIs_data()
    {
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("yes") << QByteArray("y\n") << 0;
        // Nothing is typed and start closes the input at once, so the program meets the end of
        // input where it waits for an answer.
        QTest::newRow("the end of input is No") << QByteArray() << 1;
    }

    void asksOnTheTerminalWhateverStderrIs()
    {
        QFETCH(QByteArray, typed);
        QFETCH(int, exitCode);

        // The redirection is carried out by the shell that script starts, so only stderr goes to
        // the file; stdin and stdout remain the terminal.
        const BatchRun run =
            runOnATerminal({u"--output-file"_s, u"mosaic.bmp"_s}, "dumb", u"2>err.log"_s, typed);
        QCOMPARE(run.exitCode, exitCode);
        // On a terminal the question ends in the choices, [y/N]. The other form, with [yes] or
        // [no], shows an answer already taken and belongs to runs that ask nobody.
        QVERIFY2(run.out.join(u'\n').contains(u"Shall I continue? [y/N]"_s),
                 qPrintable(run.out.join(u'\n')));
        const QString log = QString::fromUtf8(contentOf(path(u"err.log"_s)));
        QVERIFY2(!log.contains(u"Shall I continue?"_s), qPrintable(log));
        QCOMPARE(QFile::exists(path(u"mosaic.bmp"_s)), exitCode == 0);
    }

    // Each row is wrong in its form or range, so it can be refused before any picture is read. The
    // two randomness rows lie just outside the range from 2 to 60.
    void refusesUsage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unknown option") << QStringList{u"--colour"_s};
        QTest::newRow("missing value") << QStringList{u"--yes"_s, u"--main"_s};
        QTest::newRow("argument without option") << QStringList{u"main.bmp"_s};
        QTest::newRow("randomness below 2") << QStringList{u"--randomness"_s, u"1"_s};
        QTest::newRow("randomness above 60") << QStringList{u"--randomness"_s, u"61"_s};
        QTest::newRow("randomness not whole") << QStringList{u"--randomness"_s, u"6.5"_s};
        QTest::newRow("unknown cheat level") << QStringList{u"--cheat-level"_s, u"medium"_s};
        QTest::newRow("negative seed") << QStringList{u"--seed"_s, u"-1"_s};
        // 16777217 is 2^24 + 1, the first whole number that a 32-bit float cannot hold. It would
        // be rounded to 16777216 and give the mosaic of another seed without a word.
        QTest::newRow("seed beyond a float's whole numbers")
            << QStringList{u"--seed"_s, u"16777217"_s};
        QTest::newRow("an empty extension") << QStringList{u"--extensions"_s, u"jpg,,png"_s};
        QTest::newRow("an extension with a path in it")
            << QStringList{u"--extensions"_s, u"jpg/../x"_s};
        QTest::newRow("unknown metric") << QStringList{u"--metric"_s, u"hsv"_s};
    }

    void refusesUsage()
    {
        QFETCH(QStringList, arguments);

        // --yes stands first so that the row's arguments end the command line. The row with a
        // missing value depends on that: an option after --main would no longer leave it last.
        const BatchRun run = runBatch(QStringList{u"--yes"_s} + arguments);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        // One line and no more: a refusal points to --help and does not print the whole help text.
        QCOMPARE(run.err.size(), 1);
        QVERIFY2(run.err[0].startsWith(u"mosark-batch: "_s) && run.err[0].contains(u"--help"_s),
                 qPrintable(run.err[0]));
    }

    void helpNamesTheFormatsWritten()
    {
        const BatchRun run = runBatch({u"--help"_s});
        QCOMPARE(run.exitCode, 0);
        // The help is wrapped to a width, so the list of suffixes may be broken across lines.
        // Joining the lines and collapsing the spaces makes the search independent of the
        // wrapping.
        const QString help = run.out.join(u' ').simplified(); // as one paragraph
        // The expected list is built from writableSuffixes, so it follows the formats this machine
        // can write. A "%1" left in the help would be a placeholder that was not filled in.
        QVERIFY2(help.contains(u'.' + writableSuffixes().join(u", ."_s)) && !help.contains(u"%1"_s),
                 qPrintable(help));
    }

    void sameSeedGivesTheSameMosaic()
    {
        writeGreyFixture();
        // Runs one seeded job and returns its mosaic and its placement. m_runs makes the file
        // names differ, also for a repeated seed, so a second run with seed 42 cannot pass by
        // leaving the first run's files in place.
        const auto mosaic = [this](const QString &seed) {
            const QString name = u"seed"_s + seed + u'-' + QString::number(m_runs++);
            const BatchRun run =
                runBatch(randomGreyJob() + QStringList{u"--seed"_s, seed, u"--output-file"_s,
                                                       name + u".bmp"_s, u"--tiles-csv"_s,
                                                       name + u".csv"_s});
            // Only a warning, because the QTest checks return without a value and cannot stand in
            // a lambda that returns a pair. A failed run writes no files, so the comparisons below
            // deal with empty contents.
            if (run.exitCode != 0)
                qWarning() << run.err;
            return std::pair{contentOf(path(name + u".bmp"_s)), contentOf(path(name + u".csv"_s))};
        };
        const auto first = mosaic(u"42"_s);
        const auto second = mosaic(u"42"_s);
        const auto other = mosaic(u"43"_s);
        // Two runs that both wrote nothing would compare equal, so the first one's files are
        // checked for content before the comparison.
        QVERIFY(!first.first.isEmpty() && !first.second.isEmpty());
        QVERIFY2(first == second, "the same seed places every picture alike");
        // Compares the placements, which show the choice of pictures directly.
        QVERIFY2(first.second != other.second, "the seed, not a fixed state, drives the choice");
    }

    void progressInALog_data()
    {
        QTest::addColumn<bool>("quiet");
        QTest::newRow("shown") << false;
        QTest::newRow("quiet") << true;
    }

    void progressInALog()
    {
        QFETCH(bool, quiet);
        writeGreyFixture();

        const BatchRun run =
            runBatch(randomGreyJob() + (quiet ? QStringList{u"--quiet"_s} : QStringList{}));
        QCOMPARE(run.exitCode, 0);
        // Each text ends in a space, so what follows it on a progress line is the percentage
        // alone.
        const QStringList phases = {u"Examining source pictures... "_s,
                                    u"Examining every part of the main picture... "_s,
                                    u"Deciding where the source pictures will be put... "_s,
                                    u"Drawing the output picture... "_s};
        for (const QString &phase : phases) {
            const QStringList lines = run.err.filter(phase);
            if (quiet) {
                QVERIFY(lines.isEmpty());
                continue;
            }
            // A log gets at most one line for each tenth reached: 0 to 9 for the percentages below
            // 100 and 10 for 100 itself, eleven in all.
            QVERIFY2(!lines.isEmpty() && lines.size() <= 11, qPrintable(lines.join(u'\n')));
            // Starts below 0 so that a first line with 0% counts as a step forward.
            int tenth = -1;
            for (const QString &line : lines) {
                // From "Drawing the output picture... 37%" the phase text is cut off in front and
                // the percent sign behind, which leaves 37 and so tenth 3. The next line of this
                // phase must then be at 40% or more.
                const int percent = line.mid(phase.size()).chopped(1).toInt();
                QVERIFY2(percent / 10 > tenth, "at most one line per tenth");
                tenth = percent / 10;
            }
        }
        // Comparing with !quiet checks both directions in one line: the text has to be there in
        // the normal run and absent in the quiet one.
        QCOMPARE(run.err.contains(u"Initializing..."_s), !quiet);
        // The scan's passing folders stay out of a log; its count stands.
        QCOMPARE(run.err.contains(u"Found 20 pictures."_s), !quiet);
        QVERIFY2(run.err.filter(u"Scanning: "_s).isEmpty(), qPrintable(run.err.join(u'\n')));
    }

    /// A name that holds a line break or an escape code is written as it is and reported on one
    /// line, its control characters escaped.
    void aNameIsReportedOnOneLine()
    {
        // The name holds a real line break and a real escape character, which Linux allows in file
        // names.
        const QString name = u"two\nlines \x1b[31mred.bmp"_s;
        const BatchRun run = runBatch({u"--yes"_s, u"--output-file"_s, name});
        QCOMPARE(run.exitCode, 0);
        // The usual three lines. A line break printed as it is would make a fourth.
        QCOMPARE(run.out.size(), 3);
        QCOMPARE(run.out[2], u"Output file: two\\nlines \\x1b[31mred.bmp"_s);
        // The file is looked up under the raw name, which shows that the escaping is for the
        // report alone and does not reach the file system.
        QCOMPARE(QImage(path(name)).size(), QSize(200, 100));
    }

    void timingsFollowTheOtherOutput_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("phases");
        // The test runs each command twice, and the count expected here is that of the second run.
        // An empty text means that the job ended before it examined any picture, so that the line
        // is missing.
        QTest::addColumn<QString>("fromLibrary"); // after the examination, of the second run
        const QStringList job =
            randomGreyJob() + QStringList{u"--seed"_s, u"7"_s, u"--output-file"_s, u"mosaic.bmp"_s};
        // The phases in the order in which the job goes through them; the timings have to appear
        // in the same order.
        const QStringList everyPhase = {u"Initializing"_s,
                                        u"Loading the main picture"_s,
                                        u"Scanning the source folder"_s,
                                        u"Planning the tile grid"_s,
                                        u"Examining source pictures"_s,
                                        u"Examining every part of the main picture"_s,
                                        u"Deciding where the source pictures will be put"_s,
                                        u"Drawing the output picture"_s,
                                        u"Saving output"_s};
        QTest::newRow("quiet") << job + QStringList{u"--quiet"_s} << everyPhase << u"20 of 20"_s;
        QTest::newRow("after the progress") << job << everyPhase << u"20 of 20"_s;
        // Without the library the first run leaves nothing for the second, so none of the 20
        // pictures comes from it.
        QTest::newRow("without the library")
            << job + QStringList{u"--no-cache"_s} << everyPhase << u"0 of 20"_s;
        // The greys are all .bmp, so asking for .png fails once the folder has been scanned. The
        // first three phases are timed up to that point, and the examination that would count the
        // library's pictures has not begun.
        QTest::newRow("after a failure")
            << QStringList{u"--yes"_s, u"--sources"_s, u"greys"_s, u"--extensions"_s, u"png"_s}
            << everyPhase.mid(0, 3) << QString();
    }

    void timingsFollowTheOtherOutput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, phases);
        QFETCH(QString, fromLibrary);
        writeGreyFixture();

        // The plain run has to come first: it fills the tile library from which the timed run is
        // expected to take its pictures, and it supplies the output that the timed run must
        // repeat.
        const BatchRun plain = runBatch(arguments);
        const BatchRun timed = runBatch(arguments + QStringList{u"--timings"_s});
        QCOMPARE(timed.exitCode, plain.exitCode);
        QCOMPARE(timed.out, plain.out);
        // --timings may only add lines at the end. Everything before them has to equal the plain
        // run's stderr, line by line.
        QCOMPARE(timed.err.mid(0, plain.err.size()), plain.err);

        const QStringList timings = timed.err.mid(plain.err.size());
        // After the phases come the total and the peak memory, and after an examination the
        // library line too. A whole job gives 9 + 3 = 12 lines, the failed one 3 + 2 = 5.
        QCOMPARE(timings.size(), phases.size() + (fromLibrary.isEmpty() ? 2 : 3));
        // A name, at least one space of padding, and seconds with exactly three decimals. The name
        // must start and end with a visible character, so the capture holds no padding.
        const QRegularExpression secondsLine(uR"(^(\S.*\S) +(\d+\.\d{3}) s$)"_s);
        double sum = 0;
        for (qsizetype k = 0; k < phases.size(); ++k) {
            const QRegularExpressionMatch line = secondsLine.match(timings[k]);
            QVERIFY2(line.hasMatch(), qPrintable(timings[k]));
            QCOMPARE(line.captured(1), phases[k]);
            sum += line.captured(2).toDouble();
        }
        // The nine phases and the total are ten numbers, each rounded by at most 0.0005 s, so the
        // total and the sum of the printed phases may lie up to 0.005 s apart.
        const QRegularExpressionMatch total = secondsLine.match(timings[phases.size()]);
        QVERIFY2(total.hasMatch() && total.captured(1) == u"Total"_s,
                 qPrintable(timings[phases.size()]));
        // Each phase ends where the next starts, so only the rounding of each may be missing.
        QVERIFY2(qAbs(total.captured(2).toDouble() - sum) <= 0.0005 * (phases.size() + 1),
                 qPrintable(timings.join(u'\n')));
        // The first digit must not be 0, so a peak of 0 MiB, a measurement that gave nothing,
        // fails.
        QVERIFY2(QRegularExpression(uR"(^Peak memory +[1-9]\d* MiB$)"_s)
                     .match(timings[phases.size() + 1])
                     .hasMatch(),
                 qPrintable(timings[phases.size() + 1]));
        if (!fromLibrary.isEmpty())
            QCOMPARE(timings.last().simplified(),
                     u"Source pictures from the tile library "_s + fromLibrary);
    }

    /// The score and counts of the JSON report are those of the text report, whose score
    /// follows the locale while the JSON's never does.
    void jsonReportMatchesTheTextReport_data()
    {
        QTest::addColumn<QString>("json"); // the --report-json value
        QTest::newRow("to a file") << u"report.json"_s;
        QTest::newRow("to the standard output") << u"-"_s;
    }

    void jsonReportMatchesTheTextReport()
    {
        QFETCH(QString, json);
        writeGreyFixture();
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // German writes a decimal comma, which makes the text's score differ visibly from the
        // JSON's. start keeps an environment that is already set on the process and adds only the
        // cache folder.
        environment.insert(u"LC_ALL"_s, u"de_DE.UTF-8"_s);
        process.setProcessEnvironment(environment);
        start(process, QStringLiteral(MOSARK_BATCH_PATH),
              randomGreyJob() + QStringList{u"--seed"_s, u"7"_s, u"--max-repeats"_s, u"3"_s,
                                            u"--metric"_s, u"YIQ"_s, u"-o"_s, u"mosaic.png"_s,
                                            u"--report-json"_s, json});
        const BatchRun run = finished(process);
        QCOMPARE(run.exitCode, 0);

        // With "-" the JSON takes the standard output and the text report moves to stderr, so the
        // two sources are swapped for that row.
        const bool toStandardOutput = json == u"-"_s;
        const QStringList report = toStandardOutput ? run.err : run.out;
        const QByteArray bytes =
            toStandardOutput ? run.out.join(u'\n').toUtf8() : contentOf(path(json));
        const QString scoreLine = report.filter(u"Score: "_s).value(0);
        // Makes sure that the locale took effect. Without a comma in the score the comparison
        // below would say nothing about the locale.
        QVERIFY2(scoreLine.contains(u','), qPrintable(scoreLine));
        // From "Score: 93,4%" the first 7 characters and the percent sign are removed, and "93,4"
        // is read by German rules as 93.4.
        const double textScore = QLocale(QLocale::German).toDouble(scoreLine.mid(7).chopped(1));

        QJsonParseError error;
        const QJsonObject parsed = QJsonDocument::fromJson(bytes, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        // The JSON holds the score as rounded for the text, not with more digits; otherwise the
        // two would not be equal.
        QCOMPARE(parsed[u"score"_s].toDouble(), textScore);
        QCOMPARE(parsed[u"output_file"_s].toString(), u"mosaic.png"_s);
        const QJsonObject counts = parsed[u"counts"_s].toObject();
        QCOMPARE(counts[u"pictures"_s].toInt(), 20);
        QCOMPARE(counts[u"corrupt"_s].toInt(), 0);
        // The count is the last word of the text's line on the repetition rules. The ramp has 20 x
        // 20 = 400 cells, and 20 pictures used three times fill 60 of them, so there are broken
        // cells to count.
        QCOMPARE(counts[u"rule_breaking_cells"_s].toInt(),
                 report.filter(u"repetition rules: "_s).value(0).section(u' ', -1).toInt());
        const QJsonObject options = parsed[u"options"_s].toObject();
        // The options are reported as the job took them: the metric given as YIQ comes back in
        // lower case, an option not given has its default, and a limit switched off is null and
        // not a number.
        QCOMPARE(options[u"tile_width"_s].toDouble(), 2.0);
        QCOMPARE(options[u"seed"_s].toDouble(), 7.0);
        QCOMPARE(options[u"max_repeats"_s].toInt(), 3);
        QCOMPARE(options[u"metric"_s].toString(), u"yiq"_s);
        QCOMPARE(options[u"flip"_s].toBool(), false);
        QVERIFY(options[u"limit"_s].isNull());
        const QJsonArray phases = parsed[u"phases"_s].toArray();
        // The same nine phases that the timings list, under short names of their own.
        QCOMPARE(phases.size(), 9);
        QCOMPARE(phases.first()[u"phase"_s].toString(), u"initializing"_s);
        QCOMPARE(phases.last()[u"phase"_s].toString(), u"saving"_s);
    }

    /// A picture's decoder complaints (here libpng's, of a text chunk whose checksum is wrong)
    /// make one warning naming the picture, and none under --quiet. The main picture's comes
    /// at once; the sources', loaded while the job still has the count of pictures to tell,
    /// come after it, on the second run too, where the library is read first.
    void decoderComplaintsAreOneWarningOrNone_data()
    {
        QTest::addColumn<bool>("quiet");
        QTest::newRow("warned") << false;
        QTest::newRow("quiet") << true;
    }

    void decoderComplaintsAreOneWarningOrNone()
    {
        QFETCH(bool, quiet);
        // Writes a PNG whose pixels are intact and whose comment has a wrong checksum, so that the
        // decoder complains and still delivers the picture. The comment is short and plain Latin,
        // which Qt stores as an uncompressed tEXt chunk.
        const auto writeFlawedPng = [this](const QImage &picture, const QString &name) {
            QImage commented = picture;
            commented.setText(u"Comment"_s, u"checksum made wrong below"_s);
            QBuffer encoded;
            encoded.open(QIODevice::WriteOnly);
            QVERIFY(commented.save(&encoded, "PNG"));
            QByteArray png = encoded.data();
            // A PNG chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum. The
            // search finds the type, so the length lies 4 bytes before it, and the checksum starts
            // after the type and the data.
            const qsizetype text = png.indexOf("tEXt");
            const quint32 length = qFromBigEndian<quint32>(png.constData() + text - 4);
            // The exclusive or with 0xff changes all bits of the checksum's first byte, so the
            // result is wrong whatever the byte was.
            png[text + 4 + length] = char(png[text + 4 + length] ^ 0xff);
            QFile file(path(name));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(png) == png.size());
        };
        QVERIFY(QDir(m_dir->path()).mkdir(u"pngs"_s));
        for (const QString &name : {u"pngs/a.png"_s, u"pngs/b.png"_s})
            writeFlawedPng(solidImage(8, 8, Qt::red), name);
        // Large enough that its stretch still holds the job's lines when the sources decode.
        writeFlawedPng(solidImage(1600, 1200, Qt::blue), u"main.png"_s);

        QStringList arguments{u"--yes"_s,     u"--main"_s,        u"main.png"_s,
                              u"--sources"_s, u"pngs"_s,          u"--extensions"_s,
                              u"png"_s,       u"--output-file"_s, u"out.bmp"_s};
        if (quiet)
            arguments << u"-q"_s;
        // Both passes use the same arguments and library. The warnings are expected on the second
        // as well, where the tiles could come from the library.
        for (const char *pass : {"first run", "second run"}) {
            const BatchRun run = runBatch(arguments);
            QVERIFY2(run.exitCode == 0, pass);
            if (quiet) {
                QVERIFY2(run.err.isEmpty(), qPrintable(run.err.join(u'\n')));
                continue;
            }
            // One complaint each for the main picture and the two sources. A complaint printed
            // twice, or also passed on raw from the decoder, would raise the count.
            QCOMPARE(run.err.filter(u"libpng"_s).size(), 3);
            // Gives the position of the line only if exactly one line holds the text, and -1 for
            // none or several. The comparisons of order below thus also check that each message
            // appears once.
            const auto lineOf = [&run](const QString &text) {
                const QStringList lines = run.err.filter(text);
                return lines.size() == 1 ? run.err.indexOf(lines.front()) : -1;
            };
            const qsizetype found = lineOf(u"Found 2 pictures."_s);
            const qsizetype mainWarning = lineOf(u"mosark-batch: warning: main.png: "_s);
            // This also proves that the count of pictures was found: a found of -1 could not be
            // greater than a position of 0 or more.
            QVERIFY2(mainWarning >= 0 && mainWarning < found, pass);
            for (const QString &name : {u"pngs/a.png"_s, u"pngs/b.png"_s})
                QVERIFY2(lineOf(u"mosark-batch: warning: "_s + name + u": "_s) > found,
                         qPrintable(run.err.join(u'\n')));
        }
    }

    void tilesCsvListsCellsInDecidedOrder()
    {
        // The fixture's red picture has quotes, a comma and a space in its name. In the CSV the
        // whole name is therefore put in quotes and each quote inside it is doubled, while the
        // plain names stay bare.
        writeTwoByTwoFixture();
        const BatchRun run = runBatch(
            twoByTwoJob() + QStringList{u"--deterministic"_s, u"--tiles-csv"_s, u"tiles.csv"_s});
        QCOMPARE(run.exitCode, 0);
        // Column by column; the grey cell differs by 1 in blue, a third on average.
        QCOMPARE(contentOf(path(u"tiles.csv"_s)), "column,row,picture,difference\n"
                                                  "0,0,\"./two/red \"\"quoted\"\", name.bmp\",0\n"
                                                  "0,1,./two/green.bmp,0\n"
                                                  "1,0,./two/blue.bmp,0\n"
                                                  "1,1,./two/grey.bmp,0.3333333333333333\n");
    }

    /// One picture, red on its left and blue on its right, for a main picture whose second
    /// cell is the other way round: mirrored, it fits that cell exactly too.
    void flipPlacesPicturesMirrored()
    {
        // The columns are red, blue, blue, red. In cells two pixels wide the first is red and blue
        // like the picture, the second blue and red.
        QImage main(4, 2, QImage::Format_RGB32);
        for (int x = 0; x < 4; ++x)
            for (int y = 0; y < 2; ++y)
                main.setPixelColor(x, y, x == 0 || x == 3 ? Qt::red : Qt::blue);
        writeImage(main, path(u"sides.bmp"_s));
        QImage picture(2, 2, QImage::Format_RGB32);
        for (int y = 0; y < 2; ++y) {
            picture.setPixelColor(0, y, Qt::red);
            picture.setPixelColor(1, y, Qt::blue);
        }
        writeImage(picture, path(u"flip/red-blue.bmp"_s));
        // A sub-grid of 2 compares the 2 x 2 cells pixel by pixel; with one average for a cell,
        // both ways round would look the same. The cheat factor 0 draws the source picture itself,
        // so the mosaic can be compared with the main picture exactly.
        const BatchRun run =
            runBatch({u"--yes"_s,    u"--main"_s,          u"sides.bmp"_s,  u"--sources"_s,
                      u"./flip"_s,   u"--tile-width"_s,    u"2"_s,          u"--tile-height"_s,
                      u"2"_s,        u"--subgrid"_s,       u"2"_s,          u"--size"_s,
                      u"1"_s,        u"--deterministic"_s, u"--cheat"_s,    u"0"_s,
                      u"--flip"_s,   u"--output-file"_s,   u"mosaic.bmp"_s, u"--tiles-csv"_s,
                      u"tiles.csv"_s});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out[1], u"Score: 100%"_s);
        QCOMPARE(QImage(path(u"mosaic.bmp"_s)).convertToFormat(QImage::Format_RGB32), main);
        // --flip adds a fifth column to the CSV. The one picture fills both cells with difference
        // 0, and only the second is marked as mirrored.
        QCOMPARE(contentOf(path(u"tiles.csv"_s)), "column,row,picture,difference,mirrored\n"
                                                  "0,0,./flip/red-blue.bmp,0,0\n"
                                                  "1,0,./flip/red-blue.bmp,0,1\n");
    }

    void fillEdgesCoversEveryPixel_data()
    {
        QTest::addColumn<bool>("fillEdges");
        QTest::newRow("edges left as they are") << false;
        QTest::newRow("edges filled") << true;
    }

    /// A 5 x 3 grey main picture in 2 x 2 cells, and only red and blue pictures: filled, no
    /// grey pixel is left; otherwise the strips right and below the whole cells stay grey.
    void fillEdgesCoversEveryPixel()
    {
        QFETCH(bool, fillEdges);
        // The same grey appears in none of the sources, and with the cheat factor 0 nothing of the
        // main picture is mixed into a tile. A grey pixel in the mosaic is therefore one that no
        // tile covered.
        writeImage(solidImage(5, 3, QColor(90, 90, 90)), path(u"grey.bmp"_s));
        writeSolidPicture(path(u"colours/red.bmp"_s), 3, 3, QColor(255, 0, 0));
        writeSolidPicture(path(u"colours/blue.bmp"_s), 3, 3, QColor(0, 0, 255));
        QStringList arguments = {
            u"--yes"_s,     u"--main"_s,       u"grey.bmp"_s, u"--sources"_s,
            u"colours"_s,   u"--tile-width"_s, u"2"_s,        u"--tile-height"_s,
            u"2"_s,         u"--subgrid"_s,    u"1"_s,        u"--size"_s,
            u"1"_s,         u"--cheat"_s,      u"0"_s,        u"--output-file"_s,
            u"mosaic.bmp"_s};
        if (fillEdges)
            arguments << u"--fill-edges"_s;
        const BatchRun run = runBatch(arguments);
        QCOMPARE(run.exitCode, 0);
        const QImage mosaic = QImage(path(u"mosaic.bmp"_s));
        // The size stays 5 x 3 either way: filling the edges neither cuts the mosaic nor extends
        // it to whole cells.
        QCOMPARE(mosaic.size(), QSize(5, 3));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                const bool grey = mosaic.pixel(x, y) == qRgb(90, 90, 90);
                // Two whole cells fit into the width of 5 and one into the height of 3, so they
                // cover x from 0 to 3 and y from 0 to 1. Column 4 and row 2 are the strips that
                // stay grey without --fill-edges.
                QCOMPARE(grey, !fillEdges && (x >= 4 || y >= 2));
            }
    }

    void typedCheatFactorReplacesTheAutomaticOne_data()
    {
        QTest::addColumn<QString>("cheat");
        QTest::addColumn<QColor>("drawn");
        // The two colours differ by 1 in blue alone: the source picture is (100, 100, 100) and the
        // main picture's pixel (100, 100, 101). That is enough to tell which of them was drawn.
        QTest::newRow("0 draws the source picture") << u"0"_s << QColor(100, 100, 100);
        QTest::newRow("1 draws the main picture") << u"1"_s << QColor(100, 100, 101);
    }

    void typedCheatFactorReplacesTheAutomaticOne()
    {
        QFETCH(QString, cheat);
        QFETCH(QColor, drawn);
        writeTwoByTwoFixture();

        const BatchRun run =
            runBatch(twoByTwoJob() + QStringList{u"--deterministic"_s, u"--cheat"_s, cheat});
        QCOMPARE(run.exitCode, 0);
        // Pixel (1, 1) is the one cell of the fixture whose picture does not match it exactly. In
        // the other three, source and main picture have the same colour, and the factor would make
        // no difference.
        QCOMPARE(QImage(path(u"mosaic.bmp"_s)).pixelColor(1, 1), drawn);
    }

    /// The formats of Qt's image plugins, taken by the extensions asked for and decoded: each
    /// cell gets the picture of its colour.
    void extensionsTakeOtherFormats()
    {
        writeTwoByTwoFixture();
        writeSolidPicture(path(u"formats/red.PNG"_s), 3, 3, Qt::red);
        writeSolidPicture(path(u"formats/green.webp"_s), 3, 3, Qt::green);
        writeSolidPicture(path(u"formats/blue.Tiff"_s), 3, 3, Qt::blue);
        writeSolidPicture(path(u"formats/grey.jpeg"_s), 3, 3, QColor(100, 100, 100));
        // As red as red.PNG, so it would fit the first cell equally well; it has to stay out
        // because bmp is not among the extensions asked for.
        writeSolidPicture(path(u"formats/left out.bmp"_s), 3, 3, Qt::red);
        QStringList job = twoByTwoJob();
        // Swaps the source folder inside the shared argument list, finding it by its text.
        job[job.indexOf(u"./two"_s)] = u"formats"_s;
        // The list mixes letter cases and has a leading dot, and the files have cases of their
        // own: "png" has to take red.PNG, ".webp" green.webp, and "tiff" blue.Tiff.
        const BatchRun run = runBatch(job + QStringList{u"--deterministic"_s, u"--extensions"_s,
                                                        u"jpeg,png,.webp,TIF,tiff"_s,
                                                        u"--tiles-csv"_s, u"tiles.csv"_s});
        QCOMPARE(run.exitCode, 0);
        // A format that is taken by its suffix but cannot be decoded would be reported as corrupt.
        QVERIFY2(!run.err.join(u'\n').contains(u"corrupt"_s), qPrintable(run.err.join(u'\n')));
        const QByteArray csv = contentOf(path(u"tiles.csv"_s));
        // The lines are checked up to the picture's name and not the difference, since JPEG and
        // WebP need not return a colour exactly.
        for (const char *name : {"0,0,formats/red.PNG,", "0,1,formats/green.webp,",
                                 "1,0,formats/blue.Tiff,", "1,1,formats/grey.jpeg,"})
            QVERIFY2(csv.contains(name), csv.constData());
    }

    void cropCutsSourcesToTheTileShape_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("wide") << QSize(60, 20);
        QTest::newRow("tall") << QSize(20, 60);
    }

    /// A source in three bands whose middle one has the tile's shape and the main picture's
    /// colour: cut to the tile, it is examined and drawn as exactly that colour; squeezed whole,
    /// it is not.
    void cropCutsSourcesToTheTileShape()
    {
        QFETCH(QSize, size);
        // The bands lie across the longer side, 20 pixels each. A pixel at 45 along it is in band
        // 45 / 20 = 2, blue; the green band runs from 20 to 39 and is a 20 x 20 square in the
        // middle.
        const bool wide = size.width() > size.height();
        const QColor bandColours[] = {Qt::red, Qt::green, Qt::blue};
        QImage bands(size, QImage::Format_RGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                bands.setPixelColor(x, y, bandColours[(wide ? x : y) / 20]);
        writeImage(bands, path(u"bands/picture.bmp"_s));
        writeSolidPicture(path(u"green.bmp"_s), 40, 20, Qt::green);
        const QStringList job = {
            u"--yes"_s,     u"--main"_s,       u"green.bmp"_s, u"--sources"_s,
            u"bands"_s,     u"--tile-width"_s, u"20"_s,        u"--tile-height"_s,
            u"20"_s,        u"--subgrid"_s,    u"2"_s,         u"--size"_s,
            u"1"_s,         u"--cheat"_s,      u"0"_s,         u"--output-file"_s,
            u"mosaic.bmp"_s};

        // The whole picture squeezed into the tile brings red and blue with it, so it cannot match
        // green perfectly. This run also fills the tile library with the squeezed tile.
        const BatchRun squeezed = runBatch(job);
        QCOMPARE(squeezed.exitCode, 0);
        QVERIFY2(squeezed.out[1] != u"Score: 100%"_s, qPrintable(squeezed.out[1]));

        // The same job on the same library, with --crop added. A score of 100% also shows that the
        // squeezed tile stored by the run before is not used for a cropped one.
        const BatchRun cropped = runBatch(job + QStringList{u"--crop"_s});
        QCOMPARE(cropped.exitCode, 0);
        QCOMPARE(cropped.out[1], u"Score: 100%"_s);
        QCOMPARE(QImage(path(u"mosaic.bmp"_s)).convertToFormat(QImage::Format_RGB32),
                 solidImage(40, 20, Qt::green));
    }

    void reportThatCannotBeWrittenFails_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("the report") << randomGreyJob();
        // --version runs no job, so this row checks that the failure to write is noticed there
        // too.
        QTest::newRow("the version") << QStringList{u"--version"_s};
    }

    void reportThatCannotBeWrittenFails()
    {
        QFETCH(QStringList, arguments);
        writeGreyFixture();

        // /dev/full can be opened like a file but fails each write as if the disk were full, so
        // the program meets the error when it writes and not when it starts.
        const BatchRun run = runBatch(arguments, u"/dev/full"_s);
        // Code 1 although the job itself went well: a caller who does not get the report must not
        // be told that all is in order.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(
            !run.err.isEmpty() &&
                run.err.last().startsWith(u"mosark-batch: cannot write to the standard output: "_s),
            qPrintable(run.err.join(u'\n')));
    }

    void escapeCodesOnlyWhereTheTerminalTakesThem_data()
    {
        QTest::addColumn<QByteArray>("term");
        QTest::addColumn<bool>("redrawn");
        QTest::newRow("xterm") << QByteArray("xterm") << true;
        QTest::newRow("dumb") << QByteArray("dumb") << false;
        // An empty value makes runOnATerminal remove TERM from the environment instead of setting
        // it to nothing.
        QTest::newRow("unset") << QByteArray() << false;
    }

    void escapeCodesOnlyWhereTheTerminalTakesThem()
    {
        QFETCH(QByteArray, term);
        QFETCH(bool, redrawn);
        writeGreyFixture();

        const BatchRun run = runOnATerminal(randomGreyJob(), term);
        QCOMPARE(run.exitCode, 0);
        const QString shown = run.out.join(u'\n');
        QVERIFY2(shown.contains(u"Output file: "_s), qPrintable(shown));
        // ESC followed by [ begins a terminal control sequence. The terminal receives stdout and
        // stderr alike, so this one search covers progress and report.
        QCOMPARE(shown.contains(u"\x1b["_s), redrawn);
    }

    void theOutputFilesSuffixPicksTheFormat_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("more");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("png") << u"mosaic.png"_s << QStringList{} << QByteArray("png");
        QTest::newRow("jpg with its quality")
            << u"mosaic.jpg"_s << QStringList{u"--quality"_s, u"75"_s} << QByteArray("jpeg");
        // A name without a suffix is written as it stands, with the BMP format.
        QTest::newRow("no suffix") << u"mosaic"_s << QStringList{} << QByteArray("bmp");
        QTest::newRow("lossy webp")
            << u"mosaic.webp"_s << QStringList{u"--quality"_s, u"60"_s} << QByteArray("webp");
    }

    void theOutputFilesSuffixPicksTheFormat()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, more);
        QFETCH(QByteArray, format);
        const BatchRun run = runBatch(QStringList{u"--yes"_s, u"--output-file"_s, file} + more);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out.last(), u"Output file: "_s + file);
        // The reader names a format only when its decoder can read the content, so a BMP saved
        // under a .png name would not pass. The format's name is Qt's, hence jpeg for .jpg.
        QImageReader reader(path(file));
        QCOMPARE(reader.format(), format);
        QCOMPARE(reader.size(), QSize(200, 100));
    }

    /// A pyramid, its tiles and its page; run again, the same command is refused before the job
    /// rather than replace them.
    void aDeepZoomOutputIsWrittenOnceBesideItsPage()
    {
        const QStringList arguments = {u"--yes"_s, u"--output-file"_s, u"mosaic.dzi"_s,
                                       u"--quality"_s, u"80"_s};
        const BatchRun run = runBatch(arguments);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out.last(), u"Output file: mosaic.dzi"_s);
        QVERIFY(contentOf(path(u"mosaic.dzi"_s)).contains("Width=\"200\" Height=\"100\""));
        // The page must refer to the folder of tiles by a relative name, the same one that is
        // opened below.
        QVERIFY(contentOf(path(u"mosaic.html"_s)).contains("mosaic_files/"));
        // 200 x 100 pixels: level 8, 2^8 >= 200, is the mosaic, in a single tile.
        QCOMPARE(QImage(path(u"mosaic_files/8/0_0.jpg"_s)).size(), QSize(200, 100));

        // Kept so that the refused second run can be shown to have left the page byte for byte as
        // it was.
        const QByteArray page = contentOf(path(u"mosaic.html"_s));
        const BatchRun again = runBatch(arguments);
        QCOMPARE(again.exitCode, 2);
        QVERIFY2(again.err.join(u'\n').contains(
                     u"--output-file mosaic.dzi would replace 'mosaic.dzi'"_s),
                 qPrintable(again.err.join(u'\n')));
        QCOMPARE(contentOf(path(u"mosaic.html"_s)), page);
    }

    /// The mosaic goes to the standard output as it is, here a file that the shell would have
    /// opened, and the report to stderr.
    void aDashWritesTheMosaicToTheStandardOutput()
    {
        // runBatch hands this file to the process as its standard output, so BatchRun::out stays
        // empty and the mosaic is read back from the file.
        const QString captured = path(u"captured"_s);
        const BatchRun run = runBatch({u"--yes"_s, u"--output-file"_s, u"-"_s}, captured);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.err.contains(u"Output file: standard output"_s));
        // The bytes are decoded as they came, with the format given. A report line written ahead
        // of them on the same output would make this fail.
        const QImage mosaic = QImage::fromData(contentOf(captured), "BMP");
        QCOMPARE(mosaic.size(), QSize(200, 100));
    }

    void noMosaicIsWrittenToATerminal()
    {
        // The terminal stands for stdout and stderr together, so the refusal is found in out, not
        // in err.
        const BatchRun run = runOnATerminal({u"--yes"_s, u"--output-file"_s, u"-"_s}, "xterm");
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.out.join(u'\n').contains(u"not written to a terminal"_s),
                 qPrintable(run.out.join(u'\n')));
    }

    void aFifoOrADeviceIsWrittenStraightInto_data()
    {
        QTest::addColumn<bool>("device");
        QTest::newRow("FIFO") << false;
        QTest::newRow("device node") << true;
    }

    void aFifoOrADeviceIsWrittenStraightInto()
    {
        QFETCH(bool, device);
        const QString target = path(u"target"_s);
        const QByteArray name = QFile::encodeName(target);
        // Making a device node takes a privilege that ordinary users lack, so the row is skipped
        // where mknod fails.
        if (device && ::mknod(name.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            QSKIP("no device node can be made here");
        if (!device)
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        QByteArray received;
        std::thread reader;
        // Opening a FIFO waits until the other end is opened too. The reader therefore needs its
        // own thread, started before the program; read afterwards on this thread, the program and
        // the test would wait for each other.
        if (!device)
            reader = std::thread([&] { received = contentOf(target); });
        const BatchRun run = runBatch({u"--yes"_s, u"--output-file"_s, u"target"_s});
        // Joined before the first check that could leave the function, since destroying a thread
        // that is still joinable ends the whole test program. The join also makes received safe to
        // read here.
        if (reader.joinable())
            reader.join();
        // A file system mounted without devices lets the node be made but not opened, which is a
        // property of the machine and not of the program.
        if (device && run.exitCode != 0 && run.err.join(u'\n').contains(u"Permission denied"_s))
            QSKIP("the temporary folder takes no devices");
        QCOMPARE(run.exitCode, 0);
        struct stat status;
        // lstat looks at the name itself. A program that wrote a temporary file and renamed it
        // over the target would have left a regular file here.
        QCOMPARE(::lstat(name.constData(), &status), 0);
        QVERIFY(device ? S_ISCHR(status.st_mode) : S_ISFIFO(status.st_mode));
        if (!device)
            QCOMPARE(QImage::fromData(received, "BMP").size(), QSize(200, 100));
    }

    /// Whatever stands at the dated name (here at the names of the next seconds) is left alone
    /// and the report names the file written; runs at the same time each keep their mosaic.
    void noMosaicIsLostToAName()
    {
        QVERIFY(QDir(m_dir->path()).mkdir(u"out"_s));
        // The program picks the name from its own clock a moment later, so the names of the next
        // 30 seconds are all occupied before it starts.
        const QDateTime now = QDateTime::currentDateTime();
        // Each name becomes a link to a file that does not exist. Such a link looks absent to a
        // check that follows it, and opening it for writing would create out/target, so the test
        // catches both mistakes.
        for (int second = 0; second < 30; ++second)
            QVERIFY(
                QFile::link(u"target"_s, path(u"out/"_s + OutputFileName(now.addSecs(second)))));
        const BatchRun run = runBatch({u"--yes"_s, u"--output"_s, u"out"_s});
        QCOMPARE(run.exitCode, 0);
        // The next free name is the dated one with -2 before the suffix, and the report has to
        // give that name.
        QVERIFY2(run.out.last().endsWith(u"-2.bmp"_s), qPrintable(run.out.last()));
        QVERIFY(QFileInfo(path(run.out.last().section(u"Output file: "_s, 1))).isFile());
        QVERIFY(!QFileInfo::exists(path(u"out/target"_s)));

        QVERIFY(QDir(m_dir->path()).mkdir(u"many"_s));
        // All three are started before any is awaited, so they can reach the same second and want
        // the same dated name in one folder.
        QProcess runs[3];
        for (QProcess &batch : runs) {
            batch.setWorkingDirectory(m_dir->path());
            batch.start(QStringLiteral(MOSARK_BATCH_PATH),
                        {u"--yes"_s, u"--quiet"_s, u"--output"_s, u"many"_s});
        }
        QSet<QString> reported;
        for (QProcess &batch : runs) {
            QVERIFY(batch.waitForFinished(60000));
            QCOMPARE(batch.exitCode(), 0);
            reported << linesOf(batch.readAllStandardOutput()).last();
        }
        // Three different names reported and three files found: no run replaced another's mosaic
        // or reported a name it did not write.
        QCOMPARE(reported.size(), 3);
        QCOMPARE(QDir(path(u"many"_s)).entryList(QDir::Files).size(), 3);
    }

    // Each row is refused before the job, and its reason is a part of the single line printed. The
    // rows on overlapping files name one file in two ways, since comparing the texts of the paths
    // would miss them.
    void pathsThatCannotWorkAreRefused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("reason");
        QTest::newRow("mosaic over the main picture")
            << QStringList{u"--output-file"_s, u"./main.bmp"_s}
            << u"--main and --output-file name the same file"_s;
        QTest::newRow("CSV over the mosaic")
            << QStringList{u"--output-file"_s, u"x.bmp"_s, u"--tiles-csv"_s, u"./x.bmp"_s}
            << u"--output-file and --tiles-csv name the same file"_s;
        QTest::newRow("CSV over the main picture")
            << QStringList{u"--tiles-csv"_s, u"main.bmp"_s} << u"--main and --tiles-csv"_s;
        // The path leaves the folder and enters it again, yet names the same green.bmp. The
        // message quotes it as it was typed.
        QTest::newRow("mosaic over a source picture")
            << QStringList{u"--output-file"_s, u"source_pictures/more/../more/green.bmp"_s}
            << u"--output-file names a source picture, 'source_pictures/more/../more/green.bmp'"_s;
        // photo.png lies outside the source folder and has a suffix of its own, but it is a link
        // that the test makes to blue.jpg.
        QTest::newRow("mosaic over a link to a source picture")
            << QStringList{u"--output-file"_s, u"photo.png"_s}
            << u"--output-file names a source picture, 'photo.png'"_s;
        // The reverse case: here the source folder is given through a link and the output file by
        // its real path.
        QTest::newRow("mosaic over a source picture through a link to the sources")
            << QStringList{u"--sources"_s, u"sources-link"_s, u"--output-file"_s,
                           u"source_pictures/blue.jpg"_s}
            << u"--output-file names a source picture"_s;
        QTest::newRow("CSV over a source picture")
            << QStringList{u"--tiles-csv"_s, u"./source_pictures/red.bmp"_s}
            << u"--tiles-csv names a source picture"_s;
        QTest::newRow("empty sources")
            << QStringList{u"--sources"_s, u""_s} << u"--sources names no folder."_s;
        QTest::newRow("empty output")
            << QStringList{u"--output"_s, u""_s} << u"--output names no folder."_s;
        QTest::newRow("missing sources") << QStringList{u"--sources"_s, u"nowhere"_s}
                                         << u"The source folder 'nowhere/' does not exist."_s;
        QTest::newRow("sources a file") << QStringList{u"--sources"_s, u"main.bmp"_s}
                                        << u"The source folder 'main.bmp/' is not a folder."_s;
        QTest::newRow("output folder and output file")
            << QStringList{u"--output"_s, u"."_s, u"-o"_s, u"x.bmp"_s}
            << u"--output and --output-file cannot be given together"_s;
        QTest::newRow("JSON report over the main picture")
            << QStringList{u"--report-json"_s, u"main.bmp"_s}
            << u"--main and --report-json name the same file"_s;
        QTest::newRow("mosaic and JSON report both on stdout")
            << QStringList{u"-o"_s, u"-"_s, u"--report-json"_s, u"-"_s}
            << u"cannot both take the standard output"_s;
        QTest::newRow("no threads") << QStringList{u"--threads"_s, u"0"_s}
                                    << u"--threads takes a whole number from 1 to 1024, not '0'."_s;
        QTest::newRow("a mistyped option")
            << QStringList{u"--tile-widht"_s, u"5"_s}
            << u"Unknown option 'tile-widht'. Did you mean --tile-width?"_s;
        // A shortened name is not accepted in place of the option, even where a single one could
        // be meant; it is answered with a suggestion.
        QTest::newRow("a shortened option")
            << QStringList{u"--quie"_s} << u"Unknown option 'quie'. Did you mean --quiet?"_s;
        QTest::newRow("missing output folder")
            << QStringList{u"--output"_s, u"missing"_s} << u"'missing/' does not exist."_s;
        QTest::newRow("output folder a file")
            << QStringList{u"--output"_s, u"main.bmp"_s} << u"'main.bmp/' is not a folder."_s;
        QTest::newRow("output file in a missing folder")
            << QStringList{u"--output-file"_s, u"missing/x.png"_s} << u"does not exist."_s;
        QTest::newRow("pyramid in a missing folder")
            << QStringList{u"--output-file"_s, u"missing/x.dzi"_s} << u"does not exist."_s;
        QTest::newRow("output file a folder")
            << QStringList{u"--output-file"_s, u"source_pictures"_s} << u"names a folder"_s;
        // The list in the message depends on the formats Qt finds on the machine, so the expected
        // text stops after the first four.
        QTest::newRow("unknown suffix")
            << QStringList{u"--output-file"_s, u"x.gif"_s}
            << u"Cannot write 'x.gif': this machine writes pictures ending in .bmp, .png, .jpg, .jpeg"_s;
        QTest::newRow("quality of a PNG")
            << QStringList{u"--output-file"_s, u"x.png"_s, u"--quality"_s, u"80"_s}
            << u"--quality applies to a JPEG, WebP or Deep Zoom output file only"_s;
        QTest::newRow("quality above 100")
            << QStringList{u"--output-file"_s, u"x.jpg"_s, u"--quality"_s, u"101"_s}
            << u"The quality must be a whole number from 0 to 100"_s;
        QTest::newRow("no repeats") << QStringList{u"--max-repeats"_s, u"0"_s}
                                    << u"--max-repeats takes a whole number from 1"_s;
        QTest::newRow("distance not whole") << QStringList{u"--min-distance"_s, u"1.5"_s}
                                            << u"--min-distance takes a whole number from 1"_s;
    }

    void pathsThatCannotWorkAreRefused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, reason);
        // Both links are made in each row, also where the row does not use them, and before the
        // list of files is taken, so that they belong to the state that must not change.
        QVERIFY(QFile::link(u"source_pictures/blue.jpg"_s, path(u"photo.png"_s)));
        QVERIFY(QFile::link(u"source_pictures"_s, path(u"sources-link"_s)));
        const QStringList before = QDir(m_dir->path()).entryList(QDir::Files);
        const QStringList pictures = {u"main.bmp"_s, u"source_pictures/red.bmp"_s,
                                      u"source_pictures/blue.jpg"_s,
                                      u"source_pictures/more/green.bmp"_s};
        QByteArrayList contents;
        // The contents are kept as well as the names, because a picture that was overwritten would
        // still be listed under its name.
        for (const QString &picture : pictures)
            contents << contentOf(path(picture));
        const BatchRun run = runBatch(QStringList{u"--yes"_s} + arguments);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.err.size(), 1);
        QVERIFY2(run.err[0].startsWith(u"mosark-batch: "_s) && run.err[0].contains(reason),
                 qPrintable(run.err[0]));
        // No file was added or removed in the folder, not even an empty one opened to try whether
        // it can be written.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), before);
        for (qsizetype k = 0; k < pictures.size(); ++k)
            QCOMPARE(contentOf(path(pictures[k])), contents[k]);
    }

    void repetitionRulesAreReported()
    {
        // Three pictures for eight cells, each at most twice: two cells break the rule.
        const BatchRun run = runBatch({u"--yes"_s, u"--deterministic"_s, u"--max-repeats"_s, u"2"_s,
                                       u"--output-file"_s, u"mosaic.bmp"_s});
        QCOMPARE(run.exitCode, 0);
        // The count of broken cells adds a fourth line, between the score and the output file.
        QCOMPARE(run.out.size(), 4);
        QCOMPARE(run.out[2], u"Cells that broke the repetition rules: 2"_s);
    }

    void tileLibraryNeverChangesAResult_data()
    {
        QTest::addColumn<Between>("between");
        QTest::newRow("every picture from the library") << Between::Nothing;
        QTest::newRow("a picture replaced under its name") << Between::PictureReplaced;
        QTest::newRow("a picture rewritten in place") << Between::PictureRewritten;
        QTest::newRow("a picture rewritten in place, its times set back")
            << Between::PictureRestored;
        QTest::newRow("a damaged library") << Between::LibraryDamaged;
        QTest::newRow("a library cut short") << Between::LibraryCutShort;
        QTest::newRow("a library of another user") << Between::LibraryOfAnotherUser;
    }

    /// A run after one that filled the library gives the mosaic, the placement, the report and
    /// the progress, warnings included, of a run without it; a library that cannot be used
    /// adds one line. After a damaged one, the next run takes every picture from the library
    /// again.
    void tileLibraryNeverChangesAResult()
    {
        QFETCH(Between, between);
        // Leaves before any run, since chown to another user would fail without root's rights.
        if (between == Between::LibraryOfAnotherUser && ::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        writeGreyFixture();
        // A 21st file that no decoder can read. Its warning has to appear in the runs with and
        // without the library alike.
        writeTextFile(path(u"greys/broken.jpg"_s), "not a picture");
        const LibraryRun first = runGreyJob();
        QCOMPARE(first.run.exitCode, 0);
        QVERIFY(first.run.err.contains(u"1 pictures will be ignored because they are corrupt."_s));

        const QString library = path(u"cache/mosark/tiles.sqlite"_s);
        const QString picture = path(u"greys/05.bmp"_s);
        // Without this check a program that keeps no library at all would pass most of what
        // follows.
        QVERIFY(QFileInfo::exists(library));
        switch (between) {
        case Between::Nothing:
            break;
        case Between::PictureReplaced:
            writeSolidPicture(path(u"new.bmp"_s), 4, 4, Qt::red);
            // std::rename replaces the existing picture in one step, whereas QFile::rename refuses
            // a name that is taken. new.bmp is first written outside greys, so it is not scanned
            // as a further source.
            QVERIFY(std::rename(qPrintable(path(u"new.bmp"_s)), qPrintable(picture)) == 0);
            break;
        case Between::PictureRewritten:
            QTest::qWait(20); // a modification time of its own
            writeSolidPicture(picture, 4, 4, Qt::red);
            break;
        case Between::PictureRestored: {
            // As a copy that keeps the times does: the same file, size and modification time.
            struct stat before;
            QCOMPARE(::stat(qPrintable(picture), &before), 0);
            writeSolidPicture(picture, 4, 4, Qt::red);
            // utimensat takes the access time first and the modification time second, with their
            // nanoseconds. The status change time is set by the system and cannot be put back this
            // way.
            const timespec times[2] = {before.st_atim, before.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, qPrintable(picture), times, 0), 0);
            struct stat after;
            QCOMPARE(::stat(qPrintable(picture), &after), 0);
            // Checks that the disguise worked: the picture was overwritten in place, has the same
            // 4 x 4 size in bytes, and got back its modification time. If not, the row would test
            // the easier case above.
            QVERIFY(after.st_ino == before.st_ino && after.st_size == before.st_size &&
                    after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
            break;
        }
        case Between::LibraryOfAnotherUser:
            QCOMPARE(::chown(qPrintable(library), 65534, 65534), 0);
            break;
        case Between::LibraryDamaged: {
            QFile file(library);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // ReadWrite does not cut the file, so this spoils its first 4096 bytes and leaves
            // whatever follows them.
            file.write(QByteArray(4096, 'x'));
            break;
        }
        case Between::LibraryCutShort:
            QVERIFY(QFile::resize(library, QFileInfo(library).size() / 3));
            break;
        }

        // The run with the library and the run without it both come after the change, so they see
        // the same pictures. Each overwrites the files of the one before, which is why runGreyJob
        // returns their contents.
        const LibraryRun second = runGreyJob();
        const LibraryRun without = runGreyJob({u"--no-cache"_s});
        QCOMPARE(second.run.exitCode, 0);
        QCOMPARE(second.mosaic, without.mosaic);
        QCOMPARE(second.csv, without.csv);
        QCOMPARE(second.run.out, without.run.out);
        const bool damaged =
            between == Between::LibraryDamaged || between == Between::LibraryCutShort;
        // Works on a copy: the line about the library is taken out and counted, one for a library
        // that cannot be used and none otherwise. What remains must equal the stderr of the run
        // without a library, in the same order.
        QStringList errors = second.run.err;
        QCOMPARE(errors.removeIf(
                     [](const QString &line) { return line.startsWith(u"The tile library "_s); }),
                 damaged || between == Between::LibraryOfAnotherUser ? 1 : 0);
        QCOMPARE(errors, without.run.err);
        // Red in place of a grey has to change the placement. If it did not, the library would
        // have supplied the old tile, and comparing with the first run shows it.
        if (between == Between::PictureReplaced || between == Between::PictureRewritten ||
            between == Between::PictureRestored)
            QVERIFY2(second.csv != first.csv, "the changed picture counts");
        else
            QCOMPARE(second.csv, first.csv);
        if (damaged) {
            // The second run must have replaced the unusable library with a good one, because this
            // run takes its pictures from it again.
            const LibraryRun third = runGreyJob({u"--timings"_s});
            QCOMPARE(third.mosaic, without.mosaic);
            QCOMPARE(third.run.err.last().simplified(),
                     u"Source pictures from the tile library 20 of 21"_s); // all but broken.jpg
        }
    }

    void everyThreadCountGivesTheSameFile_data()
    {
        QTest::addColumn<QSize>("mainSize");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<bool>("heifSources"); // a HEIC and an AVIF among the sources
        QTest::addColumn<QStringList>("rules");
        QTest::newRow("one pixel, BMP")
            << QSize(1, 1) << u"2"_s << u"bmp"_s << false << QStringList();
        // At three bytes a pixel, a row of 13 x 2 = 26 pixels takes 78 bytes, which a BMP fills up
        // to 80. Wrong padding would show at the seams between the parts drawn by different
        // threads.
        QTest::newRow("rows that a BMP pads, size 2")
            << QSize(13, 9) << u"2"_s << u"bmp"_s << false << QStringList();
        QTest::newRow("rows that a BMP pads, size 3.2")
            << QSize(11, 7) << u"3.2"_s << u"bmp"_s << false << QStringList();
        QTest::newRow("PNG") << QSize(13, 9) << u"2"_s << u"png"_s << false << QStringList();
        QTest::newRow("JPEG") << QSize(13, 9) << u"2"_s << u"jpg"_s << false << QStringList();
        QTest::newRow("TIFF") << QSize(13, 9) << u"3.2"_s << u"tif"_s << false << QStringList();
        QTest::newRow("HEIC and AVIF sources")
            << QSize(13, 9) << u"2"_s << u"bmp"_s << true << QStringList();
        // The noise picture is cut into 20 x 15 cells, so a distance of 32767 reaches from each
        // cell to all the others and the rule can never be satisfied by going further away.
        QTest::newRow("distance that spans the grid")
            << QSize(40, 30) << u"2"_s << u"bmp"_s << false
            << QStringList{u"--min-distance"_s, u"32767"_s};
        // 20 x 15 cells are 300, so the limit of 300 repeats is in force but cannot be exceeded;
        // the distance of 2 does the restricting.
        QTest::newRow("distance 2 and repeats")
            << QSize(40, 30) << u"2"_s << u"bmp"_s << false
            << QStringList{u"--min-distance"_s, u"2"_s, u"--max-repeats"_s, u"300"_s};
    }

    /// A main picture of noise, with or without repetition rules: one thread without the tile
    /// library writes a new file; two threads filling the library replace it, and eight threads
    /// taking every tile from the library write the standard output (a BMP) or replace the file
    /// again. Each gives the same bytes.
    void everyThreadCountGivesTheSameFile()
    {
        QFETCH(QSize, mainSize);
        QFETCH(QString, size);
        QFETCH(QString, suffix);
        QFETCH(bool, heifSources);
        QFETCH(QStringList, rules);
        if (!pictureFormatOf(u"mosaic."_s + suffix))
            QSKIP("Qt's image plugins for this format are not installed");
        // The pattern comes from a formula and not from a random source, so a failing row can be
        // repeated with the same picture.
        QImage main(mainSize, QImage::Format_RGB32);
        for (int y = 0; y < mainSize.height(); ++y)
            for (int x = 0; x < mainSize.width(); ++x)
                main.setPixel(x, y,
                              qRgb((x * 97 + y * 31) & 255, (x * y * 13) & 255, (y * 71) & 255));
        writeImage(main, path(u"noise.bmp"_s));
        if (heifSources) {
            const QImage picture = main.scaled(24, 16);
            writeTextFile(path(u"source_pictures/noise.heic"_s), heifBytes(picture, false));
            writeTextFile(path(u"source_pictures/noise.avif"_s), heifBytes(picture, true));
        }
        // The three pictures from init, and the two written above in the HEIF row. The extension
        // list is the same in all rows, since the others hold no such files.
        const QString count = QString::number(heifSources ? 5 : 3);
        const QStringList extensions{u"--extensions"_s, u"bmp,jpg,heic,avif"_s};
        const QString output = u"mosaic."_s + suffix;
        // Runs the job with the given thread count and returns the last stderr line, which
        // --timings makes the library's count, with the mosaic's bytes. The bytes come from the
        // captured standard output if extra holds "-", and from the output file otherwise.
        const auto run = [&](const QString &threads, const QStringList &extra) {
            const QString captured = path(u"captured"_s);
            const BatchRun done = runBatch(
                QStringList{u"--yes"_s, u"--main"_s, u"noise.bmp"_s, u"--tile-width"_s, u"2"_s,
                            u"--tile-height"_s, u"2"_s, u"--subgrid"_s, u"2"_s, u"--size"_s, size,
                            u"--seed"_s, u"3"_s, u"--threads"_s, threads, u"--timings"_s} +
                    extensions + rules + extra,
                captured);
            if (done.exitCode != 0)
                qWarning() << done.err;
            return std::pair{done.err.isEmpty() ? QString() : done.err.last().simplified(),
                             extra.contains(u"-"_s) ? contentOf(captured)
                                                    : contentOf(path(output))};
        };
        // The reference: one thread, no library. It must run first, because it creates the file
        // that the second run is to replace, and with --no-cache it leaves the library empty for
        // that run.
        const auto alone = run(u"1"_s, {u"--no-cache"_s, u"--output-file"_s, output});
        QVERIFY(!alone.second.isEmpty());
        const auto filling = run(u"2"_s, {u"--output-file"_s, output});
        // None of the pictures may come from the library yet; a higher count would mean that the
        // run did not fill it itself.
        QCOMPARE(filling.first, u"Source pictures from the tile library 0 of "_s + count);
        QVERIFY2(filling.second == alone.second, "two threads filling the library");
        // The standard output gives a BMP, as no suffix names a format, so it can be compared only
        // in the BMP rows. The others write the file again.
        const auto fromLibrary =
            run(u"8"_s, {u"--output-file"_s, suffix == u"bmp"_s ? u"-"_s : output});
        QCOMPARE(fromLibrary.first,
                 u"Source pictures from the tile library "_s + count + u" of "_s + count);
        QVERIFY2(fromLibrary.second == alone.second, "eight threads taking the library's tiles");
    }

    /// Two jobs fill one library at the same time, then two more take from it at the same
    /// time: each gives the mosaic of a job without the library.
    void jobsShareTheLibraryAtOnce()
    {
        writeGreyFixture();
        // The 300 extra pictures lie below greys and are scanned with it. Their widths run from 3
        // to 7 and their colours vary: number 100 is (188, 20, 84), from 700, 1300 and 2900 modulo
        // 256.
        for (int k = 0; k < 300; ++k)
            writeSolidPicture(path(u"greys/more/%1.bmp"_s.arg(k)), 3 + k % 5, 4,
                              QColor::fromRgb(k * 7 % 256, k * 13 % 256, k * 29 % 256));
        const LibraryRun without = runGreyJob({u"--no-cache"_s});
        QCOMPARE(without.run.exitCode, 0);
        // Both jobs of the first round find no library and fill it together; those of the second
        // round find it filled.
        for (int round = 0; round < 2; ++round) {
            // A QProcess can be neither copied nor moved, so the vector holds pointers to them.
            std::vector<std::unique_ptr<QProcess>> jobs;
            for (int k = 0; k < 2; ++k) {
                jobs.push_back(std::make_unique<QProcess>());
                // The seed is the one runGreyJob uses, which makes the mosaics comparable with the
                // run without the library. The two jobs share everything but the name of their
                // output file.
                start(*jobs.back(), QStringLiteral(MOSARK_BATCH_PATH),
                      randomGreyJob() + QStringList{
                                            u"--seed"_s,
                                            u"7"_s,
                                            u"--output-file"_s,
                                            u"shared%1.bmp"_s.arg(k),
                                        });
            }
            for (int k = 0; k < 2; ++k) {
                const BatchRun run = finished(*jobs[std::size_t(k)]);
                QCOMPARE(run.exitCode, 0);
                // A job that found the library busy must not report it as unusable either; waiting
                // or going without it has to stay silent.
                QVERIFY2(run.err.filter(u"tile library"_s).isEmpty(),
                         qPrintable(run.err.join(u'\n')));
                QCOMPARE(contentOf(path(u"shared%1.bmp"_s.arg(k))), without.mosaic);
            }
        }
    }

private:
    // For the test's own access to files. The program itself gets the relative names, as it runs
    // in this folder.
    QString path(const QString &relative) const { return m_dir->filePath(relative); }

    /// Runs mosark-batch (or program) in the temporary folder, its stdout written to
    /// standardOutputFile when one is named.
    BatchRun runBatch(const QStringList &arguments, const QString &standardOutputFile = {},
                      const QString &program = QStringLiteral(MOSARK_BATCH_PATH)) const
    {
        QProcess process;
        // Once the output goes to a file, QProcess has nothing to read, and BatchRun::out is
        // empty.
        if (!standardOutputFile.isEmpty())
            process.setStandardOutputFile(standardOutputFile);
        start(process, program, arguments);
        return finished(process);
    }

    /// Runs mosark-batch with the terminal of script(1) as its controlling terminal, stdin,
    /// stdout and stderr, and TERM as given (unset when empty); the terminal's output comes in
    /// BatchRun::out. redirection follows the command in the shell ("2>log"); typed is what
    /// is typed on the terminal.
    BatchRun runOnATerminal(const QStringList &arguments, const QByteArray &term,
                            const QString &redirection = {}, const QByteArray &typed = {}) const
    {
        QStringList words{QStringLiteral(MOSARK_BATCH_PATH)};
        words += arguments;
        // script passes its command to a shell, so each word is put in single quotes. A quote
        // inside a word closes the quoting, is written escaped and opens it again: it's becomes
        // 'it'\''s'.
        for (QString &word : words)
            word = u'\'' + word.replace(u'\'', u"'\\''"_s) + u'\'';
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (term.isEmpty())
            environment.remove(u"TERM"_s);
        else
            environment.insert(u"TERM"_s, QString::fromLatin1(term));
        QProcess process;
        process.setProcessEnvironment(environment);
        // --return makes script end with the exit code of the command, on which the tests depend,
        // and /dev/null takes the recording it would otherwise keep in a file. The redirection
        // stays unquoted so that the shell acts on it.
        start(process, u"script"_s,
              {u"--quiet"_s, u"--return"_s, u"--command"_s, words.join(u' ') + u' ' + redirection,
               u"/dev/null"_s},
              typed);
        return finished(process);
    }

    /// Starts program in the temporary folder, with a tile library of the test's own, in a
    /// session of its own: no terminal that runs the tests is ever asked a question.
    void start(QProcess &process, const QString &program, const QStringList &arguments,
               const QByteArray &input = {}) const
    {
        // Runs in the child between fork and exec, where few calls are allowed; setsid is one of
        // them. It detaches the process from the terminal of whoever runs the tests.
        process.setChildProcessModifier([] { ::setsid(); });
        process.setWorkingDirectory(m_dir->path());
        // An empty environment on a QProcess means that it inherits the parent's. The system's is
        // therefore filled in here, so that adding one variable does not remove all the others,
        // and an environment set by the caller is kept.
        QProcessEnvironment environment = process.processEnvironment().isEmpty()
                                              ? QProcessEnvironment::systemEnvironment()
                                              : process.processEnvironment();
        // The library then lies at cache/mosark/tiles.sqlite in the temporary folder, where the
        // tests find it and damage it.
        environment.insert(u"XDG_CACHE_HOME"_s, path(u"cache"_s));
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        process.write(input);
        // Closing the channel gives the program the end of input after the typed text, or at once
        // if there is none, so it cannot wait for more.
        process.closeWriteChannel();
    }

    BatchRun finished(QProcess &process) const
    {
        // Waits for at most a minute. The warning names the command, which the failing comparison
        // in the test would not show.
        if (!process.waitForFinished(60000))
            qWarning() << process.program() << "did not finish" << process.arguments();
        // The exit code has a meaning only after a normal exit, so a crash is reported as -1.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                linesOf(process.readAllStandardOutput()), linesOf(process.readAllStandardError())};
    }

    /// One run of the grey job, seeded, with what it wrote.
    struct LibraryRun
    {
        BatchRun run;
        QByteArray mosaic;
        QByteArray csv;
    };

    // The seed and the file names are fixed, so two calls differ only by extra and by the state of
    // the pictures and the library. The files are read at once because the next call overwrites
    // them.
    LibraryRun runGreyJob(const QStringList &extra = {}) const
    {
        LibraryRun result;
        result.run = runBatch(randomGreyJob() + extra +
                              QStringList{u"--seed"_s, u"7"_s, u"--output-file"_s, u"mosaic.bmp"_s,
                                          u"--tiles-csv"_s, u"tiles.csv"_s});
        result.mosaic = contentOf(path(u"mosaic.bmp"_s));
        result.csv = contentOf(path(u"tiles.csv"_s));
        return result;
    }

    /// A 40 x 40 grey ramp and twenty greys, so that the random rule has many near choices.
    void writeGreyFixture()
    {
        // Red and green rise with x, from 0 to 39 x 6 = 234, and blue rises with y, so the cells
        // differ along both axes and not all are pure greys.
        QImage ramp(40, 40, QImage::Format_RGB32);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                ramp.setPixelColor(x, y, QColor::fromRgb(x * 6, x * 6, y * 6));
        writeImage(ramp, path(u"ramp.bmp"_s));
        // The greys go from 0 to 19 x 13 = 247 in steps of 13. The names are padded to two digits,
        // 00.bmp to 19.bmp; the library test relies on 05.bmp.
        for (int k = 0; k < 20; ++k)
            writeSolidPicture(path(u"greys/%1.bmp"_s.arg(k, 2, 10, QLatin1Char('0'))), 4, 4,
                              QColor::fromRgb(k * 13, k * 13, k * 13));
    }

    static QStringList randomGreyJob()
    {
        // Tiles of 2 x 2 pixels at size 1 make 400 cells of the 40 x 40 ramp. Randomness 2 is the
        // lowest value allowed, and without a limit no near picture is ruled out by its
        // difference.
        return {u"--yes"_s, u"--main"_s,       u"ramp.bmp"_s, u"--sources"_s,
                u"greys"_s, u"--tile-width"_s, u"2"_s,        u"--tile-height"_s,
                u"2"_s,     u"--subgrid"_s,    u"1"_s,        u"--size"_s,
                u"1"_s,     u"--randomness"_s, u"2"_s,        u"--no-limit"_s};
    }

    /// A 2 x 2 main picture whose cells are one pixel each, and a picture for every cell; the
    /// bottom right cell (100, 100, 101) is nearest to grey (100, 100, 100).
    void writeTwoByTwoFixture()
    {
        QImage main(2, 2, QImage::Format_RGB32);
        main.setPixelColor(0, 0, Qt::red);
        main.setPixelColor(0, 1, Qt::green);
        main.setPixelColor(1, 0, Qt::blue);
        main.setPixelColor(1, 1, QColor(100, 100, 101));
        writeImage(main, path(u"two.bmp"_s));
        // The name is awkward on purpose: quotes, a comma and a space are what the CSV has to
        // handle.
        writeSolidPicture(path(u"two/red \"quoted\", name.bmp"_s), 3, 3, Qt::red);
        writeSolidPicture(path(u"two/green.bmp"_s), 3, 3, Qt::green);
        writeSolidPicture(path(u"two/blue.bmp"_s), 3, 3, Qt::blue);
        writeSolidPicture(path(u"two/grey.bmp"_s), 3, 3, QColor(100, 100, 100));
    }

    static QStringList twoByTwoJob()
    {
        // The folder is written as ./two, which the CSV test expects back in the names, and
        // extensionsTakeOtherFormats searches for this exact text to replace it.
        return {u"--yes"_s, u"--main"_s,        u"two.bmp"_s,   u"--sources"_s,
                u"./two"_s, u"--tile-width"_s,  u"1"_s,         u"--tile-height"_s,
                u"1"_s,     u"--subgrid"_s,     u"1"_s,         u"--size"_s,
                u"1"_s,     u"--output-file"_s, u"mosaic.bmp"_s};
    }

    // Owns the folder of the running test; the files are deleted with it when init puts a new one
    // in its place.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Counts on across the calls of one test object and is not reset by init, so a file name built
    // from it is not used twice.
    int m_runs = 0;
};

// Provides main and runs the private slots as tests. As the class is declared in a .cpp file, its
// generated meta-object code has to be included at the end.
QTEST_MAIN(TstBatch)
#include "tst_batch.moc"
