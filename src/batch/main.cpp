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

namespace {

enum ExitCode { Success = 0, JobFailed = 1, UsageError = 2 };

/// Runs the job the options ask for and prints its result; how the program should exit.
ExitCode runJob(const BatchOptions &options)
{
    routeQtMessages(options.quiet);
    if (options.threads)
        setWorkerThreadCount(*options.threads);
    if (options.idle)
        setIdlePriorityForGood();
    BatchHost host(options);
    JobWorkspace workspace;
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

ExitCode run(const CommandLine &commandLine)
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
    return runJob(commandLine.options);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const ExitCode exitCode = run(parseCommandLine(application.arguments()));
    // A report or help that did not reach its reader is a failure, whatever came before.
    if (const std::optional<QString> reason = standardOutputError()) {
        writeError(QStringLiteral("cannot write to the standard output: ") + *reason);
        return exitCode == Success ? JobFailed : exitCode;
    }
    return exitCode;
}
