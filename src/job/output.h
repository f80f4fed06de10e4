#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

class JobHost;
class Surface;
struct JobOptions;
struct Layout;
struct SelectionResult;

/// Year, month, day, hour, minute and second without padding or separators, then ".bmp":
/// 5 March 2008 07:04:09 gives 200835749.bmp.
QString OutputFileName(const QDateTime &now);

/// 100 - DifferenceSum / DecidedCells, rounded to one decimal, halves to even.
double Score(double differenceSum, qint32 decidedCells);
/// The job's Score; nothing when no whole tile fits in the output, so no cell was decided.
std::optional<double> scoreOf(const SelectionResult &selection);

/// Refuses, as soon as the output's size is known, a mosaic that its file's format cannot
/// hold, and an output file whose suffix names no format this machine writes
/// (PathFileAccess).
void checkOutputFits(const JobOptions &options, const Layout &layout);

/// Saves outputSurface, then shows the report. The mosaic goes to the options' outputFile when
/// it has one, replacing the file there (a Deep Zoom pyramid replaces
/// nothing), else to outputFolder + OutputFileName as a new file, under the next free variant of
/// that name when it is taken. Returns the path written.
QString saveAndReport(JobHost &host, const JobOptions &options, const QString &outputFolder,
                      const Surface &outputSurface, const SelectionResult &selection);
