#include "deepzoom.h"

#include "jpegwriting.h"
#include "platform/joberror.h"
#include "platform/parallel.h"
#include "stretch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int TileSize = 254;
constexpr int Overlap = 1;

JobError cannotWrite(const QString &path, const QString &reason)
{
    return JobError(ErrorCode::PathFileAccess, u"Cannot write %1: %2"_s.arg(path, reason));
}

/// Half of source each way, rounded up: each pixel the mean of the two to four below it, a
/// last odd row or column standing for itself.
QImage halved(const QImage &source)
{
    QImage half((source.width() + 1) / 2, (source.height() + 1) / 2, QImage::Format_RGB32);
    if (half.isNull())
        throw std::bad_alloc();
    // Taken once: scanLine() would detach the picture from each thread at once.
    uchar *const halfBits = half.bits();
    const qsizetype halfStride = half.bytesPerLine();
    parallelFor(half.height(), [&](int y) {
        const int y0 = 2 * y;
        const int y1 = std::min(y0 + 1, source.height() - 1);
        const auto *upper = reinterpret_cast<const QRgb *>(source.constScanLine(y0));
        const auto *lower = reinterpret_cast<const QRgb *>(source.constScanLine(y1));
        auto *out = reinterpret_cast<QRgb *>(halfBits + y * halfStride);
        for (int x = 0; x < half.width(); ++x) {
            const int x0 = 2 * x;
            const int x1 = std::min(x0 + 1, source.width() - 1);
            const QRgb pixels[] = {upper[x0], upper[x1], lower[x0], lower[x1]};
            int red = 0, green = 0, blue = 0;
            for (QRgb pixel : pixels) {
                red += qRed(pixel);
                green += qGreen(pixel);
                blue += qBlue(pixel);
            }
            // The mean of four, halves to even, as every rounding here.
            out[x] = qRgb(int(roundedQuotient(std::uint64_t(red), 4)),
                          int(roundedQuotient(std::uint64_t(green), 4)),
                          int(roundedQuotient(std::uint64_t(blue), 4)));
        }
    });
    return half;
}

/// One tile of the pyramid: its level and where it lies in it.
struct Tile
{
    int level;
    int column;
    int row;
    QRect area;
};

/// The span of tile index along a side of length pixels: the tile's own 254 pixels and the
/// overlap on each side that has a neighbour.
std::pair<int, int> tileSpan(int index, int length)
{
    const int start = index * TileSize - (index > 0 ? Overlap : 0);
    const int end = std::min(length, (index + 1) * TileSize + Overlap);
    return {start, end - start};
}

std::vector<Tile> tilesOf(const std::vector<QImage> &levels)
{
    std::vector<Tile> tiles;
    for (int level = 0; level < int(levels.size()); ++level) {
        const QSize size = levels[level].size();
        for (int column = 0; column * TileSize < size.width(); ++column) {
            for (int row = 0; row * TileSize < size.height(); ++row) {
                const auto [x, width] = tileSpan(column, size.width());
                const auto [y, height] = tileSpan(row, size.height());
                tiles.push_back({level, column, row, QRect(x, y, width, height)});
            }
        }
    }
    return tiles;
}

QByteArray descriptionOf(QSize size)
{
    return u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"jpg\" "
           "Overlap=\"%1\" TileSize=\"%2\">\n"
           "  <Size Width=\"%3\" Height=\"%4\"/>\n"
           "</Image>\n"_s.arg(Overlap)
               .arg(TileSize)
               .arg(size.width())
               .arg(size.height())
               .toUtf8();
}

