/*
 * Turns a finished job into indented JSON and puts it in a file or on the standard output.
 * jsonReport gathers results from the outcome, times from the timer and settings from the request,
 * which has to be the one the job ran with, because number fields are parsed back from its texts.
 * The bytes it returns are then handed to writeJsonReport, which does all the output.
 */
#include "jsonreport.h"

#include "console.h"
#include "job/jobrequest.h"
#include "job/mosaicjob.h"
#include "phasetimer.h"
#include "platform/filesaving.h"
#include "platform/parallel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace {

/// A field's text as the job rewrote it, always with "." for the decimal point.
double fieldNumber(const JobRequest &request, JobField field)
{
    // Text that is not a number gives 0 here, without an error.
    return request.text(field).toDouble();
}

// Keeps an unset option apart from a zero one: an optional holding 0 is written as 0, an empty one
// as null.
template<typename T> QJsonValue valueOrNull(const std::optional<T> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QString cheatLevel(CheatLevel level)
{
    switch (level) {
    case CheatLevel::Soft:
        return u"soft"_s;
    case CheatLevel::Normal:
        return u"normal"_s;
    case CheatLevel::Hard:
        // Hard leaves the switch for the return below it, so the function has a result on every
        // path.
        break;
    }
    return u"hard"_s;
}

QJsonObject optionsUsed(const JobRequest &request)
{
    const JobOptions &job = request.options;
    // QJsonObject keeps its keys sorted, so the order here does not show in the report. "cheat" is
    // either the string "auto" or a number, and "limit" is null when differences are not limited.
    return {
        {u"main"_s, request.text(JobField::MainPicture)},
        {u"sources"_s, request.text(JobField::SourceFolder)},
        {u"output"_s, request.text(JobField::OutputFolder)},
        {u"output_file"_s, valueOrNull(job.outputFile)},
        {u"quality"_s, valueOrNull(job.quality)},
        {u"tile_width"_s, fieldNumber(request, JobField::TileWidth)},
        {u"tile_height"_s, fieldNumber(request, JobField::TileHeight)},
        {u"subgrid"_s, fieldNumber(request, JobField::SubgridFactor)},
        {u"cheat"_s, request.autoCheat ? QJsonValue(u"auto"_s)
                                       : QJsonValue(fieldNumber(request, JobField::CheatFactor))},
        {u"cheat_level"_s, cheatLevel(request.cheatLevel)},
        {u"deterministic"_s, request.deterministic},
        {u"randomness"_s, request.randomness},
        {u"limit"_s, request.limitDifferences
                         ? QJsonValue(fieldNumber(request, JobField::DifferenceLimit))
                         : QJsonValue()},
        {u"size"_s, fieldNumber(request, JobField::OutputSizeFactor)},
        {u"extensions"_s, QJsonArray::fromStringList(job.pictureExtensions)},
        {u"crop"_s, job.tileFraming == Framing::Cropped},
        {u"max_repeats"_s, valueOrNull(job.repetition.maxRepeats)},
        {u"min_distance"_s, valueOrNull(job.repetition.minDistance)},
        {u"metric"_s, colourMetricName(job.metric)},
        {u"flip"_s, job.mirroredTiles},
        {u"fill_edges"_s, job.fillEdges},
        {u"seed"_s, valueOrNull(job.fixedSeed)},
        {u"tile_library"_s, job.useTileLibrary},
        {u"threads"_s, workerThreadCount()},
    };
}

} // namespace

QByteArray jsonReport(const JobOutcome &outcome, const JobRequest &request, const PhaseTimer &timer)
{
    QJsonArray phases;
    double total = 0;
    for (const PhaseTimer::PhaseTime &time : timer.phaseTimes()) {
        phases.append(
            QJsonObject{{u"phase"_s, phaseKey(time.phase)}, {u"seconds"_s, time.seconds}});
        // Phases of 1.5 and 2.25 seconds give a total_seconds of 3.75.
        total += time.seconds;
    }
    // A from_library of 0 can also mean that the timer holds no count.
    const QJsonObject counts{
        {u"pictures"_s, outcome.pictureCount},
        {u"corrupt"_s, outcome.corruptCount},
        {u"from_library"_s, timer.tilesFromLibrary().value_or(0)},
        {u"rule_breaking_cells"_s, outcome.ruleBreakingCells},
    };
    const QJsonObject report{
        {u"score"_s, valueOrNull(outcome.score)},
        {u"output_file"_s, outcome.outputPath},
        {u"counts"_s, counts},
        {u"options"_s, optionsUsed(request)},
        {u"phases"_s, phases},
        {u"total_seconds"_s, total},
    };
    return QJsonDocument(report).toJson(QJsonDocument::Indented);
}

void writeJsonReport(const QString &path, const QByteArray &report)
{
    if (path == StandardOutputName) {
        // A failed write is not thrown from here: writeText keeps its errno, and main asks
        // standardOutputError for it at the end.
        writeText(stdout, QString::fromUtf8(report));
        return;
    }
    saveReplacing(path, [&report](QIODevice &file) -> std::optional<QString> {
        // A short write counts as a failure too, and its reason goes back to saveReplacing as
        // text.
        if (file.write(report) != report.size())
            return file.errorString();
        return std::nullopt;
    });
}
