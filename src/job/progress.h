#pragma once

#include <QString>

class JobHost;

/// The share done as a whole percentage: fraction × 100 rounded half to even, so that 12.5
/// shows as 12.
int percentage(double fraction);

/// A progress text: the phase text followed by the percentage and "%", then a line break and
/// the detail when there is one.
QString progressText(const QString &phaseText, int percent, const QString &detail = {});

/// Reports a step of a phase to the host.
void showProgress(JobHost &host, const QString &phaseText, double fraction,
                  const QString &detail = {});

/// The carriage return and line feed that the status texts use as a line break.
inline const QString LineBreak = QStringLiteral("\r\n");
