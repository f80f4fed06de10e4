#include "jobhost.h"

#include "mosaicjob.h"
#include "platform/joberror.h"
#include "progress.h"
#include "scan.h"

namespace {

constexpr const char *ControlNames[ControlCount] = {
    "Text1",   "Text2",   "Text3",    "Text4",    "Text5",       "Text6",  "Text7",
    "Text8",   "Text9",   "Check1",   "Check2",   "Check3",      "Check4", "Option1",
    "Option2", "Option3", "HScroll1", "Command1", "DefaultMenu",
};

} // namespace

QString controlName(Control control)
{
    return QString::fromLatin1(ControlNames[int(control)]);
}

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
    showMessage(failureMessage(error), QStringLiteral("Error"), MessageButtons::Ok,
                MessageIcon::Critical);
    setStatus(QStringLiteral("Error: ") + error.description());
}
