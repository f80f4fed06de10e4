// mosark-savebench PICTURE OUTPUT WRITER THREADS
// Loads PICTURE, cuts it to 5120 x 3200 when it is larger, and times one save of it to OUTPUT
// on THREADS worker threads: WRITER "qt" is Qt's PNG writer, "png" the program's own, "dzi" a
// Deep Zoom pyramid (OUTPUT ending in .dzi, replaced). Prints the seconds and the bytes written
// (all of a pyramid's files).
#include "imaging/deepzoom.h"
#include "imaging/jpegwriting.h"
#include "imaging/pictureformat.h"
#include "platform/filesaving.h"
#include "platform/parallel.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 5) {
        std::fprintf(stderr, "usage: mosark-savebench PICTURE OUTPUT qt|png|dzi THREADS\n");
        return 2;
    }
    QImage picture(arguments[1]);
    if (picture.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(arguments[1]));
        return 1;
    }
    picture = picture.copy(0, 0, std::min(picture.width(), 5120), std::min(picture.height(), 3200))
                  .convertToFormat(QImage::Format_RGB32);
    const QString output = arguments[2];
    const QString writer = arguments[3];
    setWorkerThreadCount(arguments[4].toInt());
    if (writer == QLatin1String("dzi")) {
        for (const QString &path : deepZoomPaths(output)) {
            QFile::remove(path);
            QDir(path).removeRecursively();
        }
    }

    QElapsedTimer timer;
    timer.start();
    if (writer == QLatin1String("qt"))
        picture.save(output, "PNG");
    else if (writer == QLatin1String("png"))
        saveReplacing(output, pictureWriter(picture, PictureFormat::Png, std::nullopt));
    else
        saveDeepZoom(output, picture, DefaultJpegQuality);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    qint64 bytes = QFileInfo(output).size();
    if (writer == QLatin1String("dzi")) {
        const QStringList paths = deepZoomPaths(output);
        bytes += QFileInfo(paths[2]).size();
        QDirIterator tiles(paths[1], QDir::Files, QDirIterator::Subdirectories);
        while (tiles.hasNext())
            bytes += tiles.nextFileInfo().size();
    }
    std::printf("%.3f %lld\n", seconds, static_cast<long long>(bytes));
    return 0;
}
