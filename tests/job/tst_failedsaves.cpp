/*
 * Checks how a mosaic job behaves when its finished picture cannot be written. One data-driven
 * test prepares a job with readable pictures, stores a small earlier mosaic under the output's
 * name, and sets up one obstacle per row: a missing folder, a folder without write permission, a
 * full file system or a file size limit. The permission and size limits are imposed on a child
 * process, while the other two rows run the job in this one. Both ways fill the same kind of
 * report, so one set of closing checks serves every row.
 */
#include "job/mosaicjob.h"
#include "support/childjob.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"
#include "support/processlimits.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

namespace {

enum class SaveTrouble { MissingFolder, ReadOnlyFolder, FullFileSystem, FileSizeLimit };

/// The name the fake host's clock gives the mosaic.
const QString OutputName = QStringLiteral("200835749.bmp");

/// The output is a 200 x 150 BMP of 90 000 bytes, beyond both of these.
constexpr qint64 FileSystemSize = 64 * 1024;
constexpr qint64 FileSizeLimit = 16 * 1024;

// An unopenable file gives an empty array, which cannot pass for the earlier mosaic because that
// one is never empty.
QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// addColumn and QFETCH need the enum known to Qt's meta-type system, and the macro must stand at
// global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(SaveTrouble)

class TstFailedSaves : public QObject
{
    Q_OBJECT

private slots:
    void aFailedSaveEndsTheJobAndKeepsTheEarlierMosaic_data()
    {
        QTest::addColumn<SaveTrouble>("trouble");
        QTest::addColumn<int>("reason"); // the system's error number that the message gives
        QTest::newRow("missing folder") << SaveTrouble::MissingFolder << ENOENT;
        QTest::newRow("read-only folder") << SaveTrouble::ReadOnlyFolder << EACCES;
        QTest::newRow("full file system") << SaveTrouble::FullFileSystem << ENOSPC;
        QTest::newRow("file size limit") << SaveTrouble::FileSizeLimit << EFBIG;
    }

    /// The job ends with its own error; a mosaic of the same name from an earlier job stays as
    /// it was, byte for byte, and no partial file is left beside it.
    void aFailedSaveEndsTheJobAndKeepsTheEarlierMosaic()
    {
        QFETCH(SaveTrouble, trouble);
        QFETCH(int, reason);
        JobFixture job;
        writeImage(solidImage(200, 150, Qt::darkCyan), job.path(QStringLiteral("main.bmp")));
        writeSolidPicture(job.path(QStringLiteral("sources/red.bmp")), 10, 10, Qt::red);
        writeSolidPicture(job.path(QStringLiteral("sources/cyan.bmp")), 10, 10, Qt::darkCyan);
        job.useSmallTiles();

        const QString out = job.path(QStringLiteral("out/"));
        // Declared after job, so it runs before job is destroyed, while the mounted path still
        // exists. It also runs when a failed check or QSKIP leaves the test early.
        const auto unmount = qScopeGuard([&] {
            if (trouble == SaveTrouble::FullFileSystem)
                ::umount(QFile::encodeName(out).constData());
        });
        // The mount has to come before the earlier mosaic is written, since mounting over the
        // folder afterwards would hide that file.
        if (trouble == SaveTrouble::FullFileSystem && !mountPrivateFileSystem(out, FileSystemSize))
            QSKIP("no file system of our own can be mounted here");
        const QString folder =
            trouble == SaveTrouble::MissingFolder ? job.path(QStringLiteral("missing/")) : out;
        job.set(JobField::OutputFolder, folder);
        // A 16 x 16 picture fits easily into the 64 KiB file system, where the new 90 000 bytes
        // cannot.
        QByteArray earlier;
        QBuffer buffer(&earlier);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(solidImage(16, 16, Qt::yellow).save(&buffer, "BMP"));
        writeTextFile(out + OutputName, earlier);

        ChildRestrictions restrictions;
        if (trouble == SaveTrouble::ReadOnlyFolder) {
            restrictions.asOrdinaryUser = true;
            openToOrdinaryUser(job.dir.path());
            // The earlier file could be overwritten in place, the folder takes no new file.
            const QFileDevice::Permissions readWrite = QFile::ReadOwner | QFile::WriteOwner |
                                                       QFile::ReadGroup | QFile::WriteGroup |
                                                       QFile::ReadOther | QFile::WriteOther;
            QVERIFY(QFile::setPermissions(out + OutputName, readWrite));
        }
        if (trouble == SaveTrouble::FileSizeLimit)
            restrictions.fileSizeLimit = FileSizeLimit;

        ChildJobReport report;
        // A child takes the restrictions, so this process can still write its fixtures and read
        // the results.
        if (restrictions.asOrdinaryUser || restrictions.fileSizeLimit) {
            const ChildRun run = runJobsInChild({{job.request}}, restrictions);
            if (run.restrictionsRefused)
                QSKIP("the child cannot be held to that here");
            QVERIFY2(run.endedNormally, qPrintable(run.errorOutput));
            QCOMPARE(run.jobs.size(), std::size_t(1));
            report = run.jobs[0];
        } else {
            report.succeeded = job.run().succeeded();
            report.statuses = job.host.statuses;
            for (const ShownMessage &message : job.host.messages)
                report.messages << message.text;
        }

        QVERIFY(!report.succeeded);
        // The path is the one the job was given, so the first row expects missing/ here although
        // the earlier mosaic lies in out/.
        const QString error =
            QStringLiteral("Cannot write %1: %2")
                .arg(folder + OutputName, QString::fromLocal8Bit(std::strerror(reason)));
        QCOMPARE(report.statuses.last(), QStringLiteral("Error: ") + error);
        QCOMPARE(report.messages.last(), error);
        // Hidden entries are listed too, so a leftover temporary file with a leading dot would
        // also fail the comparison.
        QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{OutputName});
        QCOMPARE(fileContent(out + OutputName), earlier);
        // The job must report a missing output folder, not create it.
        QVERIFY(!QFileInfo::exists(job.path(QStringLiteral("missing"))));
    }
};

QTEST_GUILESS_MAIN_WITH_CHILD_JOBS(TstFailedSaves)
#include "tst_failedsaves.moc"
