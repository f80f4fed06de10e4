/*
 * Checks scanSourceFolder against real folder trees on disk: which files it lists as pictures, in
 * what order, what it reports to the host and when it throws. Each test writes a tree below a
 * temporary folder from short text entries, scans it with a fresh FakeHost, FolderQueue and
 * SourceList, and compares the listed paths with expected ones given relative to the root. The
 * root string has to end in a slash, since the helpers simply put names after it. Where
 * permissions or the worker thread count are changed, they are put back before the test ends.
 */
#include "job/scan.h"
#include "platform/parallel.h"
#include "support/fakehost.h"
#include "support/jobfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

/// Makes a folder tree under root from entries: "name/" is a folder, "name -> target" a
/// symbolic link, "name (fifo)" a FIFO, anything else an empty file. Parents are made as needed.
void makeEntries(const QString &root, const QStringList &entries)
{
    for (const QString &entry : entries) {
        // The path ends at the first space, so that "link.jpg -> pictures/p.jpg" gives "link.jpg";
        // entry names therefore cannot contain spaces.
        const QString path = root + entry.section(u' ', 0, 0);
        // This also creates the root itself, as the parent of the first entry. With no entries the
        // root stays missing, which refusesAnEmptyResult relies on.
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        const QByteArray encoded = QFile::encodeName(path);
        if (entry.endsWith(u'/'))
            QVERIFY(QDir().mkpath(path));
        else if (const QString target = entry.section(QStringLiteral(" -> "), 1); !target.isEmpty())
            QCOMPARE(::symlink(QFile::encodeName(target).constData(), encoded.constData()), 0);
        else if (entry.endsWith(QStringLiteral(" (fifo)")))
            QCOMPARE(::mkfifo(encoded.constData(), 0600), 0);
        else
            QVERIFY(QFile(path).open(QIODevice::WriteOnly));
    }
}

QStringList prefixed(const QString &root, const QStringList &relative)
{
    QStringList paths;
    for (const QString &path : relative)
        paths << root + path;
    return paths;
}

QStringList pathsOf(const SourceList &sources)
{
    QStringList paths;
    // SourceList counts from 1, so the last valid index is count() itself.
    for (qint32 j = 1; j <= sources.count(); ++j)
        paths << sources.at(j);
    return paths;
}

} // namespace

class TstScan : public QObject
{
    Q_OBJECT

private slots:
    void findsPicturesInOrder_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("expected");

