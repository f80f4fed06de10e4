#pragma once

#include "platform/surface.h"
#include "scan.h"
#include "selection.h"
#include "signatures.h"

#include <QString>

class JobHost;

/// What outlives a job on its host's side: the off-screen surfaces, the scan's lists and the
/// source signatures. Every job resets them before use. Source pictures are loaded straight
/// at tile size, so no surface holds one as loaded.
struct JobWorkspace
{
    Surface Picture1; // the output: main picture stretched, then the mosaic
    Surface Picture2; // one tile at its final size
    Surface Picture4; // the main picture as loaded
    FolderQueue folders;
    SourceList sources;
    TileSignatures signatures;
};

/// The result of a successful job, for hosts that report more than the status line.
struct JobOutcome
{
    QString outputPath;
    Placement placement;
};

/// The message box text of a surface that cannot be created; the status line shows the
/// surface's own description.
inline const QString SurfaceTooLargeMessage = QStringLiteral(
    "Output picture is too large for Mosark to handle. Decrease the output size factor.");

/// Runs one mosaic job, START to finish: the start sequence, the phases, the error handler and
/// the unlocking. Failures are shown by the host; returns the outcome of a successful job.
std::optional<JobOutcome> runMosaicJob(JobHost &host, JobWorkspace &workspace);
