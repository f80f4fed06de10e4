/*
 * Runs saveUnderFreeName() and saveReplacing() against real files in temporary folders and checks
 * what is left on disk. The first must pick an unused name beside whatever is there; the second
 * must put new content at a given path, whether that is a regular file, a link, a FIFO or a
 * device. Content goes in through small writer callbacks that return an error text or nothing, and
 * failures come back as JobError. Many tests also compare the folder's whole listing, so that a
 * leftover working file fails them. Cases that need a special device or another user skip
 * themselves where the system does not offer it.
 */
#include "platform/filesaving.h"
#include "platform/joberror.h"
#include "support/fixtures.h"
#include "support/processlimits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <latch>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The content is captured by value, so the writer can outlive the argument. A short write returns
// the device's error text, and nullopt stands for success.
ContentWriter writing(const QByteArray &content)
{
    return [content](QIODevice &file) -> std::optional<QString> {
        if (file.write(content) != content.size())
            return file.errorString();
        return std::nullopt;
    };
}

// Gives an empty array when the file cannot be opened, so a comparison with real content fails. On
// a FIFO it blocks until a writer has opened and closed the other end.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden shows leftovers whose names start with a dot, and System shows FIFOs, devices and
// dangling links, which QDir otherwise leaves out.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Catches JobError alone; another exception passes through and fails the test.
std::optional<JobError> failureOf(const std::function<void()> &save)
{
    try {
        save();
    } catch (const JobError &error) {
        return error;
    }
    return std::nullopt;
}

enum class Occupant { File, Folder, LinkToFile, DanglingLink, Fifo };

} // namespace

// Must stand outside every namespace, since the macro specialises a Qt template.
Q_DECLARE_METATYPE(Occupant)

class TstFileSaving : public QObject
{
    Q_OBJECT

private slots:
    void aTakenNameIsLeftAloneForTheNextFreeOne_data()
    {
        QTest::addColumn<Occupant>("occupant");
        QTest::newRow("a file") << Occupant::File;
        QTest::newRow("a folder") << Occupant::Folder;
        QTest::newRow("a link to a file") << Occupant::LinkToFile;
        QTest::newRow("a dangling link") << Occupant::DanglingLink;
        QTest::newRow("a FIFO") << Occupant::Fifo;
    }

