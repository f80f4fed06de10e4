#pragma once

#include "jobrequest.h"

#include <QString>

class JobHost;

/// The validated parameters of one job, as numbers, from its request.
struct JobSettings
{
    QString MainPicturePath;
    QString SourceFolder;
    QString OutputFolder;
    qint32 TileWidth = 0;
    qint32 TileHeight = 0;
    qint16 SubgridFactor = 0;
    double CheatFactor = 0;
    bool AutoCheat = false;
    double CheatExponent = 1;
    bool Deterministic = false;
    bool NotMore = false;
    double DifferenceLimit = 0;
    double OutputSizeFactor = 0;
    qint16 Randomness = 0;
};

/// Soft is taken first, then Normal, and Hard when neither is selected.
CheatLevel cheatLevelFromOptions(bool soft, bool normal);
/// 2 for Soft, 1 for Normal, 0.5 for Hard.
double cheatExponentFor(CheatLevel level);

/// Validates the six number fields of request in their fixed order, rewriting each accepted
/// field at once in its normalised form and telling the host of it, and gives the settings the
/// request holds. A refusal, or No to the sub-grid question, throws its JobError; the fields
/// after it are left alone.
JobSettings validateParameters(JobRequest &request, JobHost &host);
