/*
 * Turns the program's arguments into BatchOptions, or into a message to show: the help, the
 * version or a usage error. One table declares the options, each with a function that applies its
 * value or returns the reason for refusing it. parseCommandLine lets QCommandLineParser split the
 * arguments, then walks the table and applies what was given in the table's order, whatever order
 * the user typed. Some options rely on that, because they look at what an earlier one has set. The
 * same table feeds the help, the guess at a mistyped name and optionSetting, which finds the
 * option behind a job field.
 */
#include "commandline.h"

#include "console.h"
#include "imaging/jpegwriting.h"
#include "imaging/pictureformat.h"
#include "outputpaths.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

/// As the window's folder fields do when they lose the focus.
QString withFinalSlash(QString folder)
{
    // "/a/b" becomes "/a/b/" and "/a/b/" stays as it is. An empty text would become "/", so
    // callers must rule it out first.
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

// Both bounds are allowed. Text with anything after the number, such as "12x", and numbers too
// large for 64 bits fail the conversion and give nothing, just as a number out of range does.
std::optional<qint64> wholeNumberIn(const QString &text, qint64 lowest, qint64 highest)
{
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    if (!ok || number < lowest || number > highest)
        return std::nullopt;
    return number;
}

/// The extensions of a comma-separated list, each with or without its dot; nothing when one is
/// empty or holds more than letters and digits.
std::optional<QStringList> extensionsIn(const QString &list)
{
    // The capture leaves the dot out, so "jpg, .PNG" gives jpg and PNG. "jpg,,png" is refused for
    // its empty item and "tar.gz" for its inner dot. Static, so that the expression is compiled
    // only once.
    static const QRegularExpression extension(u"^\\.?([A-Za-z0-9]+)$"_s);
    QStringList extensions;
    for (const QString &item : list.split(u',')) {
        const QRegularExpressionMatch match = extension.match(item.trimmed());
        if (!match.hasMatch())
            return std::nullopt;
        extensions << match.captured(1);
    }
    return extensions;
}

// The pointer to --help is added after the reason, so a reason has to be a whole sentence with its
// own full stop.
CommandLine usageError(const QString &reason)
{
    CommandLine result;
    result.request = CommandLine::Request::UsageError;
    result.message = reason + u" Try '"_s + ProgramName + u" --help'."_s;
    return result;
}

// For the requests that end with a text on the screen and run no job; the options in the result
// stay at their defaults.
CommandLine shown(CommandLine::Request request, const QString &message)
{
    CommandLine result;
    result.request = request;
    result.message = message;
    return result;
}

/// The randomness slider's range, and the largest seed that a 32-bit float holds exactly.
constexpr qint64 LowestRandomness = 2;
constexpr qint64 HighestRandomness = 60;
// This is 2 to the power of 24. The next whole number, 16777217, has no float of its own and would
// be rounded to a neighbour, so that two different seeds would give the same run.
constexpr qint64 HighestSeed = 16777216;
/// Far beyond any machine's cores; more threads only wait on each other.
constexpr qint64 MostThreads = 1024;

/// The fewest single-letter insertions, deletions and substitutions that turn one word into
/// the other.
qsizetype editDistance(QStringView one, QStringView other)
{
    // Only one row of the usual table is kept. After round i, row[j] is the distance between the
    // first i letters of one and the first j letters of other; before the first round it is j, the
    // letters to insert into an empty word.
    std::vector<qsizetype> row(std::size_t(other.size()) + 1);
    for (std::size_t k = 0; k < row.size(); ++k)
        row[k] = qsizetype(k);
    for (qsizetype i = 1; i <= one.size(); ++i) {
        // The previous row's value one column to the left, saved here because the next line
        // overwrites it.
        qsizetype diagonal = row[0];
        row[0] = i;
        for (qsizetype j = 1; j <= other.size(); ++j) {
            // Still the previous row's value; it is kept because it becomes the diagonal of the
            // next column.
            const qsizetype above = row[std::size_t(j)];
            // The cheapest of dropping a letter of one, inserting a letter of other, and keeping
            // or replacing the current letter. Turning "sed" into "seed" takes one insertion and
            // gives 1. Letters of different case count as different.
            row[std::size_t(j)] = std::min({above + 1, row[std::size_t(j - 1)] + 1,
                                            diagonal + (one[i - 1] == other[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

/// The option name nearest to a mistyped one, when one is near enough to be what was meant:
/// one that starts with it, or one a few letters away.
std::optional<QString> nearestOption(const QString &typed, const QStringList &names)
{
    // With one or two letters nearly every short name would be near enough, so no guess is made.
    if (typed.size() < 3)
        return std::nullopt;
    std::optional<QString> nearest;
    // One more than the largest distance accepted, because the test below is strict: 5 typed
    // letters allow a distance of 2, and 12 letters allow 4.
    qsizetype nearestDistance = std::max<qsizetype>(2, typed.size() / 3) + 1;
    for (const QString &name : names) {
        // A name that merely continues what was typed counts as one letter away, however long it
        // is; so "det" finds deterministic. Among equally near names the first in the list wins:
        // "out" gives output, not output-file.
        const qsizetype distance = name.startsWith(typed) ? 1 : editDistance(typed, name);
        // One-letter names are left out. They would be near to any three-letter word that holds
        // their letter, as "yep" is 2 away from "y", and the message writes two dashes before the
        // name.
        if (name.size() > 1 && distance < nearestDistance) {
            nearest = name;
            nearestDistance = distance;
        }
    }
    return nearest;
}

/// How a given option changes what the command line asks for: its value (empty for an option
/// that takes none) applied, or the reason that it is refused.
using ApplyOption = std::function<std::optional<QString>(BatchOptions &, const QString &value)>;

/// One option of mosark-batch, declared once: its names (a short one first, if it has one),
/// the name of its value (none for an option that takes none), its help and what it does. The
/// options are listed, and applied, in the table's order.
struct OptionSpec
{
    // The order matters: name() takes the last one, by which the option is looked up and named in
    // messages, so the long name must stand last.
    QStringList names;
    // An empty name also tells QCommandLineParser that the option takes no value, and
    // parseCommandLine not to ask for one.
    QString valueName;
    // May hold a %1 only together with a helpArgument that fills it; any other %1 must be filled
    // when the table is built.
    QString help;
    /// Nothing for --help and --version, which end the reading.
    ApplyOption apply;
    /// The field whose text the option sets, so that a refusal of that field names it.
    std::optional<JobField> field;
    /// What fills in the help's %1, asked only when the help is shown: listing the formats
    /// that Qt writes loads every one of its image plug-ins, which a job can do without.
    QString (*helpArgument)() = nullptr;

    const QString &name() const { return names.last(); }
};

// An option that sets the text of one job field. Its default is read from a fresh JobRequest, so
// the help follows a change of the default there. The field is recorded in the spec too, which is
// how optionSetting finds the option again.
OptionSpec fieldOption(const QString &name, const QString &valueName, const QString &help,
                       JobField field, ApplyOption apply = {})
{
    // Without a function of its own, the option stores the text just as typed and refuses nothing;
    // whether the text makes sense for the field is not decided here.
    if (!apply)
        apply = [field](BatchOptions &options, const QString &value) -> std::optional<QString> {
            options.request.text(field) = value;
            return std::nullopt;
        };
    // The field is marked as given whatever its own application does.
    ApplyOption marked = [field, apply](BatchOptions &options, const QString &value) {
        // The set tells typed values from defaults: applyOutputFile asks it about --output, and
        // the hints after a failed job use it to mark a refused default.
        options.givenFields.insert(field);
        return apply(options, value);
    };
    return {{name},
            valueName,
            help + u" (default "_s + JobRequest().text(field) + u")."_s,
            std::move(marked),
            field};
}

// The function given here replaces only the plain storing of the text; fieldOption still marks the
// field as given.
OptionSpec folderOption(const QString &name, const QString &help, JobField field)
{
    return fieldOption(
        name, u"DIR"_s, help, field,
        [name, field](BatchOptions &options, const QString &folder) -> std::optional<QString> {
            // An empty folder would become "/", the whole disk.
            if (folder.isEmpty())
                return u"--%1 names no folder."_s.arg(name);
            options.request.text(field) = withFinalSlash(folder);
            return std::nullopt;
        });
}

/// An option that takes no value and sets what set() sets.
OptionSpec switchOption(QStringList names, const QString &help,
                        std::function<void(BatchOptions &)> set)
{
    // The empty second member makes this a switch. The function that is stored ignores its value
    // and returns no refusal, so set() needs no result.
    return {std::move(names),
            {},
            help,
            [set = std::move(set)](BatchOptions &options, const QString &) {
                set(options);
                return std::optional<QString>();
            },
            std::nullopt};
}

/// An option whose value is a whole number from lowest to highest, given to set(); refused
/// with refusal, which takes the lowest, the highest and the text given, in that order.
OptionSpec numberOption(const QString &name, const QString &valueName, const QString &help,
                        qint64 lowest, qint64 highest, const QString &refusal,
                        std::function<void(BatchOptions &, qint64)> set)
{
    // The stored function copies the bounds, the refusal and set(), since it is called long after
    // this function has returned.
    return {{name},
            valueName,
            help,
            [=](BatchOptions &options, const QString &text) -> std::optional<QString> {
                const std::optional<qint64> number = wholeNumberIn(text, lowest, highest);
                // All three texts are put in by one call of arg(), so a percent sign in what the
                // user typed is not taken for a placeholder.
                if (!number)
                    return refusal.arg(QString::number(lowest), QString::number(highest), text);
                set(options, *number);
                return std::nullopt;
            },
            std::nullopt};
}

/// An option that counts from 1, refused in the words that all such options share.
OptionSpec countOption(const QString &name, const QString &valueName, const QString &help,
                       qint64 highest, std::function<void(BatchOptions &, qint64)> set)
{
    // The name is joined on rather than put in with arg(), which leaves %1, %2 and %3 for
    // numberOption to fill with the bounds and the typed text.
    return numberOption(name, valueName, help, 1, highest,
                        u"--"_s + name + u" takes a whole number from %1 to %2, not '%3'."_s,
                        std::move(set));
}

std::optional<QString> applyCheat(BatchOptions &options, const QString &cheat)
{
    // "auto" is taken in any letter case; anything else is passed on as a typed factor without a
    // check here.
    const bool automatic = cheat.compare(u"auto"_s, Qt::CaseInsensitive) == 0;
    options.request.autoCheat = automatic;
    // The field gets a plain 0 under auto, so that the word itself does not end up where a number
    // is expected.
    options.request.text(JobField::CheatFactor) = automatic ? u"0"_s : cheat;
    return std::nullopt;
}

std::optional<QString> applyCheatLevel(BatchOptions &options, const QString &level)
{
    // In the order of CheatLevel.
    const QStringList levels = {u"soft"_s, u"normal"_s, u"hard"_s};
    // The position in the list becomes the enum's value: "Hard" is lowered to "hard", found at 2
    // and stored as CheatLevel(2). A level added to the enum needs its word at the same position
    // here.
    const qsizetype chosen = levels.indexOf(level.toLower());
    if (chosen < 0)
        return u"Unknown cheat level '%1': use soft, normal or hard."_s.arg(level);
    options.request.cheatLevel = CheatLevel(chosen);
    return std::nullopt;
}

std::optional<QString> applyExtensions(BatchOptions &options, const QString &list)
{
    const std::optional<QStringList> extensions = extensionsIn(list);
    if (!extensions)
        return u"The extensions must be letters and digits separated by commas, such as "
               "jpg,png,webp, not '%1'."_s.arg(list);
    // Replaces the default extensions rather than adding to them, so a user who wants both has to
    // list both.
    options.request.options.pictureExtensions = *extensions;
    return std::nullopt;
}

std::optional<QString> applyMetric(BatchOptions &options, const QString &name)
{
    const std::optional<ColourMetric> metric = colourMetricNamed(name);
    if (!metric)
        return u"Unknown metric '%1': use rgb, yiq or lab."_s.arg(name);
    options.request.options.metric = *metric;
    return std::nullopt;
}

std::optional<QString> applyOutputFile(BatchOptions &options, const QString &path)
{
    // Works in whichever order the two were typed, because --output stands before --output-file in
    // the table and has marked its field by now. Moving it behind would let the pair through.
    if (options.givenFields.contains(JobField::OutputFolder))
        return u"--output and --output-file cannot be given together: the output file names "
               "its folder itself."_s;
    options.request.options.outputFile = path;
    return std::nullopt;
}

/// After --output-file, which names the format that the quality is for.
std::optional<QString> applyQuality(BatchOptions &options, const QString &text)
{
    // The number is checked before the format, so a wrong number is reported first even when the
    // output file could not take a quality either.
    const std::optional<qint64> quality = wholeNumberIn(text, 0, 100);
    if (!quality)
        return u"The quality must be a whole number from 0 to 100, not '%1'."_s.arg(text);
    const std::optional<QString> &outputFile = options.request.options.outputFile;
    // Without --output-file there is no format, and the quality is refused below, just as it is
    // for a format that takes none.
    const std::optional<PictureFormat> format =
        outputFile ? pictureFormatOf(*outputFile) : std::nullopt;
    if (!format || !takesQuality(*format))
        return u"--quality applies to a JPEG, WebP or Deep Zoom output file only "
               "(--output-file mosaic.jpg, .webp or .dzi)."_s;
    options.request.options.quality = int(*quality);
    return std::nullopt;
}

/// Every option, in the order --help lists them and the command line is applied.
const std::vector<OptionSpec> &optionTable()
{
    // Built on the first call and never changed afterwards, so references to its entries stay
    // valid for the rest of the program.
    static const std::vector<OptionSpec> table = [] {
        // Gives the help texts the real defaults, so that these need not be repeated by hand.
        const JobRequest defaults;
        return std::vector<OptionSpec>{
            fieldOption(u"main"_s, u"PATH"_s, u"Main picture"_s, JobField::MainPicture),
            folderOption(u"sources"_s, u"Source folder, searched with all folders below it"_s,
                         JobField::SourceFolder),
            folderOption(u"output"_s, u"Output folder; the file is named from the date and time"_s,
                         JobField::OutputFolder),
            {{u"o"_s, u"output-file"_s},
             u"PATH"_s,
             u"Write the mosaic to exactly PATH instead, replacing the file there (never the "
             "main picture or a source picture), in the format its suffix names: %1 (a name "
             "without a suffix is a BMP); - writes a BMP to the standard output and the report "
             "to stderr. Example: --output-file mosaic.png. NAME.dzi writes a Deep Zoom "
             "pyramid: NAME.dzi, the JPEG tiles in NAME_files and NAME.html, a page that shows "
             "it with pan and zoom from the disk (NAME.html?x=X&y=Y&zoom=Z opens on pixel X, Y "
             "at Z times its size); none of the three may exist yet."_s,
             applyOutputFile,
             std::nullopt,
             [] { return u"."_s + writableSuffixes().join(u", ."_s); }},
            {{u"quality"_s},
             u"N"_s,
             u"Quality, 0 to 100, of a lossy output file: a JPEG (default %1), the tiles of a "
             "Deep Zoom pyramid (the same default), or a WebP, which --quality makes lossy and "
             "which is lossless without it. Example: --output-file mosaic.webp --quality "
             "85"_s.arg(DefaultJpegQuality),
             applyQuality,
             std::nullopt},
            fieldOption(u"tile-width"_s, u"TEXT"_s,
                        u"Horizontal size of source pictures in pixels"_s, JobField::TileWidth),
            fieldOption(u"tile-height"_s, u"TEXT"_s,
                        u"Vertical size of source pictures in pixels"_s, JobField::TileHeight),
            fieldOption(u"subgrid"_s, u"TEXT"_s, u"Sub-grid factor"_s, JobField::SubgridFactor),
            {{u"extensions"_s},
             u"LIST"_s,
             u"Take the source pictures with these extensions, in any letter case (default "_s +
                 defaults.options.pictureExtensions.join(u',') + u")."_s,
             applyExtensions,
             std::nullopt},
            switchOption({u"crop"_s},
                         u"Cut each source picture to the tile's shape around its centre, rather "
                         "than squeezing all of it into the tile."_s,
                         [](BatchOptions &options) {
                             options.request.options.tileFraming = Framing::Cropped;
                         }),
            {{u"cheat"_s},
             u"auto|TEXT"_s,
             u"Cheat factor: auto, or a typed factor in [0, 1] (default auto)."_s,
             [](BatchOptions &options, const QString &cheat) {
                 // This option does not go through fieldOption, so it marks its field itself;
                 // otherwise a refused factor would be called the default although the user typed
                 // it.
                 options.givenFields.insert(JobField::CheatFactor);
                 return applyCheat(options, cheat);
             },
             JobField::CheatFactor},
            {{u"cheat-level"_s},
             u"soft|normal|hard"_s,
             u"Strength of the automatic cheat factor (default normal)."_s,
             applyCheatLevel,
             std::nullopt},
            switchOption({u"deterministic"_s}, u"Always take the best picture."_s,
                         [](BatchOptions &options) { options.request.deterministic = true; }),
            numberOption(u"randomness"_s, u"N"_s,
                         u"%1 to %2; higher is less random (default %3)."_s.arg(
                             QString::number(LowestRandomness), QString::number(HighestRandomness),
                             QString::number(defaults.randomness)),
                         LowestRandomness, HighestRandomness,
                         u"The randomness must be a whole number from %1 to %2, not '%3'."_s,
                         [](BatchOptions &options, qint64 randomness) {
                             options.request.randomness = int(randomness);
                         }),
            fieldOption(u"limit"_s, u"TEXT"_s, u"Difference limit in percent"_s,
                        JobField::DifferenceLimit),
            switchOption({u"no-limit"_s}, u"Do not apply the difference limit."_s,
                         [](BatchOptions &options) { options.request.limitDifferences = false; }),
            countOption(u"max-repeats"_s, u"N"_s,
                        u"Place no picture in more than N cells; where no picture is left, a cell "
                        "takes its best one and the report counts it. Example: --max-repeats 4"_s,
                        std::numeric_limits<qint32>::max(),
                        [](BatchOptions &options, qint64 count) {
                            // The largest qint32 is the upper bound given above, so this
                            // conversion cannot change the number.
                            options.request.options.repetition.maxRepeats = qint32(count);
                        }),
            // Cell columns and rows are 16-bit, so no distance beyond that means more.
            countOption(u"min-distance"_s, u"D"_s,
                        u"Place no picture within D cells (across, down or diagonally) of a cell "
                        "that already holds it; as --max-repeats where no picture is left. "
                        "Example: --min-distance 3"_s,
                        std::numeric_limits<qint16>::max(),
                        [](BatchOptions &options, qint64 distance) {
                            options.request.options.repetition.minDistance = qint32(distance);
                        }),
            {{u"metric"_s},
             u"rgb|yiq|lab"_s,
             u"Compare cells and pictures in RGB, in YIQ (luma apart from chroma) or in CIELAB, "
             "as the eye sees colour; the limit and the randomness apply to its differences, the "
             "score stays in RGB (default rgb)."_s,
             applyMetric,
             std::nullopt},
            switchOption(
                {u"flip"_s}, u"Let every picture be placed mirrored left to right as well."_s,
                [](BatchOptions &options) { options.request.options.mirroredTiles = true; }),
            switchOption({u"fill-edges"_s},
                         u"Fill the last column and row that no whole tile fits with tiles cut to "
                         "what fits, rather than leaving the main picture there."_s,
                         [](BatchOptions &options) { options.request.options.fillEdges = true; }),
            fieldOption(u"size"_s, u"TEXT"_s, u"Output size factor"_s, JobField::OutputSizeFactor),
            {{u"tiles-csv"_s},
             u"PATH"_s,
             u"Also write which picture went into which cell: column, row, picture, difference, "
             "and with --flip whether it is mirrored."_s,
             [](BatchOptions &options, const QString &path) {
                 options.tilesCsvPath = path;
                 return std::optional<QString>();
             },
             std::nullopt},
            {{u"report-json"_s},
             u"PATH"_s,
             u"Also write the report as JSON, the same in every locale: the score, the output "
             "file, the counts of pictures, the options used and the seconds of each phase; - "
             "writes it to the standard output and the report's lines to stderr."_s,
             [](BatchOptions &options, const QString &path) {
                 options.reportJsonPath = path;
                 return std::optional<QString>();
             },
             std::nullopt},
            numberOption(u"seed"_s, u"N"_s,
                         u"Seed the random source with a whole number from 0 to %1, for a run "
                         "that can be repeated."_s.arg(HighestSeed),
                         0, HighestSeed,
                         u"The seed must be a whole number from %1 to %2, not '%3'."_s,
                         [](BatchOptions &options, qint64 seed) {
                             // Exact, because HighestSeed bounds the number to what a float can
                             // hold.
                             options.request.options.fixedSeed = float(seed);
                         }),
            switchOption({u"y"_s, u"yes"_s},
                         u"Answer Yes to every question of the job. Without it a question is "
                         "asked on the terminal, and answered No where there is none, as in a "
                         "script."_s,
                         [](BatchOptions &options) { options.answerYes = true; }),
            switchOption({u"idle"_s}, u"Run at idle priority."_s,
                         [](BatchOptions &options) { options.idle = true; }),
            countOption(
                u"threads"_s, u"N"_s,
                u"Spread the work over N threads (default: one a core); the mosaic is the "
                "same on any number."_s,
                MostThreads,
                [](BatchOptions &options, qint64 threads) { options.threads = int(threads); }),
            switchOption({u"q"_s, u"quiet"_s},
                         u"Print nothing but errors: no progress, no questions answered by --yes, "
                         "no warnings."_s,
                         [](BatchOptions &options) { options.quiet = true; }),
            switchOption(
                {u"no-cache"_s},
                u"Neither read nor write the tile library, where source pictures loaded "
                "at tile size are kept between runs ($XDG_CACHE_HOME/mosark, by default "
                "~/.cache/mosark)."_s,
                [](BatchOptions &options) { options.request.options.useTileLibrary = false; }),
            switchOption({u"timings"_s},
                         u"After the job, print on stderr the seconds each phase took, the total, "
                         "the peak memory and how many source pictures came from the tile "
                         "library."_s,
                         [](BatchOptions &options) { options.timings = true; }),
            {{u"h"_s, u"help"_s}, {}, u"Show this help."_s, {}, std::nullopt},
            {{u"V"_s, u"version"_s}, {}, u"Show the version."_s, {}, std::nullopt},
        };
    }();
    return table;
}

} // namespace

QString optionSetting(JobField field)
{
    // Options that set no job field have an empty field, which equals no JobField, so they are
    // passed over. The name is returned without its dashes, which the caller adds.
    for (const OptionSpec &option : optionTable()) {
        if (option.field == field)
            return option.name();
    }
    // No option sets this field; the caller gets an empty name.
    return {};
}

namespace {

/// Gives parser every option, with its whole help when shown.
void addOptions(QCommandLineParser &parser, bool helpShown)
{
    parser.setApplicationDescription(
        u"Builds a photo mosaic from a main picture and a folder of source pictures."_s);
    for (const OptionSpec &option : optionTable()) {
        // With helpShown false a %1 may stay in the text, which does no harm as long as that
        // parser's help is not printed. Help without a helpArgument is passed on untouched, since
        // arg() has nothing to put in.
        const QString help =
            helpShown && option.helpArgument ? option.help.arg(option.helpArgument()) : option.help;
        parser.addOption(QCommandLineOption(option.names, help, option.valueName));
    }
}

/// The text that --help shows.
QString helpText()
{
    // A parser of its own, because the one that reads the arguments was given the unfilled texts;
    // the cost of filling them is paid only when --help is asked for.
    QCommandLineParser parser;
    addOptions(parser, true);
    return parser.helpText();
}

} // namespace

// The checks run in a fixed order: unreadable arguments, then --help, --version, stray arguments,
// each option's own refusal, and last the paths. The first that applies decides the result, so a
// user sees one message at a time.
CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    addOptions(parser, false);
    // Short names are collected too; nearestOption passes over them itself.
    QStringList optionNames;
    for (const OptionSpec &option : optionTable())
        optionNames += option.names;
    // parse() reports an error to the caller, where process() would print it and end the program.
    // As usual with Qt, the list must start with the program's name, which is skipped.
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        // Parsing also fails for other reasons, such as a missing value; then no name is unknown
        // and there is nothing to guess. With several unknown names only the first gets a
        // suggestion.
        const std::optional<QString> meant =
            unknown.isEmpty() ? std::nullopt : nearestOption(unknown.first(), optionNames);
        return usageError(parser.errorText() +
                          (meant ? u" Did you mean --%1?"_s.arg(*meant) : QString()));
    }
    // Asked before any option is applied, so --help is shown even beside a value that would be
    // refused, and it wins over --version.
    if (parser.isSet(u"help"_s))
        return shown(CommandLine::Request::ShowHelp, helpText());
    if (parser.isSet(u"version"_s))
        return shown(
            CommandLine::Request::ShowVersion,
            u"%1 %2.%3"_s.arg(ProgramName).arg(MOSARK_VERSION_MAJOR).arg(MOSARK_VERSION_MINOR));
    if (!parser.positionalArguments().isEmpty())
        return usageError(u"Unexpected argument '%1'."_s.arg(parser.positionalArguments().first()));

    CommandLine result;
    // Follows the table, not the arguments. That lets --output-file see --output and --quality see
    // --output-file, and when several values are wrong it is the table that decides which is
    // reported.
    for (const OptionSpec &option : optionTable()) {
        // Help and version hold no function, and calling an empty one would throw. Asking by the
        // long name also finds an option that was given by its short one.
        if (!option.apply || !parser.isSet(option.name()))
            continue;
        // When an option is given more than once, value() returns the last one, so a later value
        // overrides an earlier one.
        const QString value = option.valueName.isEmpty() ? QString() : parser.value(option.name());
        if (const std::optional<QString> refusal = option.apply(result.options, value))
            return usageError(*refusal);
    }
    // Waits until every option is applied, because it judges the finished options rather than a
    // single value.
    if (const std::optional<QString> refusal = refusedPaths(result.options))
        return usageError(*refusal);
    return result;
}
