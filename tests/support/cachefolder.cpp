// Compiled into every test program: however a test is started, by ctest or by hand, its tile
// library and that of every program it starts live in a temporary folder of its own, never in
// the user's cache.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

struct TemporaryCacheFolder
{
    TemporaryCacheFolder() { qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.path())); }
    // Removed without QTemporaryDir's warning: a child job run as another user cannot remove
    // it, and Qt's first message logged while the program ends can meet its globals destroyed.
    ~TemporaryCacheFolder()
    {
        dir.setAutoRemove(false);
        QDir(dir.path()).removeRecursively();
    }

    QTemporaryDir dir;
};

const TemporaryCacheFolder temporaryCacheFolder;

} // namespace
