#pragma once

#include "imaging/surface.h"
#include "platform/joberror.h"
#include "platform/randomsource.h"
#include "scan.h"
#include "selection.h"
#include "signatures.h"

#include <QString>

#include <optional>
#include <variant>

class JobHost;
struct JobRequest;

/// What outlives a job on its host's side: the off-screen surfaces, the scan's lists, the
/// source signatures and the random source. Every job resets the first three before use and
/// reseeds the random source from its own state. Pictures are loaded straight at the size they
/// are needed at, so no surface holds one as loaded.
struct JobWorkspace
{
    Surface Picture1; // the output: main picture stretched, then the mosaic
    Surface Picture2; // one tile at its final size
    FolderQueue folders;
    SourceList sources;
    TileSignatures signatures;
    RandomSource random;
};

/// The result of a successful job, for hosts that report more than the status line.
struct JobOutcome
{
    QString outputPath;
    Placement placement;
    /// The report's Score; nothing when no cell was covered.
    std::optional<double> score;
    /// The source pictures found, those of them that did not decode, and the cells where no
    /// picture kept the repetition rules.
    qint32 pictureCount = 0;
    qint32 corruptCount = 0;
    qint32 ruleBreakingCells = 0;
};

/// How a job ended: with its outcome, or with the error that ended it.
class JobResult
{
public:
    JobResult(JobOutcome outcome) : m_result(std::move(outcome)) {}
    JobResult(JobError error) : m_result(std::move(error)) {}

    bool succeeded() const { return std::holds_alternative<JobOutcome>(m_result); }
    explicit operator bool() const { return succeeded(); }
    /// Of a job that succeeded only.
    const JobOutcome &outcome() const { return std::get<JobOutcome>(m_result); }
    /// Of a job that failed only.
    const JobError &error() const { return std::get<JobError>(m_result); }

private:
    std::variant<JobOutcome, JobError> m_result;
};

/// The message box text of a surface that cannot be created; the status line shows the
/// surface's own description.
inline const QString SurfaceTooLargeMessage = QStringLiteral(
    "Output picture is too large for Mosark to handle. Decrease the output size factor.");

/// The message box text of the error that ends a job: its description, or a fixed text where
/// the description is too technical for a box.
QString failureMessage(const JobError &error);

/// Runs the job that request asks for, START to finish: the start sequence, the phases and the
/// error handler. The host is told of every phase and of every field that validation rewrites in
/// request, and shows the failure or the report. The host is handed request once the start
/// sequence has shown its first status (JobHost::holdInputs) and lets the inputs go once the
/// failure, if any, is shown (JobHost::releaseInputs).
JobResult runMosaicJob(JobRequest &request, JobHost &host, JobWorkspace &workspace);
