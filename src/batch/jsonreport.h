#pragma once

#include <QByteArray>
#include <QString>

class PhaseTimer;
struct JobOutcome;
struct JobRequest;

/// The report of a job that has saved its mosaic, as JSON for scripts: the score, the output
/// file, the counts of pictures and cells, the options the job ran with (request, with the
/// fields as the job normalised them) and the seconds of each phase. Numbers are JSON's, the same
/// in every locale; a score that could not be computed is null.
QByteArray jsonReport(const JobOutcome &outcome, const JobRequest &request,
                      const PhaseTimer &timer);

/// Writes report to path, replacing the file there, or to the standard output for
/// StandardOutputName. A failure is thrown as a JobError.
void writeJsonReport(const QString &path, const QByteArray &report);