QByteArray resource(const QString &name)
{
    QFile file(u":/deepzoom/"_s + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("The resource %s is missing", qPrintable(name));
    return file.readAll();
}

/// The page that shows the pyramid, with the viewer in it, so that it needs no server and no
/// file of its own.
QByteArray pageOf(const QString &name, QSize size)
{
    QByteArray page = resource(u"deepzoom.html"_s);
    // Cut first, so that neither the name nor the viewer's code is taken for a mark.
    const qsizetype viewerAt = page.indexOf("@VIEWER@");
    QByteArray before = page.left(viewerAt);
    QByteArray after = page.mid(viewerAt + qsizetype(std::strlen("@VIEWER@")));
    for (QByteArray *part : {&before, &after}) {
        part->replace("@TILESIZE@", QByteArray::number(TileSize))
            .replace("@OVERLAP@", QByteArray::number(Overlap))
            .replace("@WIDTH@", QByteArray::number(size.width()))
            .replace("@HEIGHT@", QByteArray::number(size.height()))
            .replace("@TILES@", QUrl::toPercentEncoding(name + u"_files"_s) + '/')
            .replace("@TITLE@", name.toHtmlEscaped().toUtf8());
    }
    return before + resource(u"openseadragon.min.js"_s) + after;
}

void writeFile(const QString &path, const QByteArray &content, const QString &dziPath)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.flush())
        throw cannotWrite(dziPath, file.errorString());
}

bool standsThere(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

/// Moves what was written under the hidden folder to its own names, none of which may be
/// taken, and back again should one fail.
void moveIntoPlace(const QStringList &written, const QStringList &targets, const QString &dziPath)
{
    for (qsizetype k = 0; k < written.size(); ++k) {
        if (::renameat2(AT_FDCWD, QFile::encodeName(written[k]).constData(), AT_FDCWD,
                        QFile::encodeName(targets[k]).constData(), RENAME_NOREPLACE) == 0)
            continue;
        const int error = errno;
        for (qsizetype back = k - 1; back >= 0; --back)
            ::rename(QFile::encodeName(targets[back]).constData(),
                     QFile::encodeName(written[back]).constData());
        throw cannotWrite(dziPath, error == EEXIST ? u"%1 already exists."_s.arg(targets[k])
                                                   : QString::fromLocal8Bit(std::strerror(error)));
    }
}

} // namespace

QStringList deepZoomPaths(const QString &dziPath)
{
    const QFileInfo info(dziPath);
    const QString stem = info.dir().filePath(info.completeBaseName());
    return {dziPath, stem + u"_files"_s, stem + u".html"_s};
}

void saveDeepZoom(const QString &dziPath, const QImage &image, int quality)
{
    const QStringList targets = deepZoomPaths(dziPath);
    for (const QString &target : targets) {
        if (standsThere(target))
            throw cannotWrite(dziPath, u"%1 already exists."_s.arg(target));
    }
    const QFileInfo info(dziPath);
    QTemporaryDir pending(info.absolutePath() + u"/.mosark-XXXXXX"_s);
    if (!pending.isValid())
        throw cannotWrite(dziPath, pending.errorString());
    QStringList written;
    for (const QString &target : targets)
        written << pending.filePath(QFileInfo(target).fileName());

    // levels[0] is the single pixel, levels.back() the picture itself.
    std::vector<QImage> levels{image};
    while (levels.front().width() > 1 || levels.front().height() > 1)
        levels.insert(levels.begin(), halved(levels.front()));
    const QDir tileFolder(written[1]);
    for (std::size_t level = 0; level < levels.size(); ++level) {
        if (!tileFolder.mkpath(QString::number(level)))
            throw cannotWrite(dziPath, u"cannot make the folder %1"_s.arg(written[1]));
    }
    const std::vector<Tile> tiles = tilesOf(levels);
    parallelFor(int(tiles.size()), [&](int k) {
        const Tile &tile = tiles[k];
        QByteArray jpeg;
        if (std::optional<QString> failure =
                encodeJpeg(levels[tile.level], tile.area, quality, jpeg))
            throw cannotWrite(dziPath, *failure);
        writeFile(
            tileFolder.filePath(u"%1/%2_%3.jpg"_s.arg(tile.level).arg(tile.column).arg(tile.row)),
            jpeg, dziPath);
    });
    writeFile(written[0], descriptionOf(image.size()), dziPath);
    writeFile(written[2], pageOf(info.completeBaseName(), image.size()), dziPath);

    // The description last, so that a pyramid whose .dzi is there is whole.
    moveIntoPlace({written[1], written[2], written[0]}, {targets[1], targets[2], targets[0]},
                  dziPath);
}
