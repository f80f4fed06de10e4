#pragma once

#include "job/jobrequest.h"
#include "job/mosaicjob.h"
#include "platform/joberror.h"
#include "support/fakehost.h"

#include <QDir>
#include <QTemporaryDir>

#include <optional>

/// The JobError that call throws, or nothing when it returns normally.
template<typename Call> std::optional<JobError> thrownJobError(Call &&call)
{
    try {
        call();
    } catch (const JobError &error) {
        return error;
    }
    return std::nullopt;
}

/// A whole job on folders made in a temporary directory: the request's paths name "main.bmp",
/// "sources/" and "out/" in it; the test writes the pictures and sets the numbers.
struct JobFixture
{
    JobFixture()
    {
        QDir(dir.path()).mkdir(QStringLiteral("out"));
        set(JobField::MainPicture, path(QStringLiteral("main.bmp")));
        set(JobField::SourceFolder, path(QStringLiteral("sources/")));
        set(JobField::OutputFolder, path(QStringLiteral("out/")));
    }

    QString path(const QString &relative) const { return dir.filePath(relative); }
    void set(JobField field, const QString &text) { request.text(field) = text; }
    /// Numbers for a quick job: 10 × 10 tiles of one sub-grid cell, the output at the main
    /// picture's size.
    void useSmallTiles()
    {
        set(JobField::TileWidth, QStringLiteral("10"));
        set(JobField::TileHeight, QStringLiteral("10"));
        set(JobField::OutputSizeFactor, QStringLiteral("1"));
        set(JobField::SubgridFactor, QStringLiteral("1"));
    }
    JobResult run() { return runMosaicJob(request, host, workspace); }
    /// The files the job wrote into "out/".
    QStringList outputFiles() const
    {
        return QDir(path(QStringLiteral("out"))).entryList(QDir::Files);
    }

    QTemporaryDir dir;
    JobRequest request;
    FakeHost host;
    JobWorkspace workspace;
};
