#include "batchhost.h"
#include "commandline.h"
#include "console.h"
#include "job/mosaicjob.h"
#include "jsonreport.h"
#include "platform/joberror.h"
#include "platform/parallel.h"
#include "qtmessages.h"
#include "tilescsv.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define MOSARK_CHECKS_LEAKS
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MOSARK_CHECKS_LEAKS
#endif
#endif
#ifdef MOSARK_CHECKS_LEAKS
#include <sanitizer/lsan_interface.h>
#endif

namespace {

enum ExitCode { Success = 0, JobFailed = 1, UsageError = 2 };

/// Runs the job the options ask for and prints its result; how the program should exit.
ExitCode runJob(const BatchOptions &options, JobWorkspace &workspace)
{
    routeQtMessages(options.quiet, options.request.text(JobField::MainPicture));
    if (options.threads)
        setWorkerThreadCount(*options.threads);
    if (options.idle)
        setIdlePriorityForGood();
    BatchHost host(options);
    JobRequest request = options.request;
    const JobResult result = runMosaicJob(request, host, workspace);
    host.printResult(result);
    if (!result)
        return JobFailed;

    try {
        if (options.tilesCsvPath)
            writeTilesCsv(*options.tilesCsvPath, result.outcome().placement, workspace.sources);
        if (options.reportJsonPath)
            writeJsonReport(*options.reportJsonPath,
                            jsonReport(result.outcome(), request, *host.timer()));
    } catch (const JobError &error) {
        writeError(error.description());
        return JobFailed;
    }
    return Success;
}

ExitCode run(const CommandLine &commandLine, JobWorkspace &workspace)
{
    switch (commandLine.request) {
    case CommandLine::Request::ShowHelp:
    case CommandLine::Request::ShowVersion:
        writeLine(stdout, commandLine.message.trimmed());
        return Success;
    case CommandLine::Request::UsageError:
        writeError(commandLine.message);
        return UsageError;
    case CommandLine::Request::Run:
        break;
    }
    return runJob(commandLine.options, workspace);
}

/// Ends the process once everything it had to write is written and closed: the mosaic, the
/// reports and the tile library. What is left (the job's pictures, the worker threads, Qt) the
/// system takes back at once, where freeing it piece by piece would keep the user waiting a
/// few milliseconds more. Only the standard streams' buffers still hold anything.
[[noreturn]] void endProcess(ExitCode exitCode)
{
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef MOSARK_CHECKS_LEAKS
    // Leaks are looked for at a normal exit only, which this one is not. What the job still
    // holds is reachable from here and is not taken for one.
    __lsan_do_leak_check();
#endif
    std::_Exit(exitCode);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    JobWorkspace workspace;
    const ExitCode exitCode = run(parseCommandLine(application.arguments()), workspace);
    // A report or help that did not reach its reader is a failure, whatever came before.
    if (const std::optional<QString> reason = standardOutputError()) {
        writeError(QStringLiteral("cannot write to the standard output: ") + *reason);
        endProcess(exitCode == Success ? JobFailed : exitCode);
    }
    endProcess(exitCode);
}
