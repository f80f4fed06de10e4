#include "batchhost.h"
#include "commandline.h"
#include "console.h"
#include "job/mosaicjob.h"
#include "platform/joberror.h"
#include "tilescsv.h"

#include <QCoreApplication>

namespace {

enum ExitCode { Success = 0, JobFailed = 1, UsageError = 2 };

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const CommandLine commandLine = parseCommandLine(application.arguments());
    switch (commandLine.request) {
    case CommandLine::Request::ShowHelp:
    case CommandLine::Request::ShowVersion:
        writeLine(stdout, commandLine.message.trimmed());
        return Success;
    case CommandLine::Request::UsageError:
        writeLine(stderr, commandLine.message);
        return UsageError;
    case CommandLine::Request::Run:
        break;
    }

    const BatchOptions &options = commandLine.options;
    if (options.values.at(Control::Check4) == 1)
        setIdlePriority(true);
    BatchHost host(options);
    JobWorkspace workspace;
    const std::optional<JobOutcome> outcome = runMosaicJob(host, workspace);
    host.printResult(outcome.has_value());
    if (!outcome)
        return JobFailed;

    if (options.tilesCsvPath) {
        try {
            writeTilesCsv(*options.tilesCsvPath, outcome->placement, workspace.sources);
        } catch (const JobError &error) {
            writeLine(stderr, QStringLiteral("Error: ") + error.description());
            return JobFailed;
        }
    }
    return Success;
}
