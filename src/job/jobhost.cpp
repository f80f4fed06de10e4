/*
 * Default ways of showing a job's progress, report and failure, each reduced to text that ends in
 * setStatus.
 */
#include "jobhost.h"

#include "mosaicjob.h"
#include "platform/joberror.h"
#include "progress.h"
#include "scan.h"

void JobHost::setProgress(const QString &phaseText, int percent, const QString &detail)
{
    setStatus(progressText(phaseText, percent, detail));
}

void JobHost::setScanProgress(qint32 found, const QString &folder)
{
    setStatus(scanProgressText(found, folder));
}

void JobHost::showReport(const QStringList &lines)
{
    setStatus(lines.join(LineBreak));
}

void JobHost::showFailure(const JobError &error)
{
    // For SurfaceTooLarge the box shows failureMessage()'s general text, while the status line
    // keeps the error's own description.
    showMessage(failureMessage(error), QStringLiteral("Error"), MessageButtons::Ok,
                MessageIcon::Critical);
    setStatus(QStringLiteral("Error: ") + error.description());
}
