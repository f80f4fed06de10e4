#include "fixtures.h"

#include "platform/surface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QTest>

QImage solidImage(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

void writeImage(const QImage &image, const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImageWriter writer(path);
    if (writer.format() == "jpg" || writer.format() == "jpeg")
        writer.setQuality(100);
    if (!writer.write(image))
        QFAIL(qPrintable(QStringLiteral("cannot write %1: %2").arg(path, writer.errorString())));
}

QString writeSolidPicture(const QString &path, int width, int height, QColor colour)
{
    writeImage(solidImage(width, height, colour), path);
    return path;
}

void writeTextFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

qint32 packedPixel(const QImage &image, int x, int y)
{
    return packedColour(image.pixel(x, y));
}
