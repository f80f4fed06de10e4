#pragma once

#include <QDateTime>
#include <QString>

class JobHost;
class Surface;
struct SelectionResult;

/// Year, month, day, hour, minute and second without padding or separators, then ".bmp":
/// 5 March 2008 07:04:09 gives 200835749.bmp.
QString OutputFileName(const QDateTime &now);

/// 100 - DifferenceSum / DecidedCells, rounded to one decimal, halves to even.
double Score(double differenceSum, qint32 decidedCells);

/// Saves outputSurface as outputFolder + OutputFileName, or at the host's options' outputFile
/// when it has one, then shows the report and beeps. Returns the path written.
QString saveAndReport(JobHost &host, const QString &outputFolder, const Surface &outputSurface,
                      const SelectionResult &selection);
