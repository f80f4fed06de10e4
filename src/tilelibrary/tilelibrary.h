#pragma once

#include "imaging/tileloader.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

/// A source picture's file at one tile size, as the library files it. What the library holds
/// for a key is taken only while the file's stamp and the loader's generation are unchanged.
struct TileKey
{
    QString path;
    FileStamp stamp;
    QSize tileSize;
    Framing framing = Framing::Whole;
};

/// What loading a picture at tile size gave: its tile, or why the file is not a picture.
struct LoadedTile
{
    QImage tile; // Format_RGB32 at the tile size; null when the file is not a picture
    QString failure;
};

/// How large a tile library may grow, and how long it waits for another job that holds it.
struct TileLibraryLimits
{
    qint64 capBytes = qint64(2) << 30;
    int busyTimeoutMs = 3000;
};

/// Whether the library says why it is passed over as it happens, or holds its lines back until
/// releaseMessages(): for a library opened or flushed on a worker while the job reports other
/// work, so that what it says comes where the job comes to it.
enum class LibraryMessages { AsTheyCome, HeldBack };

/// Tiles kept on disk between runs, so that a job over pictures loaded before takes them from
/// here instead of decoding them again. An SQLite database in WAL mode, which several jobs can
/// share at once; every entry carries a checksum over its key and content, checked on each
/// read, so that an entry damaged after it was written is loaded again rather than trusted.
/// Past the size cap, the least recently used entries go when the library is flushed. What is
/// kept is written in batches on a thread of the library's own, while the pictures go on loading.
///
/// A library that cannot be used (damaged, locked, read-only, full, or written by a newer
/// version) is passed over: one line on stderr says why, and from then on the library finds
/// nothing and keeps nothing, so the job runs as it would without it. Thread-safe.
class TileLibrary
{
public:
    /// The user's library: "mosark/tiles.sqlite" under $XDG_CACHE_HOME, or under ~/.cache when
    /// that is not set to an absolute path; empty when the user has no home folder.
    static QString defaultPath();

    /// Opens the library at path, creating it and its folders, private to the user, when there
    /// is none. A library that another user could have planted or could change (a link, a file
    /// or a folder not the user's own or writable by others) is passed over, as is an empty
    /// path. A damaged one is moved aside under a dated name and a new one started.
    explicit TileLibrary(const QString &path, TileLibraryLimits limits = {},
                         LibraryMessages messages = LibraryMessages::AsTheyCome);
    /// Flushes; a library found damaged while it was used is moved aside then.
    ~TileLibrary();

    TileLibrary(const TileLibrary &) = delete;
    TileLibrary &operator=(const TileLibrary &) = delete;

    /// What the library holds for key, if anything valid.
    std::optional<LoadedTile> find(const TileKey &key);
    /// Calls found(k, entry) for each of keys that the library holds valid, as find() would give
    /// it, in one read of the library: keys in the library's own order (the files of a folder
    /// in turn) take it page by page rather than entry by entry. The entry's tile is over the
    /// library's memory until found returns, to be copied if kept. found must not throw.
    void findEach(const std::vector<TileKey> &keys,
                  const std::function<void(std::size_t, const LoadedTile &)> &found);
    /// Files loaded under key; written out in batches, and at the latest by flush(). Waits only
    /// while the batches not yet written take more memory than their cap.
    void keep(const TileKey &key, const LoadedTile &loaded);
    /// Writes what is kept, marks what was found as just used, and trims the library to its cap.
    void flush();
    /// Copies what has been written so far from the write-ahead log into the library, on the
    /// library's copying thread, while the caller goes on; closing the library waits for it.
    /// The log is also copied in as it grows, so that little is left for the end of a job.
    void checkpointInBackground();

    /// Does ahead what closing does, so that the close itself is quick: for a job that uses the
    /// library no more, on a worker while it goes on. Flushes, copies the log into the library
    /// and closes the connections that no read is using, the last of which deletes the log; a
    /// later use opens one again.
    void prepareToClose();

    /// Holds back what the library has to say from now on, until releaseMessages().
    void holdMessages();
    /// Says the lines held back, in order, and from then on says them as they come. Lines still
    /// held when the library closes are dropped: the job ended before it came to the library.
    void releaseMessages();

    /// How many entries find() has given so far.
    qint64 foundCount() const { return m_found; }

private:
    struct Connection;
    class Lease;
    class WritingLease;
    struct Kept
    {
        TileKey key;
        LoadedTile loaded;
        // As the entry is written, made by the thread that kept it rather than by the writer.
        QByteArray path;
        QByteArray failure;
        qint64 checksum = 0;
    };
    struct Batch
    {
        std::vector<Kept> entries;
        qint64 bytes = 0;
    };

