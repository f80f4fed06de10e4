// Compiled into every test program: however a test is started, by ctest or by hand, its tile
// library and that of every program it starts live in a temporary folder of its own, never in
// the user's cache.

#include <QFile>
#include <QTemporaryDir>

namespace {

struct TemporaryCacheFolder
{
    TemporaryCacheFolder() { qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.path())); }

    QTemporaryDir dir;
};

const TemporaryCacheFolder temporaryCacheFolder;

} // namespace
