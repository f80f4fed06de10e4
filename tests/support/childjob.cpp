/*
 * Runs jobs in a second process of the running program and brings their outcomes back.
 * runJobsInChild packs the requests and restrictions into one JSON argument, starts the executable
 * again with it and waits. In the child, isChildJobRun recognises the arguments, and runChildJobs
 * applies the restrictions, runs the jobs in order on one workspace and prints a JSON report,
 * which the parent unpacks into a ChildRun. Both sides must use the same keys, since a missing key
 * reads as false, zero or empty instead of failing.
 */
#include "childjob.h"

#include "job/mosaicjob.h"
#include "platform/parallel.h"
#include "support/fakehost.h"
#include "support/processlimits.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString ChildJobsArgument = QStringLiteral("--child-jobs");

/// Long enough for a slow machine under the sanitizers; a child that takes longer is hung.
constexpr int ChildTimeoutMilliseconds = 300000;

// A value that is not an array gives an empty list, so a key left out of the report reads as no
// entries.
QStringList strings(const QJsonValue &array)
{
    QStringList list;
    for (const QJsonValue &value : array.toArray())
        list << value.toString();
    return list;
}

// Of the request's options only pictureExtensions crosses to the child; a new field has to be
// added both here and in requestFrom, or the child runs with its default.
QJsonObject requestObject(const JobRequest &request)
{
    return {{QLatin1String("texts"),
             QJsonArray::fromStringList(QStringList(request.texts.begin(), request.texts.end()))},
            {QLatin1String("autoCheat"), request.autoCheat},
            {QLatin1String("cheatLevel"), int(request.cheatLevel)},
            {QLatin1String("deterministic"), request.deterministic},
            {QLatin1String("limitDifferences"), request.limitDifferences},
            {QLatin1String("randomness"), request.randomness},
            {QLatin1String("extensions"),
             QJsonArray::fromStringList(request.options.pictureExtensions)}};
}

JobRequest requestFrom(const QJsonObject &object)
{
    JobRequest request;
    const QJsonArray texts = object.value(QLatin1String("texts")).toArray();
    // Texts are matched by position alone, so both processes rely on the same order of fields; a
    // position past the array's end gives an empty text.
    for (int k = 0; k < JobFieldCount; ++k)
        request.texts[std::size_t(k)] = texts.at(k).toString();
    request.autoCheat = object.value(QLatin1String("autoCheat")).toBool();
    request.cheatLevel = CheatLevel(object.value(QLatin1String("cheatLevel")).toInt());
    request.deterministic = object.value(QLatin1String("deterministic")).toBool();
    request.limitDifferences = object.value(QLatin1String("limitDifferences")).toBool();
    request.randomness = object.value(QLatin1String("randomness")).toInt();
    request.options.pictureExtensions = strings(object.value(QLatin1String("extensions")));
    return request;
}

bool setLimit(int resource, qint64 bytes)
{
    // Soft and hard limit are set alike, so an ordinary user cannot raise the limit again later in
    // the process.
    const rlimit limit{rlim_t(bytes), rlim_t(bytes)};
    return ::setrlimit(resource, &limit) == 0;
}

/// Denies this process what the request asks; false when the system does not let it.
bool applyRestrictions(const QJsonObject &request)
{
    const bool noSpareThreads = request.value(QLatin1String("noSpareThreads")).toBool();
    // The change of user comes before the thread limit, because RLIMIT_NPROC does not bind root.
    if ((request.value(QLatin1String("asOrdinaryUser")).toBool() || noSpareThreads) &&
        !becomeOrdinaryUser())
        return false;
    // The user's processes and threads are at least this one.
    if (noSpareThreads && !setLimit(RLIMIT_NPROC, 1))
        return false;
    // Presence is tested, not the value, so a limit of 0 bytes is applied while an unset one is
    // not.
    if (request.contains(QLatin1String("fileSizeLimit"))) {
        // Ignored, the signal lets the write that goes beyond the limit fail instead of ending
        // the process, as a full disk would.
        std::signal(SIGXFSZ, SIG_IGN);
        if (!setLimit(RLIMIT_FSIZE, request.value(QLatin1String("fileSizeLimit")).toInteger()))
            return false;
    }
    // The address space is limited last, so the steps above still run without that limit.
    if (request.contains(QLatin1String("extraAddressSpace")) &&
        !limitAddressSpace(request.value(QLatin1String("extraAddressSpace")).toInteger()))
        return false;
    return true;
}

QJsonObject reportOf(bool succeeded, const FakeHost &host, const SourceList &sources)
{
    QJsonArray messages;
    for (const ShownMessage &message : host.messages)
        messages.append(message.text);
    QJsonArray paths;
    // The source list counts from 1, so its last entry is at count() itself. The workspace is
    // shared by the jobs, so this must run before the next job starts.
    for (qint32 j = 1; j <= sources.count(); ++j)
        paths.append(sources.at(j));
    return {{QLatin1String("succeeded"), succeeded},
            {QLatin1String("statuses"), QJsonArray::fromStringList(host.statuses)},
            {QLatin1String("messages"), messages},
            {QLatin1String("sources"), paths}};
}

} // namespace

