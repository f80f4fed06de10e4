/*
 * Tests the tile library against real SQLite files in a temporary directory that is made anew for
 * each test and each data row. Keys and tiles are computed from a picture number, so a test can
 * work out again what an entry must hold. Most tests fill a library in an inner scope, so that it
 * closes, then alter the file or its surroundings and open another library on the same path. What
 * a library says goes to stderr, which is captured and compared, because find by itself tells a
 * refused library from an empty one no better than a missing entry does.
 */
#include "support/fixtures.h"
#include "support/processlimits.h"
#include "tilelibrary/tilelibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <functional>
#include <thread>

#include <csignal>
#include <poll.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// At four bytes a pixel a tile takes 10 × 8 × 4 = 320 bytes, the number that the eviction cap and
// the zeroblob(320) statements rest on, so they must change with it. The sides differ so that a
// key with the two swapped is another size.
constexpr QSize TileSize(10, 8);

/// A key for picture k: every picture a file of its own.
TileKey keyOf(int k)
{
    // The nanosecond times lie above 2^53, where a double no longer holds every integer, so a
    // change of one nanosecond shows only where they are kept as 64-bit integers.
    FileStamp stamp;
    stamp.device = 2049;
    stamp.inode = quint64(1000 + k);
    stamp.size = 5000 + k;
    stamp.modifiedNanoseconds = 1700000000123456789 + k;
    stamp.changedNanoseconds = 1700000000234567890 + k;
    stamp.bornNanoseconds = 1600000000345678901 + k;
    return {u"/pictures/photo %1.jpg"_s.arg(k), stamp, TileSize};
}

/// A tile that tells picture k from every other.
QImage tileOf(int k)
{
    // Red holds k modulo 256 and green, at the left edge, k / 256, which keeps pictures below
    // 65,536 apart: picture 300 starts with red 44 and green 1, picture 44 with red 44 and green
    // 0. Green also moves with x and blue with y, so shifted pixels show.
    QImage tile(TileSize, QImage::Format_RGB32);
    for (int y = 0; y < tile.height(); ++y)
        for (int x = 0; x < tile.width(); ++x)
            tile.setPixel(x, y, qRgb(k % 256, (k / 256 + x) % 256, (y * 31 + k) % 256));
    return tile;
}

