#pragma once

#include "job/jobrequest.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QTest>

#include <optional>
#include <vector>

/// Jobs run in a child process: the test program itself started again, which denies itself
/// memory, file size or root before its jobs and reports each job's outcome. So a test can
/// watch a job fail for want of a resource without starving its own process, and can see
/// permissions that root would pass over.

/// What the child is denied before its first job.
struct ChildRestrictions
{
    /// Address space the child may take beyond what it holds when its jobs begin (RLIMIT_AS).
    std::optional<qint64> extraAddressSpace;
    /// The largest file the child may write (RLIMIT_FSIZE); a longer write fails.
    std::optional<qint64> fileSizeLimit;
    /// Run as the unprivileged user "nobody" when started as root, so that permissions apply.
    bool asOrdinaryUser = false;
    /// No thread can be started beyond the ones the child has (RLIMIT_NPROC, which holds only
    /// for an ordinary user: the child becomes one).
    bool noSpareThreads = false;
    /// The worker threads the child's jobs use; 0 for the machine's cores.
    int workerThreads = 0;
    /// The folder whose tile library the child's jobs use, under an address-space limit too;
    /// empty for a temporary one of the child's own, and none under a limit.
    QString tileLibraryHome;
};

/// The request of one of the child's jobs: its texts and values (its options are left as a
/// request made with no changes holds them).
struct ChildJob
{
    JobRequest request;
};

/// What the child saw of one job.
struct ChildJobReport
{
    bool succeeded = false;
    QStringList statuses;
    QStringList messages;
    QStringList sources;
};

struct ChildRun
{
    /// Whether the child ran all its jobs and ended by itself; false when it crashed, was
    /// killed or did not end in time.
    bool endedNormally = false;
    /// Whether the child could not deny itself what it was asked to here (no user "nobody").
    bool restrictionsRefused = false;
    std::vector<ChildJobReport> jobs;
    /// What the child wrote to its error output, to explain a failure.
    QString errorOutput;
};

/// Runs the jobs one after another on one workspace, as a window would, in a child process of
/// this test program, whose main() must come from QTEST_GUILESS_MAIN_WITH_CHILD_JOBS.
ChildRun runJobsInChild(const std::vector<ChildJob> &jobs, const ChildRestrictions &restrictions);

/// Lets every user read the files of tree and enter its folders, so that a child that runs as
/// "nobody" finds the job's pictures; a test then closes what it means to close.
void openToOrdinaryUser(const QString &tree);
/// Lets every user write in folder as well, for a child that saves its mosaic there.
void letOrdinaryUserWrite(const QString &folder);

bool isChildJobRun(const QStringList &arguments);
int runChildJobs(const QStringList &arguments);

/// QTEST_GUILESS_MAIN for a test that runs jobs through runJobsInChild().
#define QTEST_GUILESS_MAIN_WITH_CHILD_JOBS(TestObject)                                             \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        QCoreApplication app(argc, argv);                                                          \
        if (isChildJobRun(app.arguments()))                                                        \
            return runChildJobs(app.arguments());                                                  \
        TestObject test;                                                                           \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
