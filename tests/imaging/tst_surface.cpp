#include "imaging/stretch.h"
#include "imaging/surface.h"
#include "imaging/tileloader.h"
#include "platform/joberror.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

qint32 errorCodeOf(const std::function<void()> &operation)
{
    const std::optional<JobError> error = thrownJobError(operation);
    return error ? error->code() : 0;
}

} // namespace

class TstSurface : public QObject
{
    Q_OBJECT

private slots:
    void newSizeIsWhite()
    {
        Surface surface;
        surface.setSize(3, 2);
        QCOMPARE(surface.width(), 3.0f);
        QCOMPARE(surface.height(), 2.0f);
        QCOMPARE(surface.image().pixel(2, 1), qRgb(255, 255, 255));
    }

    void loadsEachFormat_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("bmp") << "picture.bmp";
        QTest::newRow("jpeg") << "picture.jpg";
        QTest::newRow("gif") << "picture.gif";
        QTest::newRow("jpeg named .bmp") << "jpeg-with-bmp-extension.bmp";
    }

    void loadsEachFormat()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        const QImage picture = solidImage(7, 5, QColor(200, 40, 90));
        if (name.endsWith(u".gif"))
            writeGif(picture, path);
        else if (name.startsWith(u"jpeg"))
            QVERIFY(picture.save(path, "JPG", 100));
        else
            writeImage(picture, path);

        const QImage loaded = loadPicture(path);
        QCOMPARE(loaded.size(), QSize(7, 5));
        QCOMPARE(loaded.format(), QImage::Format_RGB32);
        const QRgb colour = loaded.pixel(3, 2);
        QVERIFY2(qAbs(qRed(colour) - 200) <= 3 && qAbs(qGreen(colour) - 40) <= 3 &&
                     qAbs(qBlue(colour) - 90) <= 3,
                 "the picture's colour survives decoding");
    }

    void transparentPixelsAreLaidOverWhite()
    {
        QTemporaryDir dir;
        QImage picture(3, 1, QImage::Format_ARGB32);
        picture.setPixel(0, 0, qRgba(10, 20, 30, 255));
        picture.setPixel(1, 0, qRgba(255, 0, 0, 0));
        picture.setPixel(2, 0, qRgba(0, 0, 0, 51));
        const QString path = dir.filePath(QStringLiteral("with-alpha.gif"));
        QVERIFY(picture.save(path, "PNG")); // the format comes from the content
        const QImage loaded = loadPicture(path);
        QCOMPARE(loaded.pixel(0, 0), qRgb(10, 20, 30));
        QCOMPARE(loaded.pixel(1, 0), qRgb(255, 255, 255));
        QCOMPARE(loaded.pixel(2, 0), qRgb(204, 204, 204)); // 255 × 204 / 255
    }

    void loadFailures_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file at all
        QTest::addColumn<qint32>("code");
        QTest::newRow("missing file") << QByteArray() << ErrorCode::FileNotFound;
        QTest::newRow("text renamed .jpg")
            << QByteArray("just some text\n") << ErrorCode::NotAPicture;
        QTest::newRow("empty file") << QByteArray("\0", 0) << ErrorCode::NotAPicture;
    }

    void loadFailures()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint32, code);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("picture.jpg"));
        if (QTest::currentDataTag() != QByteArrayLiteral("missing file"))
            writeTextFile(path, content);
        QCOMPARE(errorCodeOf([&] { loadPicture(path); }), code);
        try {
            loadPicture(path);
        } catch (const JobError &error) {
            QVERIFY2(error.description().contains(path), "the description names the file");
        }
    }

    void largeOrdinaryPhotoLoads()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("large.jpg"));
        QVERIFY(solidImage(8000, 6000, Qt::darkCyan).save(path, "JPG", 90));
        QCOMPARE(loadPicture(path).size(), QSize(8000, 6000));
    }

    void tileOfAJpegClaimingAnAbsurdSizeIsNotAPicture()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("absurd.jpg"));
        QVERIFY(solidImage(16, 16, Qt::red).save(path, "JPG"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        const qsizetype frame = bytes.indexOf(QByteArray("\xff\xc0", 2));
        QVERIFY(frame > 0);
        bytes.replace(frame + 5, 4, QByteArray("\xff\xff\xff\xff", 4)); // 65535 x 65535
        file.seek(0);
        file.write(bytes);
        file.close();
        QCOMPARE(errorCodeOf([&] { loadTile(path, QSize(10, 10), Framing::Whole); }),
                 ErrorCode::NotAPicture);
    }

    void impossibleSizeIsSurfaceTooLarge()
    {
        Surface surface;
        QCOMPARE(errorCodeOf([&] { surface.setSize(1e9f, 1e9f); }), ErrorCode::SurfaceTooLarge);
        QCOMPARE(errorCodeOf([&] { surface.setSize(-1, 5); }), ErrorCode::SurfaceTooLarge);
        surface.setSize(2.5f, 3.5f); // whole pixels, halves to even
        QCOMPARE(surface.width(), 2.0f);
        QCOMPARE(surface.height(), 4.0f);
    }

    void stretchAveragesAreas()
    {
        QImage source(4, 2, QImage::Format_RGB32);
        source.fill(qRgb(0, 0, 0));
        source.setPixel(0, 0, qRgb(255, 255, 255));
        source.setPixel(1, 1, qRgb(100, 0, 0));
        const QImage half = stretched(source, QSize(2, 1));
        QCOMPARE(half.pixel(0, 0), qRgb(89, 64, 64)); // (255 + 100) / 4 = 88.75, 255 / 4 = 63.75
        QCOMPARE(half.pixel(1, 0), qRgb(0, 0, 0));

        const QImage same = stretched(source, source.size());
        QCOMPARE(same, source);

        const QImage doubled = stretched(source, QSize(8, 4));
        QCOMPARE(doubled.pixel(1, 1), source.pixel(0, 0));
        QCOMPARE(doubled.pixel(3, 3), source.pixel(1, 1));

        // Halves round to even: 1 and 2 average to 1.5 -> 2, 1 and 0 to 0.5 -> 0.
        QImage pair(2, 1, QImage::Format_RGB32);
        pair.setPixel(0, 0, qRgb(1, 1, 0));
        pair.setPixel(1, 0, qRgb(2, 0, 0));
        QCOMPARE(stretched(pair, QSize(1, 1)).pixel(0, 0), qRgb(2, 0, 0));
    }
};

QTEST_GUILESS_MAIN(TstSurface)
#include "tst_surface.moc"
