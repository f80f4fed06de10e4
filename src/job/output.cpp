#include "output.h"

#include "jobhost.h"
#include "numbers.h"
#include "platform/surface.h"
#include "selection.h"

QString OutputFileName(const QDateTime &now)
{
    const QDate date = now.date();
    const QTime time = now.time();
    return QString::number(date.year()) + QString::number(date.month()) +
           QString::number(date.day()) + QString::number(time.hour()) +
           QString::number(time.minute()) + QString::number(time.second()) + QStringLiteral(".bmp");
}

double Score(double differenceSum, qint32 decidedCells)
{
    return roundedToDecimals(100 - differenceSum / decidedCells, 1);
}

QString saveAndReport(JobHost &host, const QString &outputFolder, const Surface &outputSurface,
                      const SelectionResult &selection)
{
    host.setStatus(QStringLiteral("Saving output..."));
    const std::optional<QString> chosenPath = host.options().outputFile;
    const QString path =
        chosenPath ? *chosenPath : outputFolder + OutputFileName(host.clock().now());
    outputSurface.saveBmp(path);
    // With no whole tile in the output there is no cell to average over.
    const QString score =
        selection.DecidedCells == 0
            ? QStringLiteral("none, no cell was covered")
            : localeNumberText(Score(selection.DifferenceSum, selection.DecidedCells)) + u'%';
    host.showReport({QStringLiteral("Done!"), QStringLiteral("Score: ") + score,
                     QStringLiteral("Output file: ") + path});
    host.beep();
    return path;
}
