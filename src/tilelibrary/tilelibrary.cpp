#include "tilelibrary.h"

#include "platform/joberror.h"
#include "platform/parallel.h"
#include "platform/printablename.h"
#include "platform/privatefiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <sqlite3.h>
#include <xxhash.h>

using namespace Qt::Literals::StringLiterals;

namespace {

/// The library's own marks: the application id tells a tile library from any other database,
/// the format its tables. A library of a later format is passed over, never changed; one of an
/// earlier format is emptied and started again.
constexpr int ApplicationId = 0x4d6f534b; // "MoSK"
constexpr int Format = 2;

/// Kept tiles are written in one transaction once they are this many, or take this much memory:
/// each commit rewrites the index pages it touched, so few large ones cost less.
constexpr std::size_t WriteBatch = 1024;
constexpr qint64 WriteBatchBytes = qint64(2) << 20;
/// How much of what is kept may wait for the writer: past it, the threads that keep tiles wait,
/// so that a disk slower than the decoding holds memory down rather than up.
constexpr qint64 QueuedBytes = qint64(6) << 20;

/// Each connection's page cache: entries are read one by one, so a small one serves, and memory
/// goes to the decoding.
constexpr const char *PageCache = "PRAGMA cache_size = -256"; // KiB
/// While a connection reads many entries in a row: enough for the path from the root to the
/// leaves of the three trees an entry is read from, so that each leaf is read from the file
/// once rather than once for each entry on it. Given back when the read ends.
constexpr const char *ReadingPageCache = "PRAGMA cache_size = -1024"; // KiB
/// The writing connection's: a batch's pages stay in memory until it is committed, rather than
/// being spilled into the log and rewritten as the batch goes on.
constexpr const char *WritingPageCache = "PRAGMA cache_size = -4096"; // KiB

/// Has SQLite keep no count of the memory it holds, set once before its first use in the process
/// (later, SQLite refuses it and keeps counting): the count is one lock for the whole process,
/// taken for every allocation on every connection, on which the threads that look tiles up and
/// the one that writes them would wait for each other.
void leaveSqliteMemoryUncounted()
{
    static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    Q_UNUSED(once);
}

/// A new library's page: large pages hold a tile's pixels in one or two pages rather than
/// several chained ones, which makes writing them cheaper. A library keeps the page size it
/// was made with.
constexpr const char *NewPageSize = "PRAGMA page_size = 32768";
/// A checkpoint copies the log into the library and syncs it: one per this many bytes written
/// rather than per 4 MiB, so that a run over many small pictures seldom waits on the disk.
constexpr qint64 CheckpointBytes = qint64(256) << 20;
/// While tiles are written, the library's own thread copies the log in each time this much has
/// been added to it: the copy and its syncs are done while the job goes on, rather than waited
/// for at its end, and the log, started again once copied, stays small. The writer never waits
/// for the copy.
constexpr qint64 LogCopyBytes = qint64(4) << 20;

/// Metadata and pixels live in separate tables, so that marking an entry as used rewrites a
/// small row, not its pixels.
constexpr const char *Schema = R"sql(
CREATE TABLE IF NOT EXISTS tiles (
    id INTEGER PRIMARY KEY,
    path BLOB NOT NULL,
    tile_width INTEGER NOT NULL,
    tile_height INTEGER NOT NULL,
    framing INTEGER NOT NULL,
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    size INTEGER NOT NULL,
    modified INTEGER NOT NULL,
    changed INTEGER NOT NULL,
    born INTEGER NOT NULL,
    generation INTEGER NOT NULL,
    bytes INTEGER NOT NULL,
    used INTEGER NOT NULL,
    UNIQUE (path, tile_width, tile_height, framing)
);
CREATE INDEX IF NOT EXISTS tiles_by_use ON tiles (used, bytes);
CREATE TABLE IF NOT EXISTS tile_pixels (
    id INTEGER PRIMARY KEY,
    checksum INTEGER NOT NULL,
    failure TEXT,
    pixels BLOB
);
)sql";

/// The tables of every earlier format.
constexpr const char *DropTables = "DROP TABLE IF EXISTS tile_pixels; DROP TABLE IF EXISTS tiles";

/// The numbers of a key: device, inode, size, the times of modification, change and birth, and
/// the generation, which tell whether an entry is still valid, then tile width, height and
/// framing, which find it.
constexpr int KeyNumbers = 10;
constexpr int StampNumbers = 7;

/// A failure of the store, with SQLite's reason; turned into passing the library over.
struct StoreFailure
{
    QString reason;
    bool busy = false;    // another connection held a lock
    bool damaged = false; // the file is no database, or a damaged one
};

