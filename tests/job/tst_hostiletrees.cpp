#include "job/mosaicjob.h"
#include "support/childjob.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <climits>
#include <functional>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QByteArray bmpBytes(QColor colour)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    solidImage(10, 10, colour).save(&buffer, "BMP");
    return bytes;
}

/// A file under a name given as raw bytes, which need not be valid UTF-8, in folder (a
/// descriptor, or AT_FDCWD for a path).
void writeRawNamedFile(const QByteArray &path, const QByteArray &content, int folder = AT_FDCWD)
{
    const int file =
        ::openat(folder, path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY(file >= 0);
    QCOMPARE(::write(file, content.constData(), std::size_t(content.size())),
             ssize_t(content.size()));
    ::close(file);
}

/// Folders one inside the other, made through descriptors so that their path can grow longer
/// than the system opens, from root (which ends in the separator) until the deepest one's path
/// with its separator is length bytes long. The deepest folder comes open, with its path.
std::pair<int, QByteArray> deepFolder(const QByteArray &root, qsizetype length)
{
    int folder = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QByteArray path = root;
    while (folder >= 0 && path.size() < length) {
        const qsizetype remaining = length - path.size(); // the name and its separator
        const qsizetype nameLength =
            remaining > 402 ? 200 : (remaining > 201 ? remaining / 2 : remaining - 1);
        const QByteArray name(nameLength, 'd');
        const int made = ::mkdirat(folder, name.constData(), 0755);
        const int inner =
            made == 0 ? ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(folder);
        folder = inner;
        path += name + '/';
    }
    return {folder, path};
}

void bindSocket(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QVERIFY(std::size_t(encoded.size()) < sizeof(address.sun_path));
    std::copy(encoded.begin(), encoded.end(), address.sun_path);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(socket >= 0);
    QCOMPARE(::bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ::close(socket); // the socket file stays
}

void link(const QString &target, const QString &path)
{
    QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()),
             0);
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

/// A host that puts something else in a picture's place once the scan has found it.
struct SwappingHost : FakeHost
{
    void setStatus(const QString &text) override
    {
        FakeHost::setStatus(text);
        if (text.startsWith(QStringLiteral("Found ")) &&
            text.endsWith(QStringLiteral(" pictures.")))
            swap();
    }
    std::function<void()> swap;
};

} // namespace