    /// Runs work on the store; a failure of the store, or of memory, passes the library over.
    template<typename Work> void guarded(Work &&work) noexcept;
    /// Looks key up on connection, adding what it finds to usedIds. A borrowed tile is over the
    /// connection's memory until its next use; otherwise it is a copy.
    enum class TileMemory { Copied, Borrowed };
    std::optional<LoadedTile> lookUp(Connection &connection, const TileKey &key,
                                     std::vector<qint64> &usedIds, TileMemory memory);
    /// Files usedIds as found, to be marked as just used by flush().
    void noteFound(const std::vector<qint64> &usedIds);
    /// Opens the first connection, creating the library or checking that it is one.
    void open();
    std::unique_ptr<Connection> openConnection();
    void createOrCheck(Connection &connection);
    /// Hands a full batch to the writer thread, starting it on the first; writes the batch here
    /// when there is no thread for it. Called with lock held on m_mutex.
    void queue(Batch batch, std::unique_lock<std::mutex> &lock);
    /// The writer thread: writes the queued batches in turn until the library closes.
    void writeQueued() noexcept;
    void writeKept(std::vector<Kept> entries);
    void markUsedAndTrim(const std::vector<qint64> &usedIds, bool trim);
    /// Copies what the log holds into the library, unless another job is doing it.
    void copyLogIn() noexcept;
    /// Asks the copying thread to copy the log in, starting it on the first call; nothing where
    /// no thread can be had, as the close copies what is left. Called with lock held on m_mutex.
    void askForCopy();
    /// The copying thread: copies the log in each time it is asked, until the library closes.
    void copyWhenAsked() noexcept;
    /// Waits for the copy asked for and the one under way, if any.
    void awaitCopy() noexcept;
    /// Stops using the library, saying why on the first failure only; a damaged library is
    /// moved aside when it is closed.
    void passOver(const QString &reason, bool damaged = false) noexcept;
    /// Moves the damaged library and its log aside under a dated name, out of the way of a new
    /// one; says so, and what comes next, in one line. False, having said why, when it cannot.
    bool moveAside(const QString &damage, const QString &next) noexcept;
    /// Writes "The tile library <path> <text>." as one line on stderr, or holds it back.
    void say(const QString &text) noexcept;

    const QString m_path;
    const TileLibraryLimits m_limits;
    const qint64 m_openedAt; // the time every entry found or kept is marked as used

    std::atomic<bool> m_usable = true;
    // Whether this library was made, or started afresh, when it opened, and has not been
    // flushed since: it holds nothing that a lookup could find, only what it is writing.
    std::atomic<bool> m_heldNothing = false;
    QString m_damage; // why the library was found damaged while in use, if it was
    std::atomic<qint64> m_found = 0;

    std::mutex m_messageMutex; // guards the two members below
    bool m_holdingMessages;
    std::vector<QByteArray> m_heldLines;

    std::mutex m_mutex; // guards the members below
    std::vector<std::unique_ptr<Connection>> m_idle;
    Batch m_kept; // filled until it is full, then queued
    // The batches for the writer, in order; the first stays here while it is written.
    std::deque<Batch> m_queue;
    qint64 m_queuedBytes = 0;
    std::condition_variable m_queueChanged;
    std::thread m_writer;
    bool m_closing = false; // the writer ends once the queue is empty, the copier at once
    std::thread m_copier;
    bool m_copyAsked = false;
    bool m_copying = false;
    qint64 m_uncopiedBytes = 0; // what the writer put in the log since the last copy began
    std::vector<qint64> m_usedIds;
    bool m_wroteAny = false;

    std::mutex m_writeMutex;               // one batch written at a time, on m_writing
    std::unique_ptr<Connection> m_writing; // with a page cache large enough for a batch
};

/// Whether a file of fileBytes is kept in the library at tileSize.
bool worthKeeping(qint64 fileBytes, QSize tileSize);

/// Loads path at tileSize and framing as loadTile() does, through library when there is one: what
/// the library holds for the file as it is now is taken from there (a remembered failure thrown as
/// loadTile() threw it); otherwise the picture is loaded, and what it gave is kept unless the
/// file changed while it was read. Failures other than "not a picture" are never kept, nor files
/// smaller than the tile's pixel bytes, which decode about as fast as a tile is read.
/// stamp receives the file's stamp from before it was read.
QImage loadTileThrough(TileLibrary *library, const QString &path, QSize tileSize, Framing framing,
                       FileStamp &stamp);