[[noreturn]] void fail(sqlite3 *db)
{
    const int code = sqlite3_extended_errcode(db) & 0xff;
    throw StoreFailure{QString::fromUtf8(sqlite3_errmsg(db)), code == SQLITE_BUSY,
                       code == SQLITE_CORRUPT || code == SQLITE_NOTADB};
}

/// How long opening waits before it tries again when another job holds a lock in a way that
/// SQLite does not wait for (two jobs creating the library at once).
constexpr auto OpeningPause = std::chrono::milliseconds(20);

void check(sqlite3 *db, int result)
{
    if (result != SQLITE_OK && result != SQLITE_ROW && result != SQLITE_DONE)
        fail(db);
}

void execute(sqlite3 *db, const char *sql)
{
    check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

/// The checksum of an entry: over its whole key and its content, so that damage to either
/// shows.
qint64 checksumOf(const QByteArray &path, const qint64 (&numbers)[KeyNumbers],
                  const QByteArray &failure, const void *pixels, std::size_t pixelBytes)
{
    XXH3_state_t *state = XXH3_createState();
    if (!state)
        throw std::bad_alloc();
    XXH3_64bits_reset(state);
    const qint64 lengths[2] = {path.size(), failure.size()};
    XXH3_64bits_update(state, lengths, sizeof lengths);
    XXH3_64bits_update(state, path.constData(), std::size_t(path.size()));
    XXH3_64bits_update(state, numbers, sizeof numbers);
    XXH3_64bits_update(state, failure.constData(), std::size_t(failure.size()));
    if (pixelBytes > 0)
        XXH3_64bits_update(state, pixels, pixelBytes);
    const XXH64_hash_t hash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return qint64(hash);
}

/// The numbers of a key as the checksum covers them.
void keyNumbers(const TileKey &key, qint64 (&numbers)[KeyNumbers])
{
    numbers[0] = qint64(key.stamp.device);
    numbers[1] = qint64(key.stamp.inode);
    numbers[2] = key.stamp.size;
    numbers[3] = key.stamp.modifiedNanoseconds;
    numbers[4] = key.stamp.changedNanoseconds;
    numbers[5] = key.stamp.bornNanoseconds;
    numbers[6] = TileLoaderGeneration;
    numbers[7] = key.tileSize.width();
    numbers[8] = key.tileSize.height();
    numbers[9] = qint64(key.framing);
}

std::size_t pixelBytesOf(QSize tileSize)
{
    return std::size_t(tileSize.width()) * std::size_t(tileSize.height()) * 4;
}

/// A prepared statement that resets itself when it goes out of use.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql) : m_db(db)
    {
        check(db,
              sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr));
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    /// Clears the last use; the statement is then ready for new values.
    Statement &fresh()
    {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
        return *this;
    }
    Statement &bind(int index, qint64 value)
    {
        check(m_db, sqlite3_bind_int64(m_statement, index, value));
        return *this;
    }
    Statement &bind(int index, const QByteArray &bytes)
    {
        return bindBlob(index, bytes.constData(), std::size_t(bytes.size()));
    }
    Statement &bindText(int index, const QByteArray &utf8)
    {
        check(m_db,
              sqlite3_bind_text64(m_statement, index, utf8.constData(), sqlite3_uint64(utf8.size()),
                                  SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Statement &bindBlob(int index, const void *data, std::size_t size)
    {
        // A zero-length blob binds as an empty value, not as NULL.
        static const char nothing = 0;
        check(m_db,
              sqlite3_bind_blob64(m_statement, index, size ? data : &nothing, size, SQLITE_STATIC));
        return *this;
    }
    /// Steps once; true while it gives a row.
    bool step()
    {
        const int result = sqlite3_step(m_statement);
        check(m_db, result);
        return result == SQLITE_ROW;
    }
    void run()
    {
        while (step()) {
        }
    }
    qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    bool isNull(int column) const
    {
        return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
    }
    QByteArray bytes(int column) const
    {
        const void *data = sqlite3_column_blob(m_statement, column);
        return QByteArray(static_cast<const char *>(data),
                          sqlite3_column_bytes(m_statement, column));
    }
    const void *blob(int column) const { return sqlite3_column_blob(m_statement, column); }
    std::size_t blobSize(int column) const
    {
        return std::size_t(sqlite3_column_bytes(m_statement, column));
    }

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_statement = nullptr;
};

/// A write transaction, rolled back unless committed. IMMEDIATE takes the write lock at once,
/// so that two jobs writing at the same time wait for each other instead of failing.
class WriteTransaction
{
public:
    explicit WriteTransaction(sqlite3 *db) : m_db(db) { execute(db, "BEGIN IMMEDIATE"); }
    ~WriteTransaction()
    {
        if (!m_committed)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit()
    {
        execute(m_db, "COMMIT");
        m_committed = true;
    }

private:
    sqlite3 *m_db;
    bool m_committed = false;
};

void setCheckpointInterval(sqlite3 *db)
{
    Statement pageSize(db, "PRAGMA page_size");
    const qint64 pageBytes = pageSize.step() ? std::max<qint64>(1, pageSize.integer(0)) : 4096;
    execute(db, ("PRAGMA wal_autocheckpoint = " +
                 QByteArray::number(std::max<qint64>(1, CheckpointBytes / pageBytes)))
                    .constData());
}

} // namespace

/// One connection to the library with its statements, used by one thread at a time.
struct TileLibrary::Connection
{
    explicit Connection(sqlite3 *opened) : db(opened) {}
    ~Connection()
    {
        statements.clear();
        sqlite3_close_v2(db);
    }

    /// Ends every statement's last use, so that an idle connection holds no read open.
    void resetAll()
    {
        for (const std::unique_ptr<Statement> &statement : statements) {
            if (statement)
                statement->fresh();
        }
    }

    Statement &statement(int which, const char *sql)
    {
        if (statements.size() <= std::size_t(which))
            statements.resize(std::size_t(which) + 1);
        if (!statements[std::size_t(which)])
            statements[std::size_t(which)] = std::make_unique<Statement>(db, sql);
        return statements[std::size_t(which)]->fresh();
    }

    sqlite3 *db;
    std::vector<std::unique_ptr<Statement>> statements;
};

namespace {

/// The statements of a connection, by their place in its cache.
enum StatementId {
    Find,
    FindId,
    RemoveTile,
    RemovePixels,
    InsertTile,
    InsertPixels,
    MarkUsed,
    TotalBytes,
    OldestFirst
};

} // namespace

/// A connection borrowed from the library's idle ones for one use, and given back after it.
class TileLibrary::Lease
{
public:
    explicit Lease(TileLibrary &library) : m_library(library)
    {
        {
            const std::lock_guard lock(library.m_mutex);
            if (!library.m_idle.empty()) {
                m_connection = std::move(library.m_idle.back());
                library.m_idle.pop_back();
            }
        }
        if (!m_connection)
            m_connection = library.openConnection();
    }
    ~Lease()
    {
        m_connection->resetAll();
        const std::lock_guard lock(m_library.m_mutex);
        try {
            m_library.m_idle.push_back(std::move(m_connection));
        } catch (const std::bad_alloc &) {
            // Closed rather than kept: the next use opens another.
        }
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

    Connection &operator*() const { return *m_connection; }
    Connection *operator->() const { return m_connection.get(); }

private:
    TileLibrary &m_library;
    std::unique_ptr<Connection> m_connection;
};

/// The writing connection, for one writer at a time; opened on first use. Given back with no
/// statement under way, so that it holds no read open between writes: a snapshot left open
/// would keep it from writing once another job has.
class TileLibrary::WritingLease
{
public:
    explicit WritingLease(TileLibrary &library) : m_lock(library.m_writeMutex)
    {
        if (!library.m_writing) {
            std::unique_ptr<Connection> opened = library.openConnection();
            execute(opened->db, WritingPageCache);
            library.m_writing = std::move(opened);
        }
        m_connection = library.m_writing.get();
    }
    ~WritingLease() { m_connection->resetAll(); }
    WritingLease(const WritingLease &) = delete;
    WritingLease &operator=(const WritingLease &) = delete;

    Connection *operator->() const { return m_connection; }

private:
    const std::lock_guard<std::mutex> m_lock;
    Connection *m_connection = nullptr;
};

QString TileLibrary::defaultPath()
{
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (!QDir::isAbsolutePath(cache)) {
        const std::optional<QString> home = homeFolder();
        if (!home)
            return {};
        cache = *home + u"/.cache"_s;
    }
    return cache + u"/mosark/tiles.sqlite"_s;
}

TileLibrary::TileLibrary(const QString &path, TileLibraryLimits limits, LibraryMessages messages)
    : m_path(path), m_limits(limits), m_openedAt(QDateTime::currentMSecsSinceEpoch()),
      m_holdingMessages(messages == LibraryMessages::HeldBack)
{
    guarded([&] {
        if (path.isEmpty())
            throw StoreFailure{u"there is no home folder to keep it in"_s};
        // Another user who could write here could plant tiles, or have SQLite write through a
        // link wherever its owner may.
        if (std::optional<QString> reason = unsafePrivateFolder(QFileInfo(path).absolutePath()))
            throw StoreFailure{*reason};
        for (const QString &file : {path, path + u"-wal"_s, path + u"-shm"_s}) {
            if (std::optional<QString> reason = unsafePrivateFile(file))
                throw StoreFailure{*reason};
        }
        try {
            open();
        } catch (const StoreFailure &failure) {
            if (!failure.damaged)
                throw;
            // The first connection is closed by now, and the damaged file no longer in the way
            // of a new library once it is moved aside.
            if (!moveAside(failure.reason, u"and a new one is started"_s)) {
                m_usable = false; // and said why
                return;
            }
            open();
        }
    });
}

void TileLibrary::open()
{
    std::unique_ptr<Connection> first = openConnection();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limits.busyTimeoutMs);
    for (;;) {
        try {
            createOrCheck(*first);
            break;
        } catch (const StoreFailure &failure) {
            if (!failure.busy || std::chrono::steady_clock::now() >= deadline)
                throw;
            std::this_thread::sleep_for(OpeningPause);
        }
    }
    // A log left behind, by a job that ran out of disk space say, is copied in and cut to nothing
    // now that there may be room again, rather than when this job ends; not while another job
    // uses it.
    if (QFileInfo(m_path + u"-wal"_s).size() > 0) {
        check(first->db, sqlite3_busy_timeout(first->db, 0));
        sqlite3_wal_checkpoint_v2(first->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        check(first->db, sqlite3_busy_timeout(first->db, m_limits.busyTimeoutMs));
    }
    m_idle.push_back(std::move(first));
}

TileLibrary::~TileLibrary()
{
    {
        const std::lock_guard lock(m_messageMutex);
        m_holdingMessages = false;
        m_heldLines.clear();
    }
    awaitCopy();
    // Also reached while a job that ran short of memory unwinds: flush() then passes the
    // library over, and the tiles not yet written are lost.
    flush();
    {
        const std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_queueChanged.notify_all();
    for (std::thread *thread : {&m_writer, &m_copier}) {
        if (thread->joinable())
            thread->join();
    }
    if (!m_damage.isEmpty()) {
        m_idle.clear(); // every connection closed before its file is moved
        m_writing.reset();
        moveAside(m_damage, u"and the next job starts a new one"_s);
    }
}

std::unique_ptr<TileLibrary::Connection> TileLibrary::openConnection()
{
    leaveSqliteMemoryUncounted();
    sqlite3 *db = nullptr;
    const int result = sqlite3_open_v2(QFile::encodeName(m_path).constData(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                       nullptr);
    auto connection = std::make_unique<Connection>(db);
    if (!db)
        throw std::bad_alloc();
    check(db, result);
    if (sqlite3_db_readonly(db, "main") == 1)
        throw StoreFailure{u"it is read-only"_s};
    sqlite3_extended_result_codes(db, 1);
    check(db, sqlite3_busy_timeout(db, m_limits.busyTimeoutMs));
    // In WAL mode a commit is atomic without a sync; a crash loses at most the last commits,
    // never the library.
    execute(db, "PRAGMA synchronous = NORMAL");
    execute(db, PageCache);
    setCheckpointInterval(db);
    return connection;
}

void TileLibrary::createOrCheck(Connection &connection)
{
    sqlite3 *db = connection.db;
    const auto pragma = [db](const char *name) {
        Statement statement(db, (QByteArray("PRAGMA ") + name).constData());
        return statement.step() ? statement.integer(0) : 0;
    };
    // Nothing is changed in a file that is not a tile library, nor in one of a later format, not
    // even its journal.
    enum class Found { Nothing, EarlierFormat, Library };
    const auto checkOwnership = [&] {
        const qint64 format = pragma("user_version");
        if (format > Format)
            throw StoreFailure{u"it was written by a newer version of the program"_s};
        if (format == 0 && pragma("application_id") == 0) {
            Statement tables(db, "SELECT count(*) FROM sqlite_schema");
            if (tables.step() && tables.integer(0) == 0)
                return Found::Nothing;
        }
        if (pragma("application_id") != ApplicationId)
            throw StoreFailure{u"it is some other database"_s};
        return format < Format ? Found::EarlierFormat : Found::Library;
    };
    const Found found = checkOwnership();
    if (found == Found::Nothing)
        execute(db, NewPageSize);
    {
        Statement journal(db, "PRAGMA journal_mode = WAL");
        if (!journal.step() || journal.bytes(0).toLower() != "wal")
            throw StoreFailure{u"it cannot be switched to write-ahead logging"_s};
    }
    // Only making the library, or bringing it up to date, takes the write lock: a job opening a
    // library that another job is writing to need not wait for a pause in its writes.
    if (found != Found::Library) {
        // Checked again under the write lock: another job may have made the library meanwhile.
        WriteTransaction transaction(db);
        if (const Found locked = checkOwnership(); locked != Found::Library) {
            if (locked == Found::EarlierFormat)
                execute(db, DropTables);
            execute(db, Schema);
            execute(db,
                    ("PRAGMA application_id = " + QByteArray::number(ApplicationId)).constData());
            execute(db, ("PRAGMA user_version = " + QByteArray::number(Format)).constData());
            m_heldNothing = true;
        }
        transaction.commit();
    }
    setCheckpointInterval(db);
}

template<typename Work> void TileLibrary::guarded(Work &&work) noexcept
{
    try {
        work();
    } catch (const StoreFailure &failure) {
        passOver(failure.reason, failure.damaged);
    } catch (const std::bad_alloc &) {
        passOver(u"out of memory"_s);
    } catch (const std::exception &error) {
        // Nothing else is expected, but on the writer thread it would have nowhere to go.
        passOver(QString::fromLocal8Bit(error.what()));
    }
}

std::optional<LoadedTile> TileLibrary::find(const TileKey &key)
{
    std::optional<LoadedTile> found;
    // Before its first flush, a library that this job made has nothing to find: a first run
    // opens no connection to look its pictures up one by one.
    if (m_usable && !m_heldNothing)
        guarded([&] {
            const Lease connection(*this);
            std::vector<qint64> usedIds;
            found = lookUp(*connection, key, usedIds, TileMemory::Copied);
            noteFound(usedIds);
        });
    return found;
}

void TileLibrary::findEach(const std::vector<TileKey> &keys,
                           const std::function<void(std::size_t, const LoadedTile &)> &found)
{
    if (!m_usable || m_heldNothing || keys.empty())
        return;
    guarded([&] {
        const Lease connection(*this);
        std::vector<qint64> usedIds;
        {
            // One snapshot for every key, rather than a lock of the log taken and given back
            // for each; ended with no statement under way.
            execute(connection->db, ReadingPageCache);
            execute(connection->db, "BEGIN");
            const auto ending = qScopeGuard([&connection] {
                connection->resetAll();
                sqlite3_exec(connection->db, "COMMIT", nullptr, nullptr, nullptr);
                sqlite3_exec(connection->db, PageCache, nullptr, nullptr, nullptr);
            });
            for (std::size_t k = 0; k < keys.size(); ++k) {
                if (const std::optional<LoadedTile> entry =
                        lookUp(*connection, keys[k], usedIds, TileMemory::Borrowed))
                    found(k, *entry);
            }
        }
        noteFound(usedIds);
    });
}

std::optional<LoadedTile> TileLibrary::lookUp(Connection &connection, const TileKey &key,
                                              std::vector<qint64> &usedIds, TileMemory memory)
{
    Statement &find = connection.statement(
        Find, "SELECT t.id, t.device, t.inode, t.size, t.modified, t.changed, t.born, "
              "t.generation, "
              "p.checksum, p.failure, p.pixels "
              "FROM tiles AS t JOIN tile_pixels AS p ON p.id = t.id "
              "WHERE t.path = ?1 AND t.tile_width = ?2 AND t.tile_height = ?3 "
              "AND t.framing = ?4");
    const QByteArray path = QFile::encodeName(key.path);
    find.bind(1, path)
        .bind(2, key.tileSize.width())
        .bind(3, key.tileSize.height())
        .bind(4, qint64(key.framing));
    if (!find.step())
        return std::nullopt;
    qint64 numbers[KeyNumbers];
    keyNumbers(key, numbers);
    for (int k = 0; k < StampNumbers; ++k) {
        if (find.integer(k + 1) != numbers[k])
            return std::nullopt; // the file changed, or another loader made the entry
    }
    constexpr int Checksum = StampNumbers + 1, Failure = Checksum + 1, Pixels = Failure + 1;
    const QByteArray failure = find.isNull(Failure) ? QByteArray() : find.bytes(Failure);
    const std::size_t pixelBytes = find.blobSize(Pixels);
    if (failure.isEmpty() == (pixelBytes == 0) ||
        (pixelBytes != 0 && pixelBytes != pixelBytesOf(key.tileSize)) ||
        checksumOf(path, numbers, failure, find.blob(Pixels), pixelBytes) != find.integer(Checksum))
        return std::nullopt; // damaged: loaded again, and replaced
    LoadedTile loaded;
    if (pixelBytes != 0 && memory == TileMemory::Borrowed) {
        // Format_RGB32 rows are whole 32-bit words, so the image has no padding.
        loaded.tile = QImage(static_cast<const uchar *>(find.blob(Pixels)), key.tileSize.width(),
                             key.tileSize.height(), QImage::Format_RGB32);
        if (loaded.tile.isNull())
            throw std::bad_alloc();
    } else if (pixelBytes != 0) {
        loaded.tile = QImage(key.tileSize, QImage::Format_RGB32);
        if (loaded.tile.isNull())
            throw std::bad_alloc();
        // Format_RGB32 rows are whole 32-bit words, so the image has no padding.
        std::memcpy(loaded.tile.bits(), find.blob(Pixels), pixelBytes);
    } else {
        loaded.failure = QString::fromUtf8(failure);
    }
    usedIds.push_back(find.integer(0));
    return loaded;
}

void TileLibrary::noteFound(const std::vector<qint64> &usedIds)
{
    {
        const std::lock_guard lock(m_mutex);
        m_usedIds.insert(m_usedIds.end(), usedIds.begin(), usedIds.end());
    }
    m_found += qint64(usedIds.size());
}

void TileLibrary::keep(const TileKey &key, const LoadedTile &loaded)
{
    if (!m_usable)
        return;
    guarded([&] {
        const QImage &tile = loaded.tile;
        const std::size_t pixelBytes = tile.isNull() ? 0 : pixelBytesOf(key.tileSize);
        if (pixelBytes != 0 &&
            (tile.format() != QImage::Format_RGB32 || tile.size() != key.tileSize ||
             std::size_t(tile.sizeInBytes()) != pixelBytes))
            return; // not a tile as the loader makes them: nothing to keep
        Kept entry{key, loaded, QFile::encodeName(key.path), loaded.failure.toUtf8()};
        qint64 numbers[KeyNumbers];
        keyNumbers(key, numbers);
        entry.checksum =
            checksumOf(entry.path, numbers, entry.failure, tile.constBits(), pixelBytes);
        std::unique_lock lock(m_mutex);
        m_kept.entries.push_back(std::move(entry));
        m_kept.bytes += tile.sizeInBytes();
        if (m_kept.entries.size() < WriteBatch && m_kept.bytes < WriteBatchBytes)
            return;
        queue(std::exchange(m_kept, {}), lock);
    });
}

void TileLibrary::queue(Batch batch, std::unique_lock<std::mutex> &lock)
{
    if (!m_writer.joinable()) {
        try {
            m_writer = std::thread(&TileLibrary::writeQueued, this);
        } catch (const std::system_error &) {
            lock.unlock();
            writeKept(std::move(batch.entries)); // on this thread, as the system gives no other
            return;
        }
    }
    m_queueChanged.wait(lock, [&] {
        return m_queue.empty() || m_queuedBytes + batch.bytes <= QueuedBytes || !m_usable;
    });
    m_queuedBytes += batch.bytes;
    m_queue.push_back(std::move(batch));
    m_queueChanged.notify_all();
}

void TileLibrary::writeQueued() noexcept
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_queueChanged.wait(lock, [this] { return !m_queue.empty() || m_closing; });
        if (m_queue.empty())
            return;
        // A deque's elements stay where they are while others are added behind them.
        Batch &next = m_queue.front();
        lock.unlock();
        guarded([&] { writeKept(std::move(next.entries)); });
        lock.lock();
        m_queuedBytes -= next.bytes;
        m_uncopiedBytes += next.bytes;
        m_queue.pop_front();
        if (m_uncopiedBytes >= LogCopyBytes)
            askForCopy();
        m_queueChanged.notify_all();
    }
}

void TileLibrary::flush()
{
    Batch batch;
    std::vector<qint64> usedIds;
    bool trim = false;
    {
        std::unique_lock lock(m_mutex);
        batch = std::exchange(m_kept, {});
        m_queueChanged.wait(lock, [this] { return m_queue.empty(); });
        usedIds.swap(m_usedIds);
        trim = m_wroteAny || !batch.entries.empty();
        m_wroteAny = false;
    }
    if (m_usable) {
        guarded([&] {
            writeKept(std::move(batch.entries));
            markUsedAndTrim(usedIds, trim);
        });
    }
    m_heldNothing = false; // what it kept is there to be found now
}

void TileLibrary::checkpointInBackground()
{
    const std::lock_guard lock(m_mutex);
    askForCopy();
}

void TileLibrary::askForCopy()
{
    if (!m_usable)
        return;
    if (!m_copier.joinable()) {
        try {
            m_copier = std::thread(&TileLibrary::copyWhenAsked, this);
        } catch (const std::system_error &) {
            return;
        } catch (const std::bad_alloc &) {
            return;
        }
    }
    m_copyAsked = true;
    m_queueChanged.notify_all();
}

void TileLibrary::copyWhenAsked() noexcept
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_queueChanged.wait(lock, [this] { return m_copyAsked || m_closing; });
        if (m_closing)
            return; // what is left the close copies
        m_copyAsked = false;
        m_copying = true;
        m_uncopiedBytes = 0;
        lock.unlock();
        copyLogIn();
        lock.lock();
        m_copying = false;
        m_queueChanged.notify_all();
    }
}

void TileLibrary::awaitCopy() noexcept
{
    std::unique_lock lock(m_mutex);
    m_queueChanged.wait(lock, [this] { return (!m_copyAsked || m_closing) && !m_copying; });
}

void TileLibrary::copyLogIn() noexcept
{
    guarded([&] {
        const Lease connection(*this);
        const int result = sqlite3_wal_checkpoint_v2(connection->db, nullptr,
                                                     SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // Busy: another job is copying the log, which the close finishes if need be.
        if ((result & 0xff) != SQLITE_BUSY)
            check(connection->db, result);
    });
}

void TileLibrary::writeKept(std::vector<Kept> entries)
{
    if (entries.empty() || !m_usable)
        return;
    const WritingLease connection(*this);
    WriteTransaction transaction(connection->db);
    for (const Kept &entry : entries) {
        const TileKey &key = entry.key;
        const QByteArray &path = entry.path;
        Statement &findId = connection->statement(
            FindId, "SELECT id FROM tiles WHERE path = ?1 AND tile_width = ?2 AND tile_height = ?3 "
                    "AND framing = ?4");
        findId.bind(1, path)
            .bind(2, key.tileSize.width())
            .bind(3, key.tileSize.height())
            .bind(4, qint64(key.framing));
        if (findId.step()) {
            const qint64 old = findId.integer(0);
            connection->statement(RemovePixels, "DELETE FROM tile_pixels WHERE id = ?1")
                .bind(1, old)
                .run();
            connection->statement(RemoveTile, "DELETE FROM tiles WHERE id = ?1").bind(1, old).run();
        }

        const QImage &tile = entry.loaded.tile;
        const QByteArray &failure = entry.failure;
        const std::size_t pixelBytes = tile.isNull() ? 0 : pixelBytesOf(key.tileSize);
        qint64 numbers[KeyNumbers];
        keyNumbers(key, numbers);
        connection
            ->statement(InsertTile,
                        "INSERT INTO tiles (path, tile_width, tile_height, device, inode, "
                        "size, modified, changed, born, generation, bytes, used, framing) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)")
            .bind(1, path)
            .bind(2, numbers[7])
            .bind(3, numbers[8])
            .bind(4, numbers[0])
            .bind(5, numbers[1])
            .bind(6, numbers[2])
            .bind(7, numbers[3])
            .bind(8, numbers[4])
            .bind(9, numbers[5])
            .bind(10, numbers[6])
            .bind(11, qint64(pixelBytes) + path.size() + failure.size())
            .bind(12, m_openedAt)
            .bind(13, numbers[9])
            .run();
        Statement &insertPixels = connection->statement(
            InsertPixels,
            "INSERT INTO tile_pixels (id, checksum, failure, pixels) VALUES (?1, ?2, ?3, ?4)");
        insertPixels.bind(1, sqlite3_last_insert_rowid(connection->db)).bind(2, entry.checksum);
        if (pixelBytes != 0)
            insertPixels.bindBlob(4, tile.constBits(), pixelBytes);
        else
            insertPixels.bindText(3, failure);
        insertPixels.run();
    }
    transaction.commit();
    const std::lock_guard lock(m_mutex);
    m_wroteAny = true;
}

void TileLibrary::markUsedAndTrim(const std::vector<qint64> &usedIds, bool trim)
{
    if (usedIds.empty() && !trim)
        return;
    const WritingLease connection(*this);
    WriteTransaction transaction(connection->db);
    for (const qint64 id : usedIds)
        connection->statement(MarkUsed, "UPDATE tiles SET used = ?1 WHERE id = ?2 AND used < ?1")
            .bind(1, m_openedAt)
            .bind(2, id)
            .run();
    if (trim) {
        Statement &total = connection->statement(TotalBytes, "SELECT total(bytes) FROM tiles");
        qint64 excess = (total.step() ? total.integer(0) : 0) - m_limits.capBytes;
        std::vector<qint64> evicted;
        Statement &oldest =
            connection->statement(OldestFirst, "SELECT id, bytes FROM tiles ORDER BY used, id");
        while (excess > 0 && oldest.step()) {
            evicted.push_back(oldest.integer(0));
            excess -= oldest.integer(1);
        }
        oldest.fresh();
        for (const qint64 id : evicted) {
            connection->statement(RemovePixels, "DELETE FROM tile_pixels WHERE id = ?1")
                .bind(1, id)
                .run();
            connection->statement(RemoveTile, "DELETE FROM tiles WHERE id = ?1").bind(1, id).run();
        }
    }
    transaction.commit();
}

void TileLibrary::passOver(const QString &reason, bool damaged) noexcept
{
    if (!m_usable.exchange(false))
        return;
    if (damaged) {
        m_damage = reason; // moved aside once closed, and said so then
        return;
    }
    try {
        say(u"is not used: "_s + reason);
    } catch (const std::bad_alloc &) { // no room even to tell the reason
        say(u"is not used: out of memory"_s);
    }
}

bool TileLibrary::moveAside(const QString &damage, const QString &next) noexcept
{
    try {
        const QByteArray path = QFile::encodeName(m_path);
        const QString dated =
            m_path + u".damaged-"_s + QDateTime::currentDateTime().toString(u"yyyyMMdd-HHmmss"_s);
        QString aside = dated;
        for (int k = 2; ::renameat2(AT_FDCWD, path.constData(), AT_FDCWD,
                                    QFile::encodeName(aside).constData(), RENAME_NOREPLACE) != 0;
             ++k) {
            if (errno != EEXIST) {
                say(u"is not used: it is damaged (%1) and cannot be moved aside (%2)"_s.arg(
                    damage, QString::fromLocal8Bit(std::strerror(errno))));
                return false;
            }
            aside = dated + u'-' + QString::number(k);
        }
        // The log goes with its library: left in place, SQLite would apply it to the new one.
        const QByteArray log = path + "-wal";
        if (::renameat2(AT_FDCWD, log.constData(), AT_FDCWD,
                        QFile::encodeName(aside + u"-wal"_s).constData(), RENAME_NOREPLACE) != 0)
            ::unlink(log.constData());
        ::unlink((path + "-shm").constData());
        say(u"is damaged (%1): it is kept as %2, %3"_s.arg(damage, printableName(aside), next));
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void TileLibrary::prepareToClose()
{
    flush();
    awaitCopy();
    if (m_usable)
        copyLogIn();
    std::vector<std::unique_ptr<Connection>> idle;
    {
        const std::lock_guard lock(m_mutex);
        idle.swap(m_idle);
    }
    std::unique_ptr<Connection> writing;
    {
        const std::lock_guard lock(m_writeMutex);
        writing.swap(m_writing);
    }
    // Closed here, out of the locks.
}

void TileLibrary::holdMessages()
{
    const std::lock_guard lock(m_messageMutex);
    m_holdingMessages = true;
}

void TileLibrary::releaseMessages()
{
    const std::lock_guard lock(m_messageMutex);
    for (const QByteArray &line : m_heldLines)
        std::fprintf(stderr, "%s\n", line.constData());
    m_heldLines.clear();
    m_holdingMessages = false;
}

void TileLibrary::say(const QString &text) noexcept
{
    const std::lock_guard lock(m_messageMutex);
    try {
        const QString library = m_path.isEmpty()
                                    ? u"The tile library "_s
                                    : u"The tile library "_s + printableName(m_path) + u' ';
        QByteArray line = (library + text + u'.').toLocal8Bit();
        if (m_holdingMessages)
            m_heldLines.push_back(std::move(line));
        else
            std::fprintf(stderr, "%s\n", line.constData());
    } catch (const std::bad_alloc &) {
        std::fputs("The tile library is not used: out of memory.\n", stderr);
    }
}

bool worthKeeping(qint64 fileBytes, QSize tileSize)
{
    // A file smaller than its tile decodes nearly as fast as the tile is read back, and on many
    // cores decodes faster than one writer can write its tile: keeping it would cost a first run
    // more than later runs save. A photo of a few kilobytes is kept at 25 x 25, not at 50 x 50.
    return fileBytes >= qint64(pixelBytesOf(tileSize));
}

QImage loadTileThrough(TileLibrary *library, const QString &path, QSize tileSize, Framing framing,
                       FileStamp &stamp)
{
    stamp = fileStamp(path);
    if (!library || !worthKeeping(stamp.size, tileSize))
        return loadTile(path, tileSize, framing);
    // A file that cannot be examined has no size, so it is never worth keeping: from here on
    // the stamp is the file's.
    const TileKey key{path, stamp, tileSize, framing};
    if (std::optional<LoadedTile> found = library->find(key)) {
        if (found->tile.isNull())
            throw JobError(ErrorCode::NotAPicture, found->failure);
        return found->tile;
    }
    LoadedTile loaded;
    try {
        loaded.tile = loadTile(path, tileSize, framing);
    } catch (const JobError &error) {
        if (error.code() != ErrorCode::NotAPicture || fileStamp(path) != stamp)
            throw;
        library->keep(key, {QImage(), error.description()});
        throw;
    }
    if (fileStamp(path) == stamp)
        library->keep(key, loaded);
    return loaded.tile;
}