        // Only the text after the last dot counts: "f.jpg.txt" is left out, and so is "gif", which
        // has no dot.
        QTest::newRow("three extensions in any letter case, no others")
            << QStringList{"a.BMP", "b.jpg", "c.Gif", "d.jpeg", "e.png", "f.jpg.txt", "gif", "x.bm"}
            << QStringList{"a.BMP", "b.jpg", "c.Gif"};
        // The code points rise from 1 (0x31) through B (0x42), _ (0x5F), a (0x61) and z (0x7A) to
        // é (0xE9).
        QTest::newRow("code-point order of the names, not the locale's")
            << QStringList{"b.jpg", "a.jpg", "B.jpg", "_.jpg", "1.jpg", "é.jpg", "z.jpg"}
            << QStringList{"1.jpg", "B.jpg", "_.jpg", "a.jpg", "b.jpg", "z.jpg", "é.jpg"};
        QTest::newRow("hidden folder and hidden file")
            << QStringList{".folder/in.jpg", ".hidden.gif", "z.jpg"}
            << QStringList{".hidden.gif", "z.jpg", ".folder/in.jpg"};
        // Folders wait as on a stack. The root leaves A and B, B is taken first and puts B1 and B2
        // on top of A, so B2, B1, A and then A1 follow.
        QTest::newRow("own pictures first, then the last-listed sub-folder, depth first")
            << QStringList{"A/a.jpg",     "A/A1/a1.jpg", "B/b.jpg",
                           "B/B1/b1.jpg", "B/B2/b2.jpg", "top.jpg"}
            << QStringList{"top.jpg",     "B/b.jpg", "B/B2/b2.jpg",
                           "B/B1/b1.jpg", "A/a.jpg", "A/A1/a1.jpg"};
        QTest::newRow("a folder named like a picture is walked, never taken")
            << QStringList{"x.jpg/inner.bmp", "y.gif/"} << QStringList{"x.jpg/inner.bmp"};
        QTest::newRow("a FIFO named like a picture is skipped")
            << QStringList{"pipe.jpg (fifo)", "real.jpg"} << QStringList{"real.jpg"};
        // "pictures" is listed after "more" and so is walked first; "more" then leads to a folder
        // already visited. Only folders are held to one visit: p.jpg appears twice, once through
        // link.jpg.
        QTest::newRow("links followed, dangling ones skipped, a folder visited once")
            << QStringList{"pictures/p.jpg", "link.jpg -> pictures/p.jpg",
                           "dead.gif -> nowhere.gif", "more -> pictures"}
            << QStringList{"link.jpg", "pictures/p.jpg"};
        // Targets are relative to the folder of the link, so "up" leads back to the root and
        // "self" to sub, both already visited.
        QTest::newRow("a link loop ends")
            << QStringList{"a.jpg", "sub/b.jpg", "sub/up -> ..", "sub/self -> ."}
            << QStringList{"a.jpg", "sub/b.jpg"};
    }

    void findsPicturesInOrder()
    {
        QFETCH(QStringList, entries);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("sources/"));
        makeEntries(root, entries);

        FakeHost host;
        FolderQueue queue;
        SourceList sources;
        scanSourceFolder(host, root, JobOptions().pictureExtensions, queue, sources);
        QCOMPARE(pathsOf(sources), prefixed(root, expected));
        // A finished scan has taken every waiting folder off the queue.
        QVERIFY(queue.islistempty());
    }

    /// A folder of many entries is looked at on several threads: the list, and every folder
    /// after it, must come out as one thread gives them.
    void largeFolderInTheSameOrderOnAnyThreads()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("sources/"));
        QStringList entries;
        QStringList expected;
        QStringList folders;
        // Made from the last name to the first, so that the folder lists them out of order.
        for (int k = 1499; k >= 0; --k) {
            // Padding to four digits makes name order the same as number order, and no two names
            // share a number, so extensions never decide the order.
            const QString name = u"n%1"_s.arg(k, 4, 10, QChar(u'0'));
            // The first divisor that fits decides: 77 becomes a folder, 22 a FIFO, 26 a dangling
            // link, and 1499, which none divides, the picture n1499.jpg.
            if (k % 7 == 0) {
                entries << name + u"/in.jpg"_s;
                folders << name + u"/in.jpg"_s; // walked last-listed first
            } else if (k % 11 == 0) {
                entries << name + u".jpg (fifo)"_s;
            } else if (k % 13 == 0) {
                entries << name + u".gif -> nowhere.gif"_s;
            } else {
                entries << name + (k % 2 ? u".jpg"_s : u".BMP"_s);
                // Since k falls, prepending gives the pictures in rising order, while folders,
                // appended, stay in falling order, the order in which they are walked.
                expected.prepend(entries.last());
            }
        }
        makeEntries(root, entries);
        expected << folders;

        // A failing QCOMPARE returns from the test at once, so the guard is what keeps the thread
        // count from leaking into later tests.
        const auto restoreThreads = qScopeGuard([] { setWorkerThreadCount(0); });
        for (const int threads : {1, 2, 8}) {
            setWorkerThreadCount(threads);
            FakeHost host;
            FolderQueue queue;
            SourceList sources;
            scanSourceFolder(host, root, JobOptions().pictureExtensions, queue, sources);
            QCOMPARE(pathsOf(sources), prefixed(root, expected));
        }
    }

    void takesTheExtensionsAskedFor_data()
    {
        QTest::addColumn<QStringList>("extensions");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("the window's three")
            << QStringList{"bmp", "jpg", "gif"} << QStringList{"a.BMP", "b.jpg", "h.Gif"};
        // Letter case is ignored on both sides: "PNG" finds d.png and "tif" finds f.Tif. The
        // result follows the file names, not the order of the extensions.
        QTest::newRow("others in any letter case, the three left out")
            << QStringList{"jpeg", "PNG", "webp", "tif", "tiff"}
            << QStringList{"c.JPEG", "d.png", "e.webp", "f.Tif", "g.tiff"};
    }

    void takesTheExtensionsAskedFor()
    {
        QFETCH(QStringList, extensions);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("sources/"));
        // The last four are decoys: another extension, a name without a dot, a picture extension
        // that is not the last one, and a folder named like a picture.
        makeEntries(root, {"a.BMP", "b.jpg", "c.JPEG", "d.png", "e.webp", "f.Tif", "g.tiff",
                           "h.Gif", "notes.txt", "tiff", "x.tiff.txt", "y.png/"});

        FakeHost host;
        FolderQueue queue;
        SourceList sources;
        scanSourceFolder(host, root, extensions, queue, sources);
        QCOMPARE(pathsOf(sources), prefixed(root, expected));
    }

    void reportsEveryFolder()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("sources/"));
        makeEntries(root, {"a.jpg", "s/b.jpg", "s/c.jpg", "t/"});

        FakeHost host;
        FolderQueue queue;
        SourceList sources;
        scanSourceFolder(host, root, JobOptions().pictureExtensions, queue, sources);
        // The count shown is the one found before the folder named.
        const QStringList expected = {
            "Found: 0\r\nScanning: " + root,
            "Found: 1\r\nScanning: " + root + "t/",
            "Found: 1\r\nScanning: " + root + "s/",
            "Found 3 pictures.",
        };
        QCOMPARE(host.statuses, expected);
        // One pump for each folder walked: the root, t and s. The closing line adds none.
        QCOMPARE(host.pumps, 3);
        QVERIFY(host.messages.empty());
    }

    void unreadableFolderContributesNothing()
    {
        // The superuser could read the locked folder all the same, and hidden.jpg would be found.
        if (::geteuid() == 0)
            QSKIP("folder permissions do not bind the superuser");
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("sources/"));
        makeEntries(root, {"a.jpg", "locked/hidden.jpg", "open/b.jpg"});
        const QString locked = root + QStringLiteral("locked");
        // Locked only after the tree is made, as nothing could be created inside it afterwards.
        QVERIFY(QFile::setPermissions(locked, {}));

        FakeHost host;
        FolderQueue queue;
        SourceList sources;
        scanSourceFolder(host, root, JobOptions().pictureExtensions, queue, sources);
        // Unlocked before the comparison, which returns on failure and would leave a folder that
        // QTemporaryDir cannot empty.
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(pathsOf(sources), prefixed(root, {"a.jpg", "open/b.jpg"}));
    }

    void refusesAnEmptyResult_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("missing source folder") << QStringList{};
        QTest::newRow("folders and other files only")
            << QStringList{"empty/", "notes.txt", "a.png"};
    }

    void refusesAnEmptyResult()
    {
        QFETCH(QStringList, entries);
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("sources/"));
        makeEntries(root, entries);

        FakeHost host;
        FolderQueue queue;
        SourceList sources;
        const std::optional<JobError> error = thrownJobError(
            [&] { scanSourceFolder(host, root, JobOptions().pictureExtensions, queue, sources); });
        QVERIFY(error);
        QCOMPARE(error->code(), ErrorCode::NoSourcePictures);
        QCOMPARE(error->description(), QStringLiteral("Cannot find any source pictures!"));
        // The root is announced before it is read, so this line appears even when the folder does
        // not exist.
        QCOMPARE(host.statuses.first(), "Found: 0\r\nScanning: " + root);
        // The closing "Found 0 pictures." must not be shown when the scan throws. Progress lines
        // read "Found: 0", with a colon, and do not match this prefix.
        QVERIFY(!host.statuses.last().startsWith(QStringLiteral("Found 0")));
        QVERIFY(queue.islistempty());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstScan)
#include "tst_scan.moc"