    /// Whatever stands at the name stays as it was, a link's target included, and the new
    /// file takes "-2"; with "-2" taken too, "-3".
    void aTakenNameIsLeftAloneForTheNextFreeOne()
    {
        QFETCH(Occupant, occupant);
        QTemporaryDir dir;
        const QString name = dir.filePath("200835749.bmp");
        const QString target = dir.filePath("target");
        switch (occupant) {
        case Occupant::File:
            writeTextFile(name, "earlier");
            break;
        case Occupant::Folder:
            QVERIFY(QDir().mkdir(name));
            break;
        case Occupant::LinkToFile:
            writeTextFile(target, "earlier");
            QVERIFY(QFile::link(target, name));
            break;
        case Occupant::DanglingLink:
            QVERIFY(QFile::link(target, name));
            break;
        case Occupant::Fifo:
            QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0644), 0);
            break;
        }
        // The listing is taken before the saves, so it holds the occupant and, for a link to a
        // file, its target. Sorting is needed because '-' comes before '.': "200835749-2.bmp"
        // belongs ahead of "200835749.bmp", not at the end where it was appended.
        QStringList after =
            entriesOf(dir.path()) + QStringList{"200835749-2.bmp", "200835749-3.bmp"};
        after.sort();

        QCOMPARE(saveUnderFreeName(name, writing("second")), dir.filePath("200835749-2.bmp"));
        QCOMPARE(saveUnderFreeName(name, writing("third")), dir.filePath("200835749-3.bmp"));
        QCOMPARE(contentOf(dir.filePath("200835749-2.bmp")), "second");
        QCOMPARE(contentOf(dir.filePath("200835749-3.bmp")), "third");
        QCOMPARE(entriesOf(dir.path()), after);
        // The other occupants have no content to compare, and reading the FIFO here would block
        // for want of a writer.
        if (occupant == Occupant::LinkToFile || occupant == Occupant::File)
            QCOMPARE(contentOf(occupant == Occupant::File ? name : target), "earlier");
        // A save that followed the link would have created its target.
        if (occupant == Occupant::DanglingLink)
            QVERIFY(!QFileInfo::exists(target));
    }

    void savesAtOnceNeverShareAName()
    {
        QTemporaryDir dir;
        const QString name = dir.filePath("mosaic.bmp");
        constexpr int Savers = 8;
        // Holds each thread until all eight have arrived, so that the saves compete for the name.
        // The count must equal the number of threads, or they would wait forever.
        std::latch start(Savers);
        // Each thread touches its own element only, and the lists are read after the joins, so no
        // lock is needed.
        QStringList written[Savers];
        std::vector<std::thread> savers;
        for (int k = 0; k < Savers; ++k) {
            savers.emplace_back([&, k] {
                start.arrive_and_wait();
                written[k] << saveUnderFreeName(name, writing(QByteArray::number(k)));
            });
        }
        for (std::thread &saver : savers)
            saver.join();
        QSet<QString> names;
        for (int k = 0; k < Savers; ++k) {
            QCOMPARE(written[k].size(), 1);
            names.insert(written[k].front());
            // Had two savers written to one file, one of them would find the other's number here.
            QCOMPARE(contentOf(written[k].front()), QByteArray::number(k));
        }
        QCOMPARE(names.size(), Savers);
        QCOMPARE(entriesOf(dir.path()).size(), Savers);
    }

    /// The regular file is replaced and keeps its permissions; a failed write leaves it as it
    /// was, with nothing beside it.
    void aRegularFileIsReplacedWhole()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("mosaic.png");
        writeTextFile(path, "earlier");
        // Permissions for the owner alone differ from what a new file commonly gets, so a
        // replacement that did not carry them over would show.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        const QFileDevice::Permissions permissions = QFile::permissions(path);
        saveReplacing(path, writing("new"));
        QCOMPARE(contentOf(path), "new");
        QCOMPARE(QFile::permissions(path), permissions);

        // The writer fails after it has already written something, so a save that wrote directly
        // over the old file would leave "half" in it.
        const std::optional<JobError> failure = failureOf([&] {
            saveReplacing(path, [](QIODevice &file) -> std::optional<QString> {
                file.write("half");
                return QStringLiteral("the format gave up");
            });
        });
        QVERIFY(failure);
        QCOMPARE(failure->code(), ErrorCode::PathFileAccess);
        QCOMPARE(failure->description(), "Cannot write " + path + ": the format gave up");
        QCOMPARE(contentOf(path), "new");
        QCOMPARE(entriesOf(dir.path()), QStringList{"mosaic.png"});

        // Many MiB, handed to the disk as they come, and a header written last over the start.
        QByteArray large(9 << 20, Qt::Uninitialized);
        // The pattern repeats every 768 bytes, which does not divide 1 MiB, so neighbouring blocks
        // differ: the first starts with 0, the second with 85. A block lost or swapped with its
        // neighbour is noticed.
        for (qsizetype i = 0; i < large.size(); ++i)
            large[i] = char(i * 7 / 3);
        saveReplacing(path, [&large](QIODevice &file) -> std::optional<QString> {
            for (qsizetype at = 0; at < large.size(); at += 1 << 20)
                file.write(large.constData() + at, std::min<qsizetype>(1 << 20, large.size() - at));
            // Needs a device that can seek. The four bytes of "HEAD" replace the first four of the
            // pattern, hence the mid(4) in the comparison.
            file.seek(0);
            file.write("HEAD");
            return std::nullopt;
        });
        QCOMPARE(contentOf(path), "HEAD" + large.mid(4));
    }

    void aLinkedFileIsReplacedAndTheLinkStays()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath("real.bmp");
        const QString link = dir.filePath("link.bmp");
        writeTextFile(target, "earlier");
        QVERIFY(QFile::link(target, link));
        saveReplacing(link, writing("new"));
        // Renaming a new file over the link itself would have turned it into a regular file and
        // left the target with "earlier".
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(contentOf(target), "new");
    }

    void aFolderIsRefused()
    {
        QTemporaryDir dir;
        const std::optional<JobError> failure =
            failureOf([&] { saveReplacing(dir.path(), writing("x")); });
        QVERIFY(failure);
        QCOMPARE(failure->description(), "Cannot write " + dir.path() + ": it is a folder");
    }

    void aFifoIsWrittenStraightInto()
    {
        QTemporaryDir dir;
        const QString fifo = dir.filePath("fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QByteArray received;
        // Opening a FIFO to write normally waits for a reader, so the reader needs a thread of its
        // own. What it received may be looked at only after the join.
        std::thread reader([&] { received = contentOf(fifo); });
        saveReplacing(fifo, writing("through the pipe"));
        reader.join();
        QCOMPARE(received, "through the pipe");
        // A save that replaced the path with a new file would deliver nothing and leave a regular
        // file here.
        QVERIFY(!QFileInfo(fifo).isFile());
        QCOMPARE(entriesOf(dir.path()), QStringList{"fifo"});
    }

    void aDeviceIsWrittenStraightInto()
    {
        QTemporaryDir dir;
        const QString device = dir.filePath("null");
        // Makes a private node with the device numbers of /dev/null. This takes a privilege that
        // ordinary users lack.
        if (::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            QSKIP("no device node can be made here");
        try {
            saveReplacing(device, writing("into nothing"));
        } catch (const JobError &error) {
            // A file system mounted without device support lets the node be made but refuses to
            // open it with EACCES. Other failures are thrown on and fail the test.
            if (error.description().endsWith(QString::fromLocal8Bit(std::strerror(EACCES))))
                QSKIP("the temporary folder takes no devices");
            throw;
        }
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(device).constData(), &status), 0);
        QVERIFY(S_ISCHR(status.st_mode));
        QCOMPARE(entriesOf(dir.path()), QStringList{"null"});
    }

    /// A writer that does not look at what its writes return, as Qt's TIFF writer does not,
    /// still fails the save, with the system's reason.
    void aWriteTheWriterDoesNotCheckStillFails()
    {
        // On Linux this device answers each write with ENOSPC, as a full disk would.
        const QString full = QStringLiteral("/dev/full");
        if (!QFileInfo(full).isWritable())
            QSKIP("no /dev/full here");
        const ContentWriter careless = [](QIODevice &file) -> std::optional<QString> {
            file.write("lost");
            return std::nullopt;
        };
        try {
            saveReplacing(full, careless);
            QFAIL("the save succeeded");
        } catch (const JobError &error) {
            QVERIFY2(error.description().endsWith(QString::fromLocal8Bit(std::strerror(ENOSPC))),
                     qPrintable(error.description()));
        }
    }

    /// A folder that takes no new file, with a writable file in it: the file is rewritten in
    /// place, cut to its new length. The save runs in a child that is an ordinary user, for
    /// whom the folder's permissions hold.
    void aFolderThatTakesNoFileHasItsFileRewrittenInPlace()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("locked");
        QVERIFY(QDir().mkdir(folder));
        const QString path = folder + "/mosaic.bmp";
        writeTextFile(path, "a longer earlier content");
        // The rights for others matter once the child runs as a user who does not own the file.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadOther | QFile::WriteOther));
        // QTemporaryDir makes its folder for the owner alone; without this the child could not
        // reach the path at all.
        QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ExeOther |
                                                      QFile::ReadOther));
        // Without write permission on the folder, no file can be created or renamed in it, while
        // the file itself stays writable.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner |
                                                  QFile::ReadOther | QFile::ExeOther));

        // The change of user happens in a child so that the test process keeps its own rights for
        // the checks and the later tests.
        const pid_t child = ::fork();
        if (child == 0) {
            // The exit status carries the result: 2 for no ordinary user, 1 for a failed save, 0
            // for success. _exit() runs no destructors, so the child does not remove the temporary
            // folder that the parent still needs.
            if (!becomeOrdinaryUser())
                ::_exit(2);
            try {
                saveReplacing(path, writing("new"));
            } catch (const JobError &) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2)
            QSKIP("no ordinary user to run as");
        QCOMPARE(WEXITSTATUS(status), 0);
        // Without the cut to the new length this would read "newonger earlier content".
        QCOMPARE(contentOf(path), "new");
        // Gives the owner write permission again, so that QTemporaryDir can delete the file
        // inside.
        QVERIFY(QFile::setPermissions(folder, QFile::permissions(folder) | QFile::WriteOwner));
    }
};

QTEST_GUILESS_MAIN(TstFileSaving)
#include "tst_filesaving.moc"