/// What call wrote to stderr.
QStringList stderrOf(const std::function<void()> &call)
{
    QTemporaryFile capture;
    // The answer is a line, not an empty list, so that a test expecting silence fails here; call
    // is not run.
    if (!capture.open())
        return {u"cannot capture stderr"_s};
    // Text still buffered goes to the real stderr first, or it would count as written by call.
    std::fflush(stderr);
    // The duplicate keeps the real stderr open while its number points at the file. The descriptor
    // belongs to the whole process, so lines from other threads are captured too.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture.handle(), STDERR_FILENO);
    // A QVERIFY or QCOMPARE that fails inside call returns from the lambda only: stderr is still
    // put back below, and the test goes on after stderrOf with the failure recorded.
    call();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The writes moved the file offset that the duplicated descriptors share, so reading has to
    // start from the beginning again.
    capture.seek(0);
    // Empty parts are dropped so that no output gives an empty list and the final newline adds no
    // entry.
    return QString::fromLocal8Bit(capture.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

/// Runs SQL on the library's file directly, as another program would.
void runSql(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    // The text belongs to the connection, so it is copied before the close. The check comes after
    // the close, because a failing QVERIFY2 returns at once and would leave the connection open.
    const QByteArray message = sqlite3_errmsg(db);
    sqlite3_close(db);
    QVERIFY2(result == SQLITE_OK, message.constData());
}

// A file that cannot be opened gives the same empty result as an empty file, so comparing two
// contents does not show whether the file exists.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytesAt(const QString &path, qint64 offset, const QByteArray &bytes)
{
    // ReadWrite keeps the existing content, so only the bytes at offset change; WriteOnly alone
    // would empty the file first.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(offset));
    QCOMPARE(file.write(bytes), bytes.size());
}

/// The library at path, opened anew, works without a word: picture earlier is found there or not,
/// as expected, and a tile kept is found once the library is opened again.
void checkWorksAgain(const QString &path, int earlier, bool earlierFound)
{
    const QStringList lines = stderrOf([&] {
        {
            // The first library closes at the end of this scope, so the second can have picture
            // 1000 only from the file. The callers keep no picture of that number themselves.
            TileLibrary library(path);
            QCOMPARE(library.find(keyOf(earlier)).has_value(), earlierFound);
            library.keep(keyOf(1000), {tileOf(1000), {}});
        }
        TileLibrary library(path);
        QVERIFY(library.find(keyOf(1000)));
    });
    QCOMPARE(lines, QStringList());
}

// States in which the library is given up with one line and its file stays in its place, unlike
// those of Breakage, where the file is moved aside and a new one begun.
enum class Damage { NewerVersion, OtherDatabase, Locked, ReadOnly, Full };

// Harm to the bytes of the file itself, made while no library has it open.
enum class Breakage { Garbage, Truncated, PastItsFirstPage };

/// What another user could have made of the library's place.
enum class Planting {
    // Both links point to the same other path. For the first an empty file is there, for the
    // second nothing, so that writing through the one or creating a file through the other would
    // show.
    LinkToAFile,
    DanglingLink,
    FolderOthersWrite,
    FileOthersWrite,
    FileOfAnotherUser,
    LogOfAnotherUser,
    FolderOfAnotherUser,
    FolderAboveOfAnotherUser
};

/// The user "nobody".
constexpr uid_t OtherUser = 65534;

} // namespace

// The macro specialises a template of Qt's, so it stands outside the unnamed namespace; addColumn
// and QFETCH carry the enums as metatypes.
Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(Breakage)
Q_DECLARE_METATYPE(Planting)

class TstTileLibrary : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Replacing the directory deletes the one before it with its files, so no test finds a
        // library left by another. Libraries are local to their tests and have closed by then.
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
    }

    void followsTheCacheFolder_data()
    {
        QTest::addColumn<QByteArray>("cacheHome");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");
        // Looked up rather than written down, as it depends on the user that runs the tests.
        const QString fromDatabase = QFile::decodeName(::getpwuid(::geteuid())->pw_dir);
        QTest::newRow("set") << QByteArray("/var/cache/someone") << QByteArray("/home/someone")
                             << u"/var/cache/someone/mosark/tiles.sqlite"_s;
        QTest::newRow("unset") << QByteArray() << QByteArray("/home/someone")
                               << u"/home/someone/.cache/mosark/tiles.sqlite"_s;
        QTest::newRow("relative, so ignored") << QByteArray("cache") << QByteArray("/home/someone")
                                              << u"/home/someone/.cache/mosark/tiles.sqlite"_s;
        QTest::newRow("no home either: the user's in the password database")
            << QByteArray() << QByteArray() << fromDatabase + u"/.cache/mosark/tiles.sqlite"_s;
        QTest::newRow("a relative home, so ignored")
            << QByteArray() << QByteArray("someone")
            << fromDatabase + u"/.cache/mosark/tiles.sqlite"_s;
    }

    void followsTheCacheFolder()
    {
        QFETCH(QByteArray, cacheHome);
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
        const QByteArray savedHome = qgetenv("HOME");
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_CACHE_HOME", savedCache);
            qputenv("HOME", savedHome);
        });
        for (const auto &[name, value] : {std::pair{"XDG_CACHE_HOME", cacheHome}, {"HOME", home}}) {
            // A row marks a variable as unset by a null QByteArray, which is what QByteArray()
            // gives.
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
        QCOMPARE(TileLibrary::defaultPath(), expected);
    }

    void givesBackWhatItKept_data()
    {
        QTest::addColumn<bool>("checkpointed");
        QTest::newRow("closed") << false;
        QTest::newRow("closed while its log is copied, kept to after") << true;
    }

    /// Tiles and remembered failures come back exactly, from a library opened afresh, and the
    /// close, or getting ready for it, leaves no log beside it; the folder is made when missing.
    void givesBackWhatItKept()
    {
        QFETCH(bool, checkpointed);
        const QString path = m_dir->filePath(u"new/folder/tiles.sqlite"_s);
        {
            TileLibrary library(path);
            for (int k = 0; k < 100; ++k) {
                library.keep(keyOf(k), {tileOf(k), {}});
                // At this point 71 tiles are kept and flushed, and 29 more and the failure are
                // still to come. The copying may thus be running while the library is written to
                // and then closed.
                if (checkpointed && k == 70) {
                    library.flush();
                    library.checkpointInBackground();
                }
            }
            // A null image with a text is how a failure to load is remembered.
            library.keep(keyOf(100), {QImage(), u"/pictures/photo 100.jpg: not a picture"_s});
        }
        // SQLite deletes the log when the last connection closes after copying it, so a log still
        // here would mean a connection left open or entries not copied.
        QVERIFY(!QFileInfo::exists(path + u"-wal"_s));
        TileLibrary library(path);
        for (int k = 0; k < 100; ++k) {
            // Halfway, so pictures 0 to 49 are read before the library gets ready to close and 50
            // to 99 after it, along with the failure.
            if (k == 50) {
                library.prepareToClose(); // the reads after it open a connection again
                QVERIFY(!QFileInfo::exists(path + u"-wal"_s));
            }
            const std::optional<LoadedTile> found = library.find(keyOf(k));
            QVERIFY(found);
            QCOMPARE(found->tile, tileOf(k));
            QCOMPARE(found->tile.format(), QImage::Format_RGB32);
        }
        const std::optional<LoadedTile> failure = library.find(keyOf(100));
        QVERIFY(failure && failure->tile.isNull());
        QCOMPARE(failure->failure, u"/pictures/photo 100.jpg: not a picture"_s);
        // The 100 tiles and the failure: a remembered failure counts as found.
        QCOMPARE(library.foundCount(), 101);
    }

    /// A library that the job made gives back what the job kept once it is flushed, as the
    /// drawing reads back the tiles it did not keep in memory.
    void aNewLibraryFindsWhatItKeptOnceFlushed()
    {
        TileLibrary library(m_dir->filePath(u"tiles.sqlite"_s));
        for (int k = 0; k < 3; ++k)
            library.keep(keyOf(k), {tileOf(k), {}});
        // No close comes between keeping and finding here, unlike in the test above, so the flush
        // alone has to make the entries readable.
        library.flush();
        for (int k = 0; k < 3; ++k) {
            const std::optional<LoadedTile> found = library.find(keyOf(k));
            QVERIFY(found);
            QCOMPARE(found->tile, tileOf(k));
        }
        QCOMPARE(library.foundCount(), 3);
    }

    void findsNothingForAChangedFile_data()
    {
        // Each row alters one part of the key, so a failing row names the part that find passes
        // over.
        QTest::addColumn<std::function<void(TileKey &)>>("change");
        QTest::newRow("another device") << std::function([](TileKey &key) { ++key.stamp.device; });
        QTest::newRow("replaced: another inode")
            << std::function([](TileKey &key) { ++key.stamp.inode; });
        QTest::newRow("another size") << std::function([](TileKey &key) { ++key.stamp.size; });
        QTest::newRow("touched a nanosecond later")
            << std::function([](TileKey &key) { ++key.stamp.modifiedNanoseconds; });
        QTest::newRow("rewritten, its modification time set back")
            << std::function([](TileKey &key) { ++key.stamp.changedNanoseconds; });
        QTest::newRow("born again")
            << std::function([](TileKey &key) { ++key.stamp.bornNanoseconds; });
        // 8 × 10 has as many pixels as 10 × 8, so the length of the stored pixels cannot tell the
        // two apart; the size itself has to be compared.
        QTest::newRow("another tile size")
            << std::function([](TileKey &key) { key.tileSize = QSize(8, 10); });
        QTest::newRow("another path") << std::function([](TileKey &key) { key.path += u'x'; });
        QTest::newRow("another framing")
            << std::function([](TileKey &key) { key.framing = Framing::Cropped; });
    }

    /// Then the new load replaces the old entry.
    void findsNothingForAChangedFile()
    {
        QFETCH(std::function<void(TileKey &)>, change);
        const QString path = m_dir->filePath(u"tiles.sqlite"_s);
        TileKey changed = keyOf(1);
        change(changed);
        {
            TileLibrary library(path);
            library.keep(keyOf(1), {tileOf(1), {}});
        }
        {
            TileLibrary library(path);
            QVERIFY(!library.find(changed));
            // The tile takes its size from the altered key, so that the entry agrees with its key
            // in the row with another tile size as well.
            const QImage tile =
                solidImage(changed.tileSize.width(), changed.tileSize.height(), Qt::red);
            library.keep(changed, {tile, {}});
        }
        TileLibrary library(path);
        QVERIFY(library.find(changed));
        // Path, tile size and framing say which entry is meant, and the stamp whether it still
        // holds. A changed inode therefore replaces the entry, and the old key finds nothing any
        // more, while another path, tile size or framing makes a second entry beside the first.
        QCOMPARE(library.find(keyOf(1)).has_value(), changed.path != keyOf(1).path ||
                                                         changed.tileSize != TileSize ||
                                                         changed.framing != Framing::Whole);
    }

    /// Many keys read at once give what finding each gives: tiles, a remembered failure, and
    /// nothing for a damaged entry, a changed file or one never kept.
    void findsManyInOneReadAsOneByOne()
    {
        const QString path = m_dir->filePath(u"tiles.sqlite"_s);
        {
            TileLibrary library(path);
            for (int k = 0; k < 300; ++k)
                library.keep(keyOf(k), {tileOf(k), {}});
            library.keep(keyOf(300), {QImage(), u"not a picture"_s});
        }
        // Ids count from 1 in the order of keeping, so id 6 is the sixth tile, number 5 counted
        // from 0. The new blob has the right length, 320 bytes, so a check of the length alone
        // would let it pass.
        runSql(path, "UPDATE tile_pixels SET pixels = zeroblob(320) WHERE id = 6"); // picture 5
        std::vector<TileKey> keys;
        for (int k = 0; k <= 300; ++k)
            keys.push_back(keyOf(k));
        // Index 301 asks for a picture never kept, and index 302 for picture 7 with another file
        // size, as if the file had changed since.
        keys.push_back(keyOf(1000));
        keys.push_back(keyOf(7));
        ++keys.back().stamp.size;

        TileLibrary library(path);
        std::vector<std::optional<LoadedTile>> each(keys.size());
        library.findEach(keys, [&](std::size_t k, const LoadedTile &entry) {
            // copy() gives the tile pixels of its own, so that the comparison below does not
            // depend on how long the library's buffer lives.
            each[k] = LoadedTile{entry.tile.copy(), entry.failure};
        });
        // Of the 301 entries the damaged one is missing: 299 tiles and the failure make 300. The
        // count is checked before the loop, whose calls of find raise it again.
        QCOMPARE(library.foundCount(), 300);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::optional<LoadedTile> one = library.find(keys[k]);
            QCOMPARE(each[k].has_value(), one.has_value());
            // Both ways of reading could agree on a wrong answer, so the expected one is fixed
            // here too.
            QCOMPARE(one.has_value(), k != 5 && k < 301);
            if (one) {
                QCOMPARE(each[k]->tile, one->tile);
                QCOMPARE(each[k]->failure, one->failure);
            }
        }
        QCOMPARE(each[300]->failure, u"not a picture"_s);
    }

    /// An entry whose bytes were damaged on disk is loaded again, not trusted.
    void passesOverADamagedEntry()
    {
        const QString path = m_dir->filePath(u"tiles.sqlite"_s);
        {
            TileLibrary library(path);
            library.keep(keyOf(1), {tileOf(1), {}});
            library.keep(keyOf(2), {tileOf(2), {}});
        }
        runSql(path, "UPDATE tile_pixels SET pixels = zeroblob(320) WHERE id = 1");
        // Here the pixels stay whole and the row changes. It now matches the renumbered key asked
        // for below, so comparing the stamp is not enough to turn it down.
        runSql(path, "UPDATE tiles SET inode = inode + 1 WHERE id = 2");
        const QStringList lines = stderrOf([&] {
            TileLibrary library(path);
            QVERIFY(!library.find(keyOf(1)));
            TileKey renumbered = keyOf(2);
            ++renumbered.stamp.inode;
            QVERIFY(!library.find(renumbered));
        });
        QCOMPARE(lines, QStringList()); // the library itself is still used
    }

    /// Past the cap the least recently used entries go, those found since counting as used.
    void evictsTheLeastRecentlyUsed()
    {
        const QString path = m_dir->filePath(u"tiles.sqlite"_s);
        // An entry counts its pixels and its path: 320 + 21 = 341 bytes. Paths with a one-digit
        // number are equally long, so the cap of 4 × 341 = 1364 bytes holds exactly four of the
        // entries used here.
        const qint64 entryBytes = 320 + keyOf(0).path.size();
        const TileLibraryLimits limits{4 * entryBytes, 3000};
        {
            TileLibrary library(path, limits);
            for (int k = 0; k < 4; ++k)
                library.keep(keyOf(k), {tileOf(k), {}});
        }
        // The waits set the three sessions apart in time, so that the order of use does not hang
        // on the resolution of the clock.
        QTest::qWait(5);
        {
            TileLibrary library(path, limits);
            QVERIFY(library.find(keyOf(0)));
        }
        QTest::qWait(5);
        {
            TileLibrary library(path, limits);
            library.keep(keyOf(4), {tileOf(4), {}});
            library.keep(keyOf(5), {tileOf(5), {}});
        }
        TileLibrary library(path, limits);
        QList<int> kept;
        for (int k = 0; k < 6; ++k) {
            if (library.find(keyOf(k)))
                kept << k;
        }
        // Finding picture 0 made it more recent than 1, 2 and 3. Keeping 4 and 5 then makes six
        // entries where four fit, and the two least recently used, 1 and 2, go.
        QCOMPARE(kept, (QList<int>{0, 3, 4, 5}));
    }

    /// A library that an earlier version of the program made is emptied and used.
    void startsALibraryOfAnEarlierFormatAfresh()
    {
        const QString path = m_dir->filePath(u"tiles.sqlite"_s);
        {
            TileLibrary library(path);
            library.keep(keyOf(1), {tileOf(1), {}});
        }
        // The column is really dropped, so a library that merely raised the version number would
        // be left with a table that lacks it. The old entry is expected to be gone.
        runSql(path, "ALTER TABLE tiles DROP COLUMN born; PRAGMA user_version = 1");
        checkWorksAgain(path, 1, false);
    }

    void passesOverALibraryItCannotUse_data()
    {
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<QString>("reason");
        QTest::newRow("newer version") << Damage::NewerVersion << u"newer version"_s;
        QTest::newRow("other database") << Damage::OtherDatabase << u"other database"_s;
        QTest::newRow("locked by another program") << Damage::Locked << u"locked"_s;
        QTest::newRow("read-only") << Damage::ReadOnly << u"read-only"_s;
        QTest::newRow("full") << Damage::Full << u"full"_s;
    }

    /// One line on stderr, then nothing found and nothing kept; the file is left as it was.
    void passesOverALibraryItCannotUse()
    {
        QFETCH(Damage, damage);
        QFETCH(QString, reason);
        const QString folder = m_dir->filePath(u"cache"_s);
        QVERIFY(QDir().mkpath(folder));
        // Set up before the mount, so that every way out from here on unmounts. Where the mount
        // failed, umount only returns an error, which is not looked at.
        const auto unmount = qScopeGuard([&] {
            if (damage == Damage::ReadOnly || damage == Damage::Full)
                ::umount(QFile::encodeName(folder).constData());
        });
        // 96 KiB takes the first 20 tiles and runs out during the 200 kept later. The read-only
        // case needs no shortage, so it gets 1 MiB.
        if ((damage == Damage::ReadOnly || damage == Damage::Full) &&
            !mountPrivateFileSystem(folder, damage == Damage::Full ? 96 * 1024 : 1 << 20))
            QSKIP("no file system of our own can be mounted here");
        const QString path = folder + u"/tiles.sqlite"_s;
        {
            TileLibrary library(path);
            for (int k = 0; k < 20; ++k)
                library.keep(keyOf(k), {tileOf(k), {}});
        }

        sqlite3 *locker = nullptr;
        // The lock has to last until the library has been tried, so the connection closes only at
        // the end of the test. In the other rows locker stays null, and sqlite3_close does nothing
        // with that.
        const auto unlock = qScopeGuard([&] { sqlite3_close(locker); });
        switch (damage) {
        case Damage::NewerVersion:
            runSql(path, "PRAGMA user_version = 99");
            break;
        case Damage::OtherDatabase:
            QVERIFY(QFile::remove(path));
            runSql(path, "CREATE TABLE notes (text TEXT)");
            break;
        case Damage::Locked:
            QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &locker), SQLITE_OK);
            // With a write-ahead log BEGIN EXCLUSIVE alone still lets others read; the exclusive
            // locking mode, set first, shuts them out as well. The transaction is never committed,
            // so closing the connection undoes the DELETE.
            QCOMPARE(sqlite3_exec(locker,
                                  "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                                  "DELETE FROM tiles WHERE id = 1",
                                  nullptr, nullptr, nullptr),
                     SQLITE_OK);
            break;
        case Damage::ReadOnly:
            // The kernel refuses to make a file system read-only while a file on it is open for
            // writing, so the library above has to be closed by now.
            QCOMPARE(::mount(nullptr, QFile::encodeName(folder).constData(), nullptr,
                             MS_REMOUNT | MS_RDONLY, nullptr),
                     0);
            break;
        case Damage::Full:
            break; // 20 tiles fit; the next ones do not
        }
        const QByteArray before = contentOf(path);

        const QStringList lines = stderrOf([&] {
            TileLibrary library(path, {qint64(2) << 30, 100});
            // On the full disk the new tiles start at 20, past those already in the file, so that
            // keeping them needs room.
            const int first = damage == Damage::Full ? 20 : 0;
            for (int k = first; k < first + 200; ++k)
                library.keep(keyOf(k), {tileOf(k), {}});
            library.flush();
            for (int k = 0; k < first + 200; ++k) {
                // A tile not found is accepted, as the library may have been given up at any
                // point; a tile found must be the right one.
                const std::optional<LoadedTile> found = library.find(keyOf(k));
                if (found && found->tile != tileOf(k))
                    QFAIL("a wrong tile");
            }
        });
        // One line in all, however many of the 200 calls of keep, the flush and the calls of find
        // meet the trouble.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(u"The tile library "_s + path + u" is not used: "_s) &&
                     lines[0].contains(reason, Qt::CaseInsensitive),
                 qPrintable(lines[0]));
        // The full disk is left out, since some new tiles may reach the file before the room runs
        // out.
        if (damage != Damage::Full)
            QCOMPARE(contentOf(path), before);
    }

    /// A library that another job is writing to opens and finds its tiles at once, without
    /// waiting for the other's write to end.
    void opensWhileAnotherJobWrites()
    {
        const QString path = m_dir->filePath(u"written.sqlite"_s);
        {
            TileLibrary library(path);
            library.keep(keyOf(1), {tileOf(1), {}});
        }
        sqlite3 *writer = nullptr;
        const auto close = qScopeGuard([&] { sqlite3_close(writer); });
        QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &writer), SQLITE_OK);
        // BEGIN IMMEDIATE takes the write lock at once and holds it until the COMMIT below. Ids
        // start at 1, so the DELETE matches no row and the tiles stay as they are.
        QCOMPARE(sqlite3_exec(writer, "BEGIN IMMEDIATE; DELETE FROM tiles WHERE id < 0", nullptr,
                              nullptr, nullptr),
                 SQLITE_OK);
        // Held in an optional so that the library outlives this capture and can be closed in one
        // of its own.
        std::optional<TileLibrary> library;
        std::optional<LoadedTile> found;
        const QStringList whileWritten = stderrOf([&] {
            library.emplace(path, TileLibraryLimits{qint64(2) << 30, 100});
            found = library->find(keyOf(1));
        });
        QCOMPARE(whileWritten, QStringList());
        QVERIFY(found && found->tile == tileOf(1));
        // The write lock is given up before the library closes, so that the close finds it free
        // and has nothing to complain of.
        QCOMPARE(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        QCOMPARE(stderrOf([&] { library.reset(); }), QStringList());
    }

    /// A library whose lines are held back says nothing until they are released, then says
    /// them; one closed while they are held says nothing at all.
    void holdsItsLinesBackUntilReleased()
    {
        // The library has to outlive the first capture: its line must come from releaseMessages,
        // and not from the constructor.
        std::optional<TileLibrary> library;
        const QStringList whileHeld = stderrOf(
            [&] { library.emplace(QString(), TileLibraryLimits{}, LibraryMessages::HeldBack); });
        QCOMPARE(whileHeld, QStringList());
        const QStringList released = stderrOf([&] { library->releaseMessages(); });
        QCOMPARE(
            released,
            QStringList{u"The tile library is not used: there is no home folder to keep it in."_s});
        // The library is destroyed inside the capture too, so a line written by its destructor
        // would show.
        const QStringList neverReleased = stderrOf(
            [] { TileLibrary unused(QString(), TileLibraryLimits{}, LibraryMessages::HeldBack); });
        QCOMPARE(neverReleased, QStringList());
    }

    void movesADamagedLibraryAside_data()
    {
        QTest::addColumn<Breakage>("breakage");
        QTest::addColumn<QString>("reason");
        // Tells which library picture 500 goes to. When opening meets the damage, the new library
        // is in place at once and keeps the picture; when a later read meets it, this job goes on
        // without a library and the picture is not found afterwards.
        QTest::addColumn<bool>("foundAtOpening");
        QTest::newRow("garbage") << Breakage::Garbage << u"file is not a database"_s << true;
        QTest::newRow("cut short") << Breakage::Truncated << u"malformed"_s << true;
        QTest::newRow("damaged past its first page, found in use")
            << Breakage::PastItsFirstPage << u"malformed"_s << false;
    }

    /// The damaged file is kept as it was under a dated name, with one line; a new library takes
    /// its place, at once when the damage shows as it opens, else from the next job on.
    void movesADamagedLibraryAside()
    {
        QFETCH(Breakage, breakage);
        QFETCH(QString, reason);
        QFETCH(bool, foundAtOpening);
        const QString path = m_dir->filePath(u"tiles.sqlite"_s);
        {
            TileLibrary library(path);
            for (int k = 0; k < 200; ++k)
                library.keep(keyOf(k), {tileOf(k), {}});
        }
        const qint64 size = QFileInfo(path).size();
        switch (breakage) {
        case Breakage::Garbage:
            // This overwrites the file's header, by which SQLite knows a database.
            writeBytesAt(path, 0, QByteArray(4096, 'x'));
            break;
        case Breakage::Truncated:
            // Half of the pages are gone, while the header still gives the full number.
            QVERIFY(QFile::resize(path, size / 2));
            break;
        case Breakage::PastItsFirstPage: {
            // The header's bytes 16 and 17 give the page size, big-endian.
            const QByteArray header = contentOf(path).left(18);
            // Example: the bytes 16 and 0 give 16 × 256 + 0 = 4096.
            const qint64 pageSize =
                qint64(quint8(header.at(16))) << 8 | qint64(quint8(header.at(17)));
            // The first page, with the header, stays whole, so the library opens and meets the
            // damage only when it reads a page behind it.
            writeBytesAt(path, pageSize, QByteArray(size - pageSize, 'x'));
            break;
        }
        }
        // Taken after the damage and before a library opens the file, so that the comparison below
        // shows it was set aside without a byte changed.
        const QByteArray damaged = contentOf(path);

        const QStringList lines = stderrOf([&] {
            TileLibrary library(path);
            // Reading all 200 pictures brings the damage to light before picture 500 is kept.
            for (int k = 0; k < 200; ++k) {
                const std::optional<LoadedTile> found = library.find(keyOf(k));
                if (found && found->tile != tileOf(k))
                    QFAIL("a wrong tile");
            }
            library.keep(keyOf(500), {tileOf(500), {}});
        });
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(u"The tile library "_s + path + u" is damaged ("_s) &&
                     lines[0].contains(reason) && lines[0].contains(u"kept as "_s + path),
                 qPrintable(lines[0]));
        const QStringList aside =
            QDir(m_dir->path()).entryList({u"tiles.sqlite.damaged-*"_s}, QDir::Files);
        // The filter takes whatever begins with this name, so a log set aside beside the database
        // under the same name would count as a second file.
        QCOMPARE(aside.size(), 1);
        QVERIFY(QRegularExpression(u"^tiles\\.sqlite\\.damaged-\\d{8}-\\d{6}$"_s)
                    .match(aside[0])
                    .hasMatch());
        QCOMPARE(contentOf(m_dir->filePath(aside[0])), damaged);

        checkWorksAgain(path, 500, foundAtOpening);
    }

    void refusesALibraryAnotherUserCouldHavePlanted_data()
    {
        QTest::addColumn<Planting>("planting");
        // %1 stands for the test's directory and is filled in at the comparison, because this
        // function runs before init() makes the directory for the row.
        QTest::addColumn<QString>("reason");
        QTest::newRow("a link to a file") << Planting::LinkToAFile << u"tiles.sqlite is a link"_s;
        QTest::newRow("a link to nothing") << Planting::DanglingLink << u"tiles.sqlite is a link"_s;
        QTest::newRow("a folder others can write to")
            << Planting::FolderOthersWrite << u"other users can write to %1/cache"_s;
        QTest::newRow("a file others can write to")
            << Planting::FileOthersWrite << u"other users can write to %1/cache/tiles.sqlite"_s;
        QTest::newRow("a file of another user")
            << Planting::FileOfAnotherUser << u"cache/tiles.sqlite belongs to another user"_s;
        QTest::newRow("a log of another user")
            << Planting::LogOfAnotherUser << u"cache/tiles.sqlite-wal belongs to another user"_s;
        QTest::newRow("a folder of another user")
            << Planting::FolderOfAnotherUser << u"%1/cache belongs to another user"_s;
        QTest::newRow("a folder above of another user")
            << Planting::FolderAboveOfAnotherUser << u"%1 belongs to another user"_s;
    }

    /// One line, and the library is neither read nor written, nor anything created through a
    /// link.
    void refusesALibraryAnotherUserCouldHavePlanted()
    {
        QFETCH(Planting, planting);
        QFETCH(QString, reason);
        const bool needsRoot = planting == Planting::FileOfAnotherUser ||
                               planting == Planting::LogOfAnotherUser ||
                               planting == Planting::FolderOfAnotherUser ||
                               planting == Planting::FolderAboveOfAnotherUser;
        if (needsRoot && ::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        const QString folder = m_dir->filePath(u"cache"_s);
        const QString path = folder + u"/tiles.sqlite"_s;
        const QString elsewhere = m_dir->filePath(u"elsewhere.sqlite"_s);
        {
            // A working library comes first, so that a refusal below can be due only to what the
            // switch then changes.
            TileLibrary library(path);
            for (int k = 0; k < 20; ++k)
                library.keep(keyOf(k), {tileOf(k), {}});
        }
        const QByteArray encodedFolder = QFile::encodeName(folder);
        const QByteArray encodedPath = QFile::encodeName(path);
        switch (planting) {
        case Planting::LinkToAFile:
            // The target is created empty, so its size shows afterwards whether something was
            // written through the link.
            writeTextFile(elsewhere, {});
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(elsewhere, path));
            break;
        case Planting::DanglingLink:
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(elsewhere, path));
            break;
        case Planting::FolderOthersWrite:
            QCOMPARE(::chmod(encodedFolder.constData(), 0777), 0);
            break;
        case Planting::FileOthersWrite:
            QCOMPARE(::chmod(encodedPath.constData(), 0666), 0);
            break;
        case Planting::FileOfAnotherUser:
            QCOMPARE(::chown(encodedPath.constData(), OtherUser, OtherUser), 0);
            break;
        case Planting::LogOfAnotherUser:
            // Closing the library removed its log, so an empty one is put in its place to be given
            // away.
            writeTextFile(path + u"-wal"_s, {});
            QCOMPARE(::chown(QFile::encodeName(path + u"-wal"_s).constData(), OtherUser, OtherUser),
                     0);
            break;
        case Planting::FolderOfAnotherUser:
            QCOMPARE(::chown(encodedFolder.constData(), OtherUser, OtherUser), 0);
            break;
        case Planting::FolderAboveOfAnotherUser:
            // Only root gets this far, so the directory can still be removed after the test
            // although it belongs to another user.
            QCOMPARE(::chown(QFile::encodeName(m_dir->path()).constData(), OtherUser, OtherUser),
                     0);
            break;
        }
        const QByteArray before = contentOf(path);

        const QStringList lines = stderrOf([&] {
            TileLibrary library(path);
            // Except in the two link rows, picture 1 is in the file, so finding nothing shows that
            // the file was not used.
            QVERIFY(!library.find(keyOf(1)));
            library.keep(keyOf(100), {tileOf(100), {}});
            library.flush();
        });
        QCOMPARE(lines.size(), 1);
        // The reason has to end the line, so the path named in it must be the exact one: the
        // folder above must not be reported as the folder itself.
        QVERIFY2(lines[0].startsWith(u"The tile library "_s + path + u" is not used: "_s) &&
                     lines[0].endsWith(QString(reason).replace(u"%1"_s, m_dir->path()) + u'.'),
                 qPrintable(lines[0]));
        QCOMPARE(contentOf(path), before);
        // A missing file has size 0 as well, so for the dangling link it is the next check that
        // matters: nothing may have been created at the target.
        QCOMPARE(QFileInfo(elsewhere).size(), 0);
        QCOMPARE(QFileInfo::exists(elsewhere), planting == Planting::LinkToAFile);
    }

    /// Whatever the umask, no other user can reach in.
    void makesItsFoldersPrivate()
    {
        // With a umask of 0 no permission bit is taken away, so the 0700 found below can come only
        // from what the library asks for. The umask belongs to the whole process, hence the guard
        // that puts it back even when a check fails.
        const mode_t saved = ::umask(0);
        const auto restore = qScopeGuard([&] { ::umask(saved); });
        const QString path = m_dir->filePath(u"made/here/tiles.sqlite"_s);
        TileLibrary library(path);
        for (const QString &folder : {u"made"_s, u"made/here"_s}) {
            struct stat status;
            QCOMPARE(::stat(QFile::encodeName(m_dir->filePath(folder)).constData(), &status), 0);
            // The mask 07777 takes in the set-id and sticky bits, so these must be clear too.
            QCOMPARE(status.st_mode & 07777, mode_t(0700));
        }
    }

    /// A log that a full disk kept from being copied into the library is copied in and cut to
    /// nothing as soon as the library is opened with room again, not at that job's end.
    void aLogLeftByAFullDiskGoesWhenThereIsRoom()
    {
        const QString folder = m_dir->filePath(u"cache"_s);
        QVERIFY(QDir().mkpath(folder));
        // Declared before the library at the end of the test, so it runs after that library has
        // closed; a file system with open files refuses to be unmounted.
        const auto unmount = qScopeGuard([&] { ::umount(QFile::encodeName(folder).constData()); });
        if (!mountPrivateFileSystem(folder, 1 << 20))
            QSKIP("no file system of our own can be mounted here");
        const QString path = folder + u"/tiles.sqlite"_s;
        const QString filler = folder + u"/filler"_s;
        const QStringList lines = stderrOf([&] {
            TileLibrary library(path);
            for (int k = 0; k < 200; ++k)
                library.keep(keyOf(k), {tileOf(k), {}});
            // The entries have to be in the log before the disk is filled, as there is no room for
            // them afterwards.
            library.flush();
            QFile fill(filler);
            // Unbuffered, so that each write meets the file system at once and its result tells
            // whether there was room. The loop ends at the first block not taken whole. The filler
            // closes before the library, being declared after it, but keeps its space, so the
            // library closes on a full disk.
            QVERIFY(fill.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            while (fill.write(QByteArray(4096, 'x')) == 4096) {
            }
        });
        QCOMPARE(lines, QStringList());
        QVERIFY2(QFileInfo(path + u"-wal"_s).size() > 0, "the full disk kept the log");

        QVERIFY(QFile::remove(filler));
        TileLibrary library(path);
        // The library is still open here, so the log can only have been emptied while opening.
        QCOMPARE(QFileInfo(path + u"-wal"_s).size(), 0);
        for (int k = 0; k < 200; ++k)
            QVERIFY(library.find(keyOf(k)));
    }

    /// Two libraries on one file, each written and read by several threads at once: every tile
    /// found is the one kept.
    void sharedByJobsAtOnce()
    {
        const QString path = m_dir->filePath(u"tiles.sqlite"_s);
        // A failing QCOMPARE would return only from a thread's own function, so the threads count
        // their mismatches and the test checks the count after they are joined.
        std::atomic<int> wrong = 0;
        // Neither library is passed over, which it would say.
        const QStringList lines = stderrOf([&] {
            TileLibrary first(path);
            TileLibrary second(path);
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                threads.emplace_back([&, t] {
                    // The odd threads use the one library and the even ones the other, four
                    // threads each.
                    TileLibrary &library = t % 2 ? first : second;
                    for (int k = 0; k < 400; ++k) {
                        // 7 and 300 have no common factor, so the 400 steps of a thread visit all
                        // 300 pictures, and 100 of them a second time. t × 13 sets the starts
                        // apart: thread 1 goes 13, 20, 27. The threads thus meet on the same
                        // pictures, some finding what others are just keeping.
                        const int picture = (k * 7 + t * 13) % 300;
                        if (const std::optional<LoadedTile> found = library.find(keyOf(picture))) {
                            if (found->tile != tileOf(picture))
                                ++wrong;
                        } else {
                            library.keep(keyOf(picture), {tileOf(picture), {}});
                        }
                    }
                    library.flush();
                });
            }
            // The threads hold references to the libraries, so they have to end before the lambda
            // returns and destroys both.
            for (std::thread &thread : threads)
                thread.join();
        });
        QCOMPARE(wrong.load(), 0);
        QCOMPARE(lines, QStringList());
        TileLibrary after(path);
        for (int picture = 0; picture < 300; ++picture) {
            const std::optional<LoadedTile> found = after.find(keyOf(picture));
            QVERIFY(found);
            QCOMPARE(found->tile, tileOf(picture));
        }
    }

    /// Many batches' worth kept by several threads at once, faster than the disk takes them:
    /// every tile is found afterwards, as it was kept.
    void keepsEveryBatchOfManyThreads()
    {
        const QString path = m_dir->filePath(u"tiles.sqlite"_s);
        // A tile of this size takes 64 × 64 × 4 = 16,384 bytes, and 1600 of them 26,214,400, far
        // more than the small tiles of the other tests.
        constexpr QSize Large(64, 64);
        constexpr int Pictures = 1600; // 25 MiB of pixels
        const auto largeKey = [&](int k) {
            TileKey key = keyOf(k);
            key.tileSize = Large;
            return key;
        };
        // Scaling the same tile gives the same pixels each time, so the check at the end can
        // compute the tile again instead of keeping 1600 images.
        const auto largeTile = [&](int k) { return tileOf(k).scaled(Large); };
        const QStringList lines = stderrOf([&] {
            TileLibrary library(path);
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                threads.emplace_back([&, t] {
                    // Thread t takes t, t + 8, t + 16 and so on: no two threads keep the same
                    // picture, and the eight together cover all of them.
                    for (int k = t; k < Pictures; k += 8)
                        library.keep(largeKey(k), {largeTile(k), {}});
                });
            }
            for (std::thread &thread : threads)
                thread.join();
        });
        QCOMPARE(lines, QStringList());
        // No thread called flush, so what still waited when the library closed must have been
        // written by the close.
        TileLibrary library(path);
        for (int k = 0; k < Pictures; ++k) {
            const std::optional<LoadedTile> found = library.find(largeKey(k));
            QVERIFY(found);
            QCOMPARE(found->tile, largeTile(k));
        }
    }

    /// A process killed while it writes leaves no entry that reads as valid but wrong.
    void aCrashWhileWritingLeavesNoFalseEntry()
    {
        const QString path = m_dir->filePath(u"tiles.sqlite"_s);
        {
            // The file is made and closed before the fork, because an SQLite connection must not
            // be carried over into a child process.
            TileLibrary created(path);
        }
        // The child tells once its first batch is committed: the log's size alone cannot tell,
        // as a full page cache spills a batch into it before the commit.
        constexpr int Committed = 1000;
        int committed[2];
        QVERIFY(::pipe(committed) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Counted as in the eviction test, the first 1000 entries take 342,890 bytes of the
            // 1,048,576 allowed. About 2050 more fit before the cap could evict one that the
            // parent expects to find.
            TileLibrary library(path, {qint64(1) << 20, 3000});
            for (int k = 0; k < Committed; ++k)
                library.keep(keyOf(k), {tileOf(k), {}});
            library.flush();
            const char done = 1;
            // _exit ends the child without running destructors or the exit handlers it inherited
            // from the test program.
            if (::write(committed[1], &done, 1) != 1)
                ::_exit(1);
            // This loop has no end of its own; the parent's signal stops it. Past 4999 the numbers
            // start at 0 again and the same tiles are kept anew.
            for (int k = Committed;; ++k)
                library.keep(keyOf(k % 5000), {tileOf(k % 5000), {}});
        }
        ::close(committed[1]);
        {
            // Killed in the middle of writing more, or as soon as the test fails.
            const auto killed = qScopeGuard([child] {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            });
            // The parent has closed its writing end, so if the child dies early, poll returns at
            // once and read gives 0 instead of 1: the test fails without waiting out the 20
            // seconds.
            pollfd told{committed[0], POLLIN, 0};
            char done = 0;
            QVERIFY2(::poll(&told, 1, 20000) == 1 && ::read(committed[0], &done, 1) == 1,
                     "the child committed nothing in time");
            ::close(committed[0]);
            const QString log = path + u"-wal"_s;
            const qint64 flushed = QFileInfo(log).size();
            // Measured from the size after the first commit, so that the growth comes from later
            // batches. The child is then killed while it is still writing, when the scope ends.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(log).size() > flushed + 200 * 1024, 20000);
        }

        // The guard has waited for the child to end, so its locks are gone, and this library opens
        // on whatever file and log the kill left behind.
        TileLibrary library(path);
        for (int k = 0; k < 5000; ++k) {
            // Entries from 1000 on may be missing, as their batch may not have been committed, but
            // one that is found has to be right.
            const std::optional<LoadedTile> found = library.find(keyOf(k));
            if (found && found->tile != tileOf(k))
                QFAIL("an entry that is not the tile kept");
            if (!found && k < Committed)
                QFAIL("a committed entry lost");
        }
    }

private:
    std::optional<QTemporaryDir> m_dir;
};

// QImage needs no window system, so a QCoreApplication is enough. The include below is needed
// because the class with Q_OBJECT stands in a .cpp file, and it has to follow the class.
QTEST_GUILESS_MAIN(TstTileLibrary)
#include "tst_tilelibrary.moc"
