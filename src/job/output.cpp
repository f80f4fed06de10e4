/*
 * Settles where and in which format the mosaic is written, scores it and reports the result.
 * checkOutputFits and saveAndReport both ask outputFormat, so the size is checked against the very
 * format that is saved later. The report comes after the saving, so an exception from the saving
 * leaves no "Done!" behind.
 */
#include "output.h"

#include "imaging/deepzoom.h"
#include "imaging/jpegwriting.h"
#include "imaging/pictureformat.h"
#include "imaging/surface.h"
#include "jobhost.h"
#include "layout.h"
#include "numbers.h"
#include "platform/filesaving.h"
#include "platform/joberror.h"
#include "platform/printablename.h"
#include "selection.h"

#include <cmath>

namespace {

/// The format of the mosaic's file: the output file's suffix names it; the dated name and
/// the standard output take a BMP.
PictureFormat outputFormat(const JobOptions &options)
{
    if (!options.outputFile || *options.outputFile == StandardOutputName)
        return PictureFormat::Bmp;
    if (const std::optional<PictureFormat> format = pictureFormatOf(*options.outputFile))
        return *format;
    throw JobError(ErrorCode::PathFileAccess,
                   QStringLiteral("Cannot write %1: its suffix names no picture format written "
                                  "here (%2).")
                       .arg(*options.outputFile, writableSuffixes().join(QStringLiteral(", "))));
}

} // namespace

QString OutputFileName(const QDateTime &now)
{
    const QDate date = now.date();
    const QTime time = now.time();
    // Without padding, different moments can share a name: 11 January and 1 November 2008 both
    // start with 2008111. saveAndReport therefore saves under a free variant of the name.
    return QString::number(date.year()) + QString::number(date.month()) +
           QString::number(date.day()) + QString::number(time.hour()) +
           QString::number(time.minute()) + QString::number(time.second()) + QStringLiteral(".bmp");
}

double Score(double differenceSum, qint32 decidedCells)
{
    // decidedCells must not be 0, which scoreOf sees to. A sum of 215 over 4 cells is 53.75 on
    // average, which leaves 46.25 and scores 46.2.
    return roundedToDecimals(100 - differenceSum / decidedCells, 1);
}

std::optional<double> scoreOf(const SelectionResult &selection)
{
    // With no whole tile in the output there is no cell to average over.
    if (selection.DecidedCells == 0)
        return std::nullopt;
    return Score(selection.DifferenceSum, selection.DecidedCells);
}

void checkOutputFits(const JobOptions &options, const Layout &layout)
{
    const QSize size(int(std::lround(layout.OutputWidth)), int(std::lround(layout.OutputHeight)));
    // An unknown suffix is refused before the size is looked at, as outputFormat throws while the
    // arguments are worked out.
    if (const std::optional<QString> refusal = sizeRefusal(outputFormat(options), size))
        throw JobError(ErrorCode::PathFileAccess, *refusal);
}

QString saveAndReport(JobHost &host, const JobOptions &options, const QString &outputFolder,
                      const Surface &outputSurface, const SelectionResult &selection)
{
    host.setStatus(QStringLiteral("Saving output..."));
    const PictureFormat format = outputFormat(options);
    const ContentWriter write = pictureWriter(outputSurface.image(), format, options.quality);
    QString path;
    // outputFormat gives DeepZoom only for a named output file, so outputFile holds a value here.
    // This branch leaves the writer made above unused.
    if (format == PictureFormat::DeepZoom) {
        path = *options.outputFile;
        saveDeepZoom(path, outputSurface.image(), options.quality.value_or(DefaultJpegQuality));
    } else if (!options.outputFile) {
        // The folder and the name are joined as they are, so outputFolder must end with its
        // separator.
        path = saveUnderFreeName(outputFolder + OutputFileName(host.clock().now()), write);
    } else if (*options.outputFile == StandardOutputName) {
        saveToStandardOutput(write);
        // A label for the report, which is also returned: callers cannot open it as a file.
        path = QStringLiteral("standard output");
    } else {
        path = *options.outputFile;
        saveReplacing(path, write);
    }

    const std::optional<double> score = scoreOf(selection);
    const QString scoreText =
        score ? localeNumberText(*score) + u'%' : QStringLiteral("none, no cell was covered");
    QStringList report = {QStringLiteral("Done!"), QStringLiteral("Score: ") + scoreText};
    if (options.repetition.any())
        report << QStringLiteral("Cells that broke the repetition rules: ") +
                      QString::number(selection.RuleBreakingCells);
    host.showReport(report << QStringLiteral("Output file: ") + printableName(path));
    return path;
}