// When the child does not end normally, only errorOutput is filled and jobs stays empty, so a test
// has to check endedNormally before it looks at a job.
ChildRun runJobsInChild(const std::vector<ChildJob> &jobs, const ChildRestrictions &restrictions)
{
    QJsonArray jobList;
    for (const ChildJob &job : jobs)
        jobList.append(requestObject(job.request));
    QJsonObject request{{QLatin1String("jobs"), jobList},
                        {QLatin1String("asOrdinaryUser"), restrictions.asOrdinaryUser},
                        {QLatin1String("noSpareThreads"), restrictions.noSpareThreads},
                        {QLatin1String("workerThreads"), restrictions.workerThreads}};
    // An unset optional leaves its key out altogether; the child takes the key's presence as the
    // order to apply the limit.
    if (restrictions.extraAddressSpace)
        request.insert(QLatin1String("extraAddressSpace"), *restrictions.extraAddressSpace);
    if (restrictions.fileSizeLimit)
        request.insert(QLatin1String("fileSizeLimit"), *restrictions.fileSizeLimit);
    if (!restrictions.tileLibraryHome.isEmpty())
        request.insert(QLatin1String("tileLibraryHome"), restrictions.tileLibraryHome);

    // The child is this test program again, so its tile library is a temporary one of its own
    // too (support/cachefolder.cpp).
    QProcess child;
    if (restrictions.noSpareThreads) {
        // LeakSanitizer needs a thread of its own to look for leaks at the end.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Options already set are kept, and the new one follows after a colon, their separator.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) +
                               QStringLiteral(":detect_leaks=0"));
        child.setProcessEnvironment(environment);
    }
    // The arguments go to the program without a shell, so the JSON needs no quoting. With the
    // program's own path they make the three that isChildJobRun expects.
    child.start(QCoreApplication::applicationFilePath(),
                {ChildJobsArgument,
                 QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))});
    const bool finished = child.waitForFinished(ChildTimeoutMilliseconds);
    // This is also false when the child could not be started. After a kill, the second wait
    // collects the ended process before its output is read.
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    ChildRun run;
    run.errorOutput = QString::fromLocal8Bit(child.readAllStandardError());
    // runChildJobs returns 0 even for failed jobs or refused restrictions, so another exit code
    // means that something else went wrong, such as a sanitizer's finding.
    run.endedNormally =
        finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    if (!run.endedNormally)
        return run;

    const QJsonObject report = QJsonDocument::fromJson(child.readAllStandardOutput()).object();
    // A refusal comes without a list of jobs, so run.jobs is then empty although endedNormally is
    // true.
    run.restrictionsRefused = report.value(QLatin1String("restrictionsRefused")).toBool();
    for (const QJsonValue &value : report.value(QLatin1String("jobs")).toArray()) {
        const QJsonObject job = value.toObject();
        // The order must be that of ChildJobReport's fields: the last three share a type, so the
        // compiler would accept them swapped.
        run.jobs.push_back({job.value(QLatin1String("succeeded")).toBool(),
                            strings(job.value(QLatin1String("statuses"))),
                            strings(job.value(QLatin1String("messages"))),
                            strings(job.value(QLatin1String("sources")))});
    }
    return run;
}

void openToOrdinaryUser(const QString &tree)
{
    using P = QFileDevice::Permission;
    // Permissions are replaced, not added to: files end as 0644 and folders as 0755. Folders above
    // tree keep theirs, and must let the other user through already.
    const QFileDevice::Permissions readable =
        P::ReadOwner | P::WriteOwner | P::ReadGroup | P::ReadOther;
    const QFileDevice::Permissions enterable = P::ExeOwner | P::ExeGroup | P::ExeOther;
    QFile::setPermissions(tree, readable | enterable);
    QDirIterator entries(tree, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QFileInfo entry(entries.next());
        // Setting permissions follows a link to its target, which may lie outside tree, so links
        // are passed over.
        if (!entry.isSymLink())
            QFile::setPermissions(entry.filePath(),
                                  entry.isDir() ? readable | enterable : readable);
    }
}

void letOrdinaryUserWrite(const QString &folder)
{
    // Adds to the present permissions, turning 0755 into 0777. openToOrdinaryUser would take the
    // added bits away again, so it has to be called first.
    QFile::setPermissions(folder, QFile::permissions(folder) | QFileDevice::WriteGroup |
                                      QFileDevice::WriteOther);
}

bool isChildJobRun(const QStringList &arguments)
{
    return arguments.size() == 3 && arguments.at(1) == ChildJobsArgument;
}

int runChildJobs(const QStringList &arguments)
{
    const QJsonObject request = QJsonDocument::fromJson(arguments.at(2).toUtf8()).object();
    QJsonObject report;
    setWorkerThreadCount(request.value(QLatin1String("workerThreads")).toInt());
    if (!applyRestrictions(request)) {
        report.insert(QLatin1String("restrictionsRefused"), true);
    } else {
        // One workspace serves all the jobs, so a later job meets what an earlier one left in it.
        JobWorkspace workspace;
        QJsonArray jobs;
        for (const QJsonValue &value : request.value(QLatin1String("jobs")).toArray()) {
            JobRequest job = requestFrom(value.toObject());
            // A new host for each job keeps their statuses and messages apart. With no scripted
            // answers it replies Yes to every question, so the child never waits for a user.
            FakeHost host;
            // Under an address-space limit the tile library's few MiB (its connections' page
            // caches, the tiles waiting to be written) would only move the point where Qt's own
            // allocations give way; the job is measured here as it runs without it.
            if (request.contains(QLatin1String("tileLibraryHome")))
                qputenv(
                    "XDG_CACHE_HOME",
                    QFile::encodeName(request.value(QLatin1String("tileLibraryHome")).toString()));
            else if (request.contains(QLatin1String("extraAddressSpace")))
                job.options.useTileLibrary = false;
            const bool succeeded = runMosaicJob(job, host, workspace).succeeded();
            jobs.append(reportOf(succeeded, host, workspace.sources));
        }
        report.insert(QLatin1String("jobs"), jobs);
    }
    // The parent parses the whole standard output as one document, so anything else printed there
    // would make the report unreadable and leave the parent with no jobs.
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}