class TstHostileTrees : public QObject
{
    Q_OBJECT

private slots:
    /// Everything at once in one source tree: entries named like pictures that are no files,
    /// links that lead nowhere or round in circles, a very deep tree and names that a shell
    /// would choke on. The job takes the pictures it can reach and makes its mosaic.
    void aJobTakesWhatItCanFromAHostileTree()
    {
        JobFixture job;
        writeImage(solidImage(40, 30, Qt::darkCyan), job.path(QStringLiteral("main.bmp")));
        const QString sources = job.path(QStringLiteral("sources/"));
        // Qt cannot remove names that are not UTF-8, nor paths longer than the system opens.
        const auto removeSources = qScopeGuard([&] {
            QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), sources});
        });
        QStringList pictures;
        const auto picture = [&](const QString &relative) {
            writeTextFile(sources + relative, bmpBytes(Qt::red));
            pictures << sources + relative;
        };
        picture(QStringLiteral("plain.bmp"));
        picture(QStringLiteral("with  spaces .bmp"));
        picture(QStringLiteral("it's \"quoted\" `and` $(not run).jpg"));
        picture(QStringLiteral("new\nline\r.gif"));
        picture(QStringLiteral("folder.jpg/inside.bmp"));
        QString deep = QStringLiteral("deep/");
        for (int level = 1; level < 200; ++level)
            deep += QStringLiteral("%1/").arg(level);
        picture(deep + QStringLiteral("bottom.jpg"));

        const auto encoded = [&](const char *name) {
            return QFile::encodeName(sources + QLatin1String(name));
        };
        QCOMPARE(::mkfifo(encoded("fifo.jpg").constData(), 0644), 0);
        bindSocket(sources + QStringLiteral("socket.bmp"));
        if (::mknod(encoded("device.gif").constData(), S_IFCHR | 0644, makedev(1, 3)) != 0)
            qInfo("no device of our own here; the link to one stands in");
        link(QStringLiteral("/dev/null"), sources + QStringLiteral("null.jpg"));
        link(QStringLiteral("nowhere.bmp"), sources + QStringLiteral("gone.bmp"));
        link(QStringLiteral("self.jpg"), sources + QStringLiteral("self.jpg"));
        QVERIFY(QDir().mkpath(sources + QStringLiteral("loop")));
        link(QStringLiteral(".."), sources + QStringLiteral("loop/up"));
        link(QStringLiteral("."), sources + QStringLiteral("loop/here"));
        // Names that are not UTF-8, as old discs and other systems write them.
        const QByteArray rawSources = QFile::encodeName(sources);
        writeRawNamedFile(rawSources + "caf\xe9.bmp", bmpBytes(Qt::blue));
        QCOMPARE(::mkdir((rawSources + "\xff\xfe").constData(), 0755), 0);
        writeRawNamedFile(rawSources + "\xff\xfe/inside.bmp", bmpBytes(Qt::blue));
        writeRawNamedFile(rawSources + "caf\xe9.txt", "not named as a picture");
        // Paths at the system's limit: the longest it opens is taken, one byte more is not.
        QVERIFY(QDir().mkpath(sources + QStringLiteral("long")));
        const std::pair<int, QByteArray> atTheLimit =
            deepFolder(rawSources + "long/", PATH_MAX - 200);
        const int folder = atTheLimit.first;
        const QByteArray &folderPath = atTheLimit.second;
        QVERIFY(folder >= 0);
        const auto nameOfPath = [&](qsizetype length) {
            return QByteArray(length - folderPath.size() - 4, 'n') + ".bmp";
        };
        writeRawNamedFile(nameOfPath(PATH_MAX - 1), bmpBytes(Qt::green), folder);
        pictures << QFile::decodeName(folderPath + nameOfPath(PATH_MAX - 1));
        writeRawNamedFile(nameOfPath(PATH_MAX), bmpBytes(Qt::green), folder);
        const QByteArray folderName(PATH_MAX - 1 - folderPath.size(), 'f'); // with its separator
        QCOMPARE(::mkdirat(folder, folderName.constData(), 0755), 0);
        ::close(folder);

        job.useSmallTiles();
        QVERIFY2(job.run(), qPrintable(job.host.statuses.last()));
        QCOMPARE(job.outputFiles().size(), 1);

        QStringList taken;
        for (qint32 j = 1; j <= job.workspace.sources.count(); ++j)
            taken << job.workspace.sources.at(j);
        QCOMPARE(sorted(taken), sorted(pictures));
        // The two names that are not UTF-8, the file and the folder whose paths are too long.
        QCOMPARE(job.host.leftOutNames, std::vector<qint32>{4});
    }

    void replacedAfterTheScan_data()
    {
        QTest::addColumn<QString>("replacement");
        QTest::newRow("a FIFO") << "fifo";
        QTest::newRow("a link to a device that never ends") << "device";
        QTest::newRow("a folder") << "folder";
    }

    /// A picture that is no longer a regular file when it is opened is a file that cannot be
    /// read: the job ends at once naming it, where opening a FIFO waited for ever.
    void replacedAfterTheScan()
    {
        QFETCH(QString, replacement);
        JobFixture job;
        SwappingHost host;
        writeImage(solidImage(40, 30, Qt::darkCyan), job.path(QStringLiteral("main.bmp")));
        writeSolidPicture(job.path(QStringLiteral("sources/a.bmp")), 10, 10, Qt::red);
        const QString swapped =
            writeSolidPicture(job.path(QStringLiteral("sources/b.jpg")), 10, 10, Qt::blue);
        host.swap = [&] {
            QVERIFY(QFile::remove(swapped));
            const QByteArray name = QFile::encodeName(swapped);
            if (replacement == QLatin1String("fifo"))
                QCOMPARE(::mkfifo(name.constData(), 0644), 0);
            else if (replacement == QLatin1String("device"))
                QCOMPARE(::symlink("/dev/zero", name.constData()), 0);
            else
                QVERIFY(QDir().mkdir(swapped));
        };
        job.useSmallTiles();

        QVERIFY(!runMosaicJob(job.request, host, job.workspace));
        QCOMPARE(host.statuses.last(),
                 QStringLiteral("Error: Cannot read the file %1.").arg(swapped));
        QVERIFY(job.outputFiles().isEmpty());
    }

    void unreadableEntries_data()
    {
        QTest::addColumn<QString>("locked");
        QTest::addColumn<bool>("jobSucceeds");
        QTest::newRow("a folder is passed over") << "sources/locked" << true;
        // Only undecodable pictures are skipped; a file that cannot be read ends the job and
        // names the file.
        QTest::newRow("a picture ends the job") << "sources/locked/hidden.jpg" << false;
    }

    void unreadableEntries()
    {
        QFETCH(QString, locked);
        QFETCH(bool, jobSucceeds);
        JobFixture job;
        writeImage(solidImage(40, 30, Qt::darkCyan), job.path(QStringLiteral("main.bmp")));
        writeSolidPicture(job.path(QStringLiteral("sources/open.bmp")), 10, 10, Qt::red);
        writeSolidPicture(job.path(QStringLiteral("sources/locked/hidden.jpg")), 10, 10, Qt::blue);
        job.useSmallTiles();
        openToOrdinaryUser(job.dir.path());
        letOrdinaryUserWrite(job.path(QStringLiteral("out")));
        QVERIFY(QFile::setPermissions(job.path(locked), {}));

        ChildRestrictions restrictions;
        restrictions.asOrdinaryUser = true;
        const ChildRun run = runJobsInChild({{job.request}}, restrictions);
        // So that an ordinary user running the tests can remove the temporary folder.
        QFile::setPermissions(job.path(locked),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (run.restrictionsRefused)
            QSKIP("no ordinary user to run the job as here");
        QVERIFY2(run.endedNormally, qPrintable(run.errorOutput));
        QCOMPARE(run.jobs.size(), std::size_t(1));
        const ChildJobReport &report = run.jobs[0];
        QCOMPARE(report.succeeded, jobSucceeds);
        if (jobSucceeds) {
            QCOMPARE(report.sources, QStringList{job.path(QStringLiteral("sources/open.bmp"))});
            QCOMPARE(job.outputFiles().size(), 1);
        } else {
            QVERIFY2(report.statuses.last().startsWith(QStringLiteral("Error: ")) &&
                         report.statuses.last().contains(job.path(locked)),
                     qPrintable(report.statuses.last()));
            QVERIFY(job.outputFiles().isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN_WITH_CHILD_JOBS(TstHostileTrees)
#include "tst_hostiletrees.moc"
