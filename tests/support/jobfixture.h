#pragma once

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

/// A whole job on folders made in a temporary directory: the host's path fields name
/// "main.bmp", "sources/" and "out/" in it; the test writes the pictures and sets the numbers.
struct JobFixture
{
    JobFixture()
    {
        QDir(dir.path()).mkdir(QStringLiteral("out"));
        set(Control::Text1, path(QStringLiteral("main.bmp")));
        set(Control::Text2, path(QStringLiteral("sources/")));
        set(Control::Text7, path(QStringLiteral("out/")));
    }

    QString path(const QString &relative) const { return dir.filePath(relative); }
    void set(Control field, const QString &text) { host.texts[int(field)] = text; }
    /// Numbers for a quick job: 10 × 10 tiles of one sub-grid cell, the output at the main
    /// picture's size.
    void useSmallTiles()
    {
        set(Control::Text3, QStringLiteral("10"));
        set(Control::Text4, QStringLiteral("10"));
        set(Control::Text5, QStringLiteral("1"));
        set(Control::Text9, QStringLiteral("1"));
    }
    JobResult run() { return runMosaicJob(host, workspace); }
    /// The files the job wrote into "out/".
    QStringList outputFiles() const
    {
        return QDir(path(QStringLiteral("out"))).entryList(QDir::Files);
    }

    QTemporaryDir dir;
    FakeHost host;
    JobWorkspace workspace;
};
