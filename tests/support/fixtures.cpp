#include "fixtures.h"

#include "imaging/surface.h"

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

void writeGif(const QImage &image, const QString &path)
{
    QList<QRgb> palette;
    QByteArray indices;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb colour = image.pixel(x, y) | 0xff000000;
            qsizetype index = palette.indexOf(colour);
            if (index < 0) {
                QVERIFY2(palette.size() < 4, "writeGif takes at most four colours");
                palette.append(colour);
                index = palette.size() - 1;
            }
            indices.append(char(index));
        }
    }
    palette.resize(4, qRgb(0, 0, 0));

    QByteArray gif("GIF89a");
    const auto word = [&gif](int value) {
        gif.append(char(value & 0xff));
        gif.append(char(value >> 8));
    };
    word(image.width());
    word(image.height());
    gif.append(char(0x81)); // a global table of four colours
    gif.append(char(0));
    gif.append(char(0));
    for (QRgb colour : palette) {
        gif.append(char(qRed(colour)));
        gif.append(char(qGreen(colour)));
        gif.append(char(qBlue(colour)));
    }
    gif.append(',');
    word(0);
    word(0);
    word(image.width());
    word(image.height());
    gif.append(char(0));
    gif.append(char(2)); // minimum code size: codes of 3 bits

    // A clear code before every pixel keeps the code width at 3 bits: no compression needed.
    QByteArray packed;
    quint32 bits = 0;
    int bitCount = 0;
    const auto putCode = [&](int code) {
        bits |= quint32(code) << bitCount;
        bitCount += 3;
        while (bitCount >= 8) {
            packed.append(char(bits & 0xff));
            bits >>= 8;
            bitCount -= 8;
        }
    };
    for (char index : indices) {
        putCode(4);
        putCode(index);
    }
    putCode(5);
    if (bitCount > 0)
        packed.append(char(bits & 0xff));
    for (qsizetype i = 0; i < packed.size(); i += 255) {
        const QByteArray block = packed.mid(i, 255);
        gif.append(char(block.size()));
        gif.append(block);
    }
    gif.append(char(0));
    gif.append(';');
    writeTextFile(path, gif);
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
