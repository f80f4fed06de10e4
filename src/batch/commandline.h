#pragma once

#include "job/jobrequest.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <set>

/// What mosark-batch's options ask for: the job's request, and what the front end does around
/// the job.
struct BatchOptions
{
    JobRequest request;
    std::optional<QString> tilesCsvPath;
    /// Where the report goes as JSON; StandardOutputName for the standard output.
    std::optional<QString> reportJsonPath;
    /// How many threads the job's work is spread over (--threads); the machine's cores unless
    /// set.
    std::optional<int> threads;
    /// The fields the command line set, so that a refused field is told as given or as its
    /// default.
    std::set<JobField> givenFields;
    /// Idle scheduling for the whole run (--idle).
    bool idle = false;
    bool answerYes = false;
    bool quiet = false;
    bool timings = false;
};

/// The command line read: a job to run, a text to show, or a usage error.
struct CommandLine
{
    enum class Request { Run, ShowHelp, ShowVersion, UsageError };

    Request request = Request::Run;
    BatchOptions options;
    /// The help or version text, or the one-line usage error without the program's name.
    QString message;
};

/// The option, without its dashes, that sets field's text, so that a refused field is told by
/// its option.
QString optionSetting(JobField field);

/// Reads the program's arguments, the program name first, as QCoreApplication::arguments()
/// gives them. Options left out keep the window's initial values.
CommandLine parseCommandLine(const QStringList &arguments);
