#include "jsonreport.h"

#include "console.h"
#include "job/jobhost.h"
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
double fieldNumber(const JobHost &host, Control field)
{
    return host.text(field).toDouble();
}

template<typename T> QJsonValue valueOrNull(const std::optional<T> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QString cheatLevel(const JobHost &host)
{
    if (host.value(Control::Option1) == 1)
        return u"soft"_s;
    return host.value(Control::Option2) == 1 ? u"normal"_s : u"hard"_s;
}

QJsonObject optionsUsed(const JobHost &host)
{
    const JobOptions job = host.options();
    const bool automaticCheat = host.value(Control::Check1) == 1;
    const bool limited = host.value(Control::Check3) == 1;
    return {
        {u"main"_s, host.text(Control::Text1)},
        {u"sources"_s, host.text(Control::Text2)},
        {u"output"_s, host.text(Control::Text7)},
        {u"output_file"_s, valueOrNull(job.outputFile)},
        {u"quality"_s, valueOrNull(job.quality)},
        {u"tile_width"_s, fieldNumber(host, Control::Text3)},
        {u"tile_height"_s, fieldNumber(host, Control::Text4)},
        {u"subgrid"_s, fieldNumber(host, Control::Text9)},
        {u"cheat"_s,
         automaticCheat ? QJsonValue(u"auto"_s) : QJsonValue(fieldNumber(host, Control::Text6))},
        {u"cheat_level"_s, cheatLevel(host)},
        {u"deterministic"_s, host.value(Control::Check2) == 1},
        {u"randomness"_s, host.value(Control::HScroll1)},
        {u"limit"_s, limited ? QJsonValue(fieldNumber(host, Control::Text8)) : QJsonValue()},
        {u"size"_s, fieldNumber(host, Control::Text5)},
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

QByteArray jsonReport(const JobOutcome &outcome, const JobHost &host, const PhaseTimer &timer)
{
    QJsonArray phases;
    double total = 0;
    for (const PhaseTimer::PhaseTime &time : timer.phaseTimes()) {
        phases.append(
            QJsonObject{{u"phase"_s, phaseKey(time.phase)}, {u"seconds"_s, time.seconds}});
        total += time.seconds;
    }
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
        {u"options"_s, optionsUsed(host)},
        {u"phases"_s, phases},
        {u"total_seconds"_s, total},
    };
    return QJsonDocument(report).toJson(QJsonDocument::Indented);
}

void writeJsonReport(const QString &path, const QByteArray &report)
{
    if (path == StandardOutputName) {
        writeText(stdout, QString::fromUtf8(report));
        return;
    }
    saveReplacing(path, [&report](QIODevice &file) -> std::optional<QString> {
        if (file.write(report) != report.size())
            return file.errorString();
        return std::nullopt;
    });
}
