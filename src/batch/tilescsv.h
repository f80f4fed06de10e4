#pragma once

#include <QByteArray>
#include <QString>

class SourceList;
struct Placement;

/// The placement as CSV: the header "column,row,picture,difference", then every cell in the
/// order the cells were decided, with its picture's path as the source list holds it and the
/// difference in the shortest form that reads back to the same double.
QByteArray tilesCsv(const Placement &placement, const SourceList &sources);

/// Writes tilesCsv to path through QSaveFile, so a failure leaves no half-written file; a
/// failure is a JobError (PathFileAccess) with the reason.
void writeTilesCsv(const QString &path, const Placement &placement, const SourceList &sources);
