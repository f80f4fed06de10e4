#include "commandline.h"

#include "console.h"
#include "imaging/jpegwriting.h"
#include "imaging/pictureformat.h"
#include "outputpaths.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

/// An option whose value becomes a field's text as it is, to be validated by the job.
struct FieldOption
{
    QString name;
    JobField field;
};

/// As the window's folder fields do when they lose the focus.
QString withFinalSlash(QString folder)
{
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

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

CommandLine usageError(const QString &reason)
{
    CommandLine result;
    result.request = CommandLine::Request::UsageError;
    result.message = reason + u" Try '"_s + ProgramName + u" --help'."_s;
    return result;
}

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
constexpr qint64 HighestSeed = 16777216;
/// Far beyond any machine's cores; more threads only wait on each other.
constexpr qint64 MostThreads = 1024;

/// The fewest single-letter insertions, deletions and substitutions that turn one word into
/// the other.
qsizetype editDistance(QStringView one, QStringView other)
{
    std::vector<qsizetype> row(std::size_t(other.size()) + 1);
    for (std::size_t k = 0; k < row.size(); ++k)
        row[k] = qsizetype(k);
    for (qsizetype i = 1; i <= one.size(); ++i) {
        qsizetype diagonal = row[0];
        row[0] = i;
        for (qsizetype j = 1; j <= other.size(); ++j) {
            const qsizetype above = row[std::size_t(j)];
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
    if (typed.size() < 3)
        return std::nullopt;
    std::optional<QString> nearest;
    qsizetype nearestDistance = std::max<qsizetype>(2, typed.size() / 3) + 1;
    for (const QString &name : names) {
        const qsizetype distance = name.startsWith(typed) ? 1 : editDistance(typed, name);
        if (name.size() > 1 && distance < nearestDistance) {
            nearest = name;
            nearestDistance = distance;
        }
    }
    return nearest;
}

/// Declares every option on parser, in the order --help lists them, and returns those that set a
/// field's text; the field options' help shows the window's initial text. names gets every
/// option's names.
std::vector<FieldOption> declareOptions(QCommandLineParser &parser, const BatchOptions &defaults,
                                        QStringList &names)
{
    std::vector<FieldOption> fieldOptions;
    // optionNames: one name, or a QStringList of a short and a long one.
    const auto addOption = [&parser, &names](const auto &optionNames, const QString &description,
                                             const QString &valueName = {}) {
        const QCommandLineOption option(optionNames, description, valueName);
        parser.addOption(option);
        names += option.names();
    };
    const auto addField = [&](const QString &name, const QString &valueName,
                              const QString &description, JobField field) {
        addOption(name, description + u" (default "_s + defaults.request.text(field) + u")."_s,
                  valueName);
        fieldOptions.push_back({name, field});
    };

    addField(u"main"_s, u"PATH"_s, u"Main picture"_s, JobField::MainPicture);
    addField(u"sources"_s, u"DIR"_s, u"Source folder, searched with all folders below it"_s,
             JobField::SourceFolder);
    addField(u"output"_s, u"DIR"_s, u"Output folder; the file is named from the date and time"_s,
             JobField::OutputFolder);
    addOption(QStringList{u"o"_s, u"output-file"_s},
              u"Write the mosaic to exactly PATH instead, replacing the file there (never the "
              "main picture or a source picture), in the format "
              "its suffix names: %1 (a name without a suffix is a BMP); - writes a BMP to the "
              "standard output and the report to stderr. Example: --output-file mosaic.png. "
              "NAME.dzi writes a Deep Zoom pyramid: NAME.dzi, the JPEG tiles in NAME_files and "
              "NAME.html, a page that shows it with pan and zoom from the disk (NAME.html?x=X&y=Y"
              "&zoom=Z opens on pixel X, Y at Z times its size); none of the three may exist "
              "yet."_s.arg(u"."_s + writableSuffixes().join(u", ."_s)),
              u"PATH"_s);
    addOption(u"quality"_s,
              u"Quality, 0 to 100, of a lossy output file: a JPEG (default %1), the tiles of a "
              "Deep Zoom pyramid (the same default), or a WebP, which --quality makes lossy and "
              "which is lossless without it. Example: --output-file mosaic.webp --quality "
              "85"_s.arg(DefaultJpegQuality),
              u"N"_s);
    addField(u"tile-width"_s, u"TEXT"_s, u"Horizontal size of source pictures in pixels"_s,
             JobField::TileWidth);
    addField(u"tile-height"_s, u"TEXT"_s, u"Vertical size of source pictures in pixels"_s,
             JobField::TileHeight);
    addField(u"subgrid"_s, u"TEXT"_s, u"Sub-grid factor"_s, JobField::SubgridFactor);
    addOption(u"extensions"_s,
              u"Take the source pictures with these extensions, in any letter case (default "_s +
                  defaults.request.options.pictureExtensions.join(u',') + u")."_s,
              u"LIST"_s);
    addOption(u"crop"_s,
              u"Cut each source picture to the tile's shape around its centre, rather than "
              "squeezing all of it into the tile."_s);
    addOption(u"cheat"_s, u"Cheat factor: auto, or a typed factor in [0, 1] (default auto)."_s,
              u"auto|TEXT"_s);
    addOption(u"cheat-level"_s, u"Strength of the automatic cheat factor (default normal)."_s,
              u"soft|normal|hard"_s);
    addOption(u"deterministic"_s, u"Always take the best picture."_s);
    addOption(u"randomness"_s,
              u"%1 to %2; higher is less random (default %3)."_s.arg(
                  QString::number(LowestRandomness), QString::number(HighestRandomness),
                  QString::number(defaults.request.randomness)),
              u"N"_s);
    addField(u"limit"_s, u"TEXT"_s, u"Difference limit in percent"_s, JobField::DifferenceLimit);
    addOption(u"no-limit"_s, u"Do not apply the difference limit."_s);
    addOption(u"max-repeats"_s,
              u"Place no picture in more than N cells; where no picture is left, a cell takes its "
              "best one and the report counts it. Example: --max-repeats 4"_s,
              u"N"_s);
    addOption(u"min-distance"_s,
              u"Place no picture within D cells (across, down or diagonally) of a cell that "
              "already holds it; as --max-repeats where no picture is left. Example: "
              "--min-distance 3"_s,
              u"D"_s);
    addOption(u"metric"_s,
              u"Compare cells and pictures in RGB, in YIQ (luma apart from chroma) or in CIELAB, "
              "as the eye sees colour; the limit and the randomness apply to its differences, "
              "the score stays in RGB (default rgb)."_s,
              u"rgb|yiq|lab"_s);
    addOption(u"flip"_s, u"Let every picture be placed mirrored left to right as well."_s);
    addOption(u"fill-edges"_s,
              u"Fill the last column and row that no whole tile fits with tiles cut to what "
              "fits, rather than leaving the main picture there."_s);
    addField(u"size"_s, u"TEXT"_s, u"Output size factor"_s, JobField::OutputSizeFactor);
    addOption(u"tiles-csv"_s,
              u"Also write which picture went into which cell: column, row, picture, "
              "difference, and with --flip whether it is mirrored."_s,
              u"PATH"_s);
    addOption(u"report-json"_s,
              u"Also write the report as JSON, the same in every locale: the score, the output "
              "file, the counts of pictures, the options used and the seconds of each phase; - "
              "writes it to the standard output and the report's lines to stderr."_s,
              u"PATH"_s);
    addOption(u"seed"_s,
              u"Seed the random source with a whole number from 0 to %1, for a run that can "
              "be repeated."_s.arg(HighestSeed),
              u"N"_s);
    addOption(QStringList{u"y"_s, u"yes"_s},
              u"Answer Yes to every question of the job. Without it a question is asked on "
              "the terminal, and answered No where there is none, as in a script."_s);
    addOption(u"idle"_s, u"Run at idle priority."_s);
    addOption(u"threads"_s,
              u"Spread the work over N threads (default: one a core); the mosaic is the same "
              "on any number."_s,
              u"N"_s);
    addOption(QStringList{u"q"_s, u"quiet"_s},
              u"Print nothing but errors: no progress, no questions answered by --yes, no "
              "warnings."_s);
    addOption(u"no-cache"_s,
              u"Neither read nor write the tile library, where source pictures loaded at tile "
              "size are kept between runs ($XDG_CACHE_HOME/mosark, by default "
              "~/.cache/mosark)."_s);
    addOption(u"timings"_s,
              u"After the job, print on stderr the seconds each phase took, the total, the "
              "peak memory and how many source pictures came from the tile library."_s);
    addOption(QStringList{u"h"_s, u"help"_s}, u"Show this help."_s);
    addOption(QStringList{u"V"_s, u"version"_s}, u"Show the version."_s);
    return fieldOptions;
}

/// Applies the options whose values are checked here rather than by the job; the reason when
/// one is refused.
std::optional<QString> applyCheckedOptions(const QCommandLineParser &parser, BatchOptions &options)
{
    if (parser.isSet(u"cheat"_s)) {
        const QString cheat = parser.value(u"cheat"_s);
        const bool automatic = cheat.compare(u"auto"_s, Qt::CaseInsensitive) == 0;
        options.request.autoCheat = automatic;
        options.request.text(JobField::CheatFactor) = automatic ? u"0"_s : cheat;
        options.givenFields.insert(JobField::CheatFactor);
    }
    options.fieldOptions[JobField::CheatFactor] = u"cheat"_s;
    if (parser.isSet(u"cheat-level"_s)) {
        const QString level = parser.value(u"cheat-level"_s);
        const QStringList levels = {u"soft"_s, u"normal"_s, u"hard"_s};
        const qsizetype chosen = levels.indexOf(level.toLower());
        if (chosen < 0)
            return u"Unknown cheat level '%1': use soft, normal or hard."_s.arg(level);
        options.request.cheatLevel = CheatLevel(chosen);
    }
    if (parser.isSet(u"deterministic"_s))
        options.request.deterministic = true;
    if (parser.isSet(u"randomness"_s)) {
        const QString text = parser.value(u"randomness"_s);
        const std::optional<qint64> randomness =
            wholeNumberIn(text, LowestRandomness, HighestRandomness);
        if (!randomness)
            return u"The randomness must be a whole number from %1 to %2, not '%3'."_s.arg(
                QString::number(LowestRandomness), QString::number(HighestRandomness), text);
        options.request.randomness = int(*randomness);
    }
    if (parser.isSet(u"no-limit"_s))
        options.request.limitDifferences = false;
    if (parser.isSet(u"extensions"_s)) {
        const QString list = parser.value(u"extensions"_s);
        const std::optional<QStringList> extensions = extensionsIn(list);
        if (!extensions)
            return u"The extensions must be letters and digits separated by commas, such as "
                   "jpg,png,webp, not '%1'."_s.arg(list);
        options.request.options.pictureExtensions = *extensions;
    }
    if (parser.isSet(u"seed"_s)) {
        const QString text = parser.value(u"seed"_s);
        const std::optional<qint64> seed = wholeNumberIn(text, 0, HighestSeed);
        if (!seed)
            return u"The seed must be a whole number from 0 to %1, not '%2'."_s.arg(
                QString::number(HighestSeed), text);
        options.request.options.fixedSeed = float(*seed);
    }
    // Cell columns and rows are 16-bit, so no distance beyond that means more.
    const struct
    {
        QString name;
        qint64 highest;
        std::optional<qint32> &count;
    } counts[] = {{u"max-repeats"_s, std::numeric_limits<qint32>::max(),
                   options.request.options.repetition.maxRepeats},
                  {u"min-distance"_s, std::numeric_limits<qint16>::max(),
                   options.request.options.repetition.minDistance},
                  {u"threads"_s, MostThreads, options.threads}};
    for (const auto &option : counts) {
        if (!parser.isSet(option.name))
            continue;
        const QString text = parser.value(option.name);
        const std::optional<qint64> number = wholeNumberIn(text, 1, option.highest);
        if (!number)
            return u"--%1 takes a whole number from 1 to %2, not '%3'."_s.arg(
                option.name, QString::number(option.highest), text);
        option.count = qint32(*number);
    }
    if (parser.isSet(u"metric"_s)) {
        const QString name = parser.value(u"metric"_s);
        const std::optional<ColourMetric> metric = colourMetricNamed(name);
        if (!metric)
            return u"Unknown metric '%1': use rgb, yiq or lab."_s.arg(name);
        options.request.options.metric = *metric;
    }
    if (parser.isSet(u"output-file"_s)) {
        if (parser.isSet(u"output"_s))
            return u"--output and --output-file cannot be given together: the output file "
                   "names its folder itself."_s;
        options.request.options.outputFile = parser.value(u"output-file"_s);
    }
    if (parser.isSet(u"quality"_s)) {
        const QString text = parser.value(u"quality"_s);
        const std::optional<qint64> quality = wholeNumberIn(text, 0, 100);
        if (!quality)
            return u"The quality must be a whole number from 0 to 100, not '%1'."_s.arg(text);
        const std::optional<PictureFormat> format =
            options.request.options.outputFile
                ? pictureFormatOf(*options.request.options.outputFile)
                : std::nullopt;
        if (format != PictureFormat::Jpeg && format != PictureFormat::WebP &&
            format != PictureFormat::DeepZoom)
            return u"--quality applies to a JPEG, WebP or Deep Zoom output file only "
                   "(--output-file mosaic.jpg, .webp or .dzi)."_s;
        options.request.options.quality = int(*quality);
    }
    return std::nullopt;
}

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine result;
    BatchOptions &options = result.options;

    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Builds a photo mosaic from a main picture and a folder of source pictures."_s);
    QStringList optionNames;
    const std::vector<FieldOption> fieldOptions = declareOptions(parser, options, optionNames);
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        const std::optional<QString> meant =
            unknown.isEmpty() ? std::nullopt : nearestOption(unknown.first(), optionNames);
        return usageError(parser.errorText() +
                          (meant ? u" Did you mean --%1?"_s.arg(*meant) : QString()));
    }
    if (parser.isSet(u"help"_s))
        return shown(CommandLine::Request::ShowHelp, parser.helpText());
    if (parser.isSet(u"version"_s))
        return shown(
            CommandLine::Request::ShowVersion,
            u"%1 %2.%3"_s.arg(ProgramName).arg(MOSARK_VERSION_MAJOR).arg(MOSARK_VERSION_MINOR));
    if (!parser.positionalArguments().isEmpty())
        return usageError(u"Unexpected argument '%1'."_s.arg(parser.positionalArguments().first()));

    for (const FieldOption &option : fieldOptions) {
        options.fieldOptions[option.field] = option.name;
        if (parser.isSet(option.name)) {
            options.request.text(option.field) = parser.value(option.name);
            options.givenFields.insert(option.field);
        }
    }
    for (const auto &[folder, option] : {std::pair{JobField::SourceFolder, u"--sources"_s},
                                         std::pair{JobField::OutputFolder, u"--output"_s}}) {
        // An empty folder would become "/", the whole disk.
        if (options.request.text(folder).isEmpty())
            return usageError(u"%1 names no folder."_s.arg(option));
        options.request.text(folder) = withFinalSlash(options.request.text(folder));
    }
    if (const std::optional<QString> refusal = applyCheckedOptions(parser, options))
        return usageError(*refusal);

    if (parser.isSet(u"crop"_s))
        options.request.options.tileFraming = Framing::Cropped;
    options.request.options.mirroredTiles = parser.isSet(u"flip"_s);
    options.request.options.fillEdges = parser.isSet(u"fill-edges"_s);
    if (parser.isSet(u"tiles-csv"_s))
        options.tilesCsvPath = parser.value(u"tiles-csv"_s);
    if (parser.isSet(u"report-json"_s))
        options.reportJsonPath = parser.value(u"report-json"_s);
    options.answerYes = parser.isSet(u"yes"_s);
    if (parser.isSet(u"idle"_s))
        options.idle = true;
    options.quiet = parser.isSet(u"quiet"_s);
    options.timings = parser.isSet(u"timings"_s);
    options.request.options.useTileLibrary = !parser.isSet(u"no-cache"_s);
    if (const std::optional<QString> refusal = refusedPaths(options))
        return usageError(*refusal);
    return result;
}
