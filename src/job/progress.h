#pragma once

#include <QString>

/// A progress text: the phase text (ending in "... ") followed by the share done as a whole
/// percentage and "%". The percentage is fraction × 100 rounded half to even, so 12.5 shows
/// as 12.
QString progressText(const QString &phaseText, double fraction);

/// The carriage return and line feed that the status texts use as a line break.
inline const QString LineBreak = QStringLiteral("\r\n");
