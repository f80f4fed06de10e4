/*
 * Encodes generated images in memory with pictureWriter and reads them back, to check that a file
 * name picks the right format, that pixels survive, and that quality and size limits take effect.
 * patterned makes the source picture and written encodes it. Most tests decode the result with Qt,
 * while the BMP row test looks at the bytes themselves. Size limits are asked of sizeRefusal from
 * numbers alone, so no picture of gigabytes is allocated.
 */
#include "imaging/pictureformat.h"
#include "support/fixtures.h"

#include <QBuffer>
#include <QImageReader>
#include <QTest>

namespace {

/// Colours that differ in every channel from pixel to pixel, so that a swapped channel, a
/// flipped row or a lost band shows.
QImage patterned(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 7 + y) & 255, (y * 3) & 255, (x ^ y) & 255));
    return image;
}

QByteArray written(const QImage &image, PictureFormat format, std::optional<int> quality = {})
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    const std::optional<QString> failure = pictureWriter(image, format, quality)(buffer);
    if (failure)
        qWarning() << *failure;
    // A failed write may leave part of a picture in the array, so that part is dropped and callers
    // see an empty result.
    return failure ? QByteArray() : bytes;
}

} // namespace

Q_DECLARE_METATYPE(PictureFormat)

class TstPictureFormat : public QObject
{
    Q_OBJECT

private slots:
    void eachFormatKeepsTheMosaicsPixels_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("loss"); // the mean channel difference the format may give
        QTest::newRow("bmp") << "mosaic.bmp" << 0.0;
        QTest::newRow("no suffix is a BMP") << "mosaic" << 0.0;
        QTest::newRow("png, upper case") << "mosaic.PNG" << 0.0;
        QTest::newRow("jpg") << "mosaic.jpg" << 12.0;
        QTest::newRow("jpeg") << "mosaic.jpeg" << 12.0;
        // No quality is passed in this test, and WebP then has to come back exact;
        // qualityTradesSizeForLoss covers the case where one is given.
        QTest::newRow("webp") << "mosaic.webp" << 0.0;
        QTest::newRow("tif") << "mosaic.tif" << 0.0;
        QTest::newRow("tiff") << "mosaic.tiff" << 0.0;
    }

    void eachFormatKeepsTheMosaicsPixels()
    {
        QFETCH(QString, name);
        QFETCH(double, loss);
        const std::optional<PictureFormat> format = pictureFormatOf(name);
        if (!format)
            QSKIP("Qt's image plugins for this format are not installed");
        QVERIFY(writableSuffixes().contains(QFileInfo(name).suffix().toLower()) ||
                QFileInfo(name).suffix().isEmpty());
        // Taller than one band of a BMP, so that the bands join up.
        const QImage mosaic = patterned(1500, 1000);
        const QByteArray bytes = written(mosaic, *format);
        QVERIFY(!bytes.isEmpty());
        // Decoders choose their own pixel format and QImage's == compares formats too, so the
        // result is brought to the mosaic's RGB32. Bytes that cannot be decoded give a null image,
        // which the size comparison catches.
        QImage read = QImage::fromData(bytes).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(read.size(), mosaic.size());
        if (loss == 0)
            QVERIFY2(read == mosaic, "a lossless format keeps every pixel");
        else
            QVERIFY2(meanDifference(read, mosaic) <= loss,
                     qPrintable(QString::number(meanDifference(read, mosaic))));
    }

    void bmpRowsOfEveryWidthArePadded_data()
    {
        QTest::addColumn<int>("width");
        // At three bytes a pixel, 1 pixel needs one byte of padding, 2 need two and 3 need three.
        // 1501 pixels make 4503 bytes and need one.
        for (const int width : {1, 2, 3, 5, 6, 7, 9, 10, 13, 1501})
            QTest::addRow("%d pixels across", width) << width;
    }

    /// Widths whose rows are shuffled a few pixels at a time and end with some left over,
    /// padded or not: each row's pixels and then zeros up to a multiple of four bytes.
    void bmpRowsOfEveryWidthArePadded()
    {
        QFETCH(int, width);
        const QImage mosaic = patterned(width, 3);
        const QByteArray bytes = written(mosaic, PictureFormat::Bmp);
        // Rounds up to a multiple of four: 5 pixels are 15 bytes, 18 / 4 * 4 gives 16, and one
        // zero fills the row.
        const int rowSize = (3 * width + 3) / 4 * 4;
        QCOMPARE(bytes.size(), 54 + 3 * rowSize);
        for (int y = 0; y < 3; ++y) {
            // The rows start after 54 bytes of headers. For a width of 5, the picture's top row is
            // at 54 + 2 * 16 = 86 and its last row at 54.
            const char *row = bytes.constData() + 54 + (2 - y) * rowSize; // bottom row first
            for (int x = 0; x < width; ++x) {
                const QRgb pixel = mosaic.pixel(x, y);
                // BMP stores blue first. The casts give both sides one type and keep a signed char
                // from turning values above 127 negative.
                QCOMPARE(uchar(row[3 * x]), uchar(qBlue(pixel)));
                QCOMPARE(uchar(row[3 * x + 1]), uchar(qGreen(pixel)));
                QCOMPARE(uchar(row[3 * x + 2]), uchar(qRed(pixel)));
            }
            for (int k = 3 * width; k < rowSize; ++k)
                QCOMPARE(row[k], '\0');
        }
    }

    void qualityTradesSizeForLoss_data()
    {
        QTest::addColumn<PictureFormat>("format");
        QTest::newRow("JPEG") << PictureFormat::Jpeg;
        QTest::newRow("WebP") << PictureFormat::WebP;
    }

    void qualityTradesSizeForLoss()
    {
        QFETCH(PictureFormat, format);
        const QImage mosaic = patterned(300, 200);
        const QByteArray low = written(mosaic, format, 20);
        const QByteArray high = written(mosaic, format, 95);
        // The two results are compared only with each other, so the test assumes no particular
        // size or loss of an encoder.
        QVERIFY(low.size() < high.size());
        QVERIFY(
            meanDifference(QImage::fromData(high).convertToFormat(QImage::Format_RGB32), mosaic) <
            meanDifference(QImage::fromData(low).convertToFormat(QImage::Format_RGB32), mosaic));
    }

    void unknownSuffixesAreNotFormats()
    {
        for (const QString name : {"mosaic.gif", "mosaic.xyz", "folder.png/mosaic.txt"})
            QVERIFY2(!pictureFormatOf(name), qPrintable(name));
        // Only the last part of the path counts: the folder's suffix must not turn a name without
        // one into a PNG.
        QCOMPARE(pictureFormatOf("folder.png/mosaic"), PictureFormat::Bmp);
        QCOMPARE(pictureFormatOf("mosaic.DZI"), PictureFormat::DeepZoom);
        QVERIFY(!writableSuffixes().contains("gif"));
    }

    void sizesBeyondTheFormatAreRefused_data()
    {
        QTest::addColumn<PictureFormat>("format");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("refused");
        // A row of 26000 pixels is 78000 bytes, and 27000 rows are 2 106 000 000, below 2^31 = 2
        // 147 483 648. With 27000 across they are 2 187 000 000.
        QTest::newRow("BMP within 2 GiB") << PictureFormat::Bmp << QSize(26000, 27000) << false;
        QTest::newRow("BMP beyond 2 GiB") << PictureFormat::Bmp << QSize(27000, 27000) << true;
        QTest::newRow("empty") << PictureFormat::Png << QSize(0, 10) << true;
        QTest::newRow("PNG a million wide") << PictureFormat::Png << QSize(1000000, 1) << false;
        QTest::newRow("PNG wider") << PictureFormat::Png << QSize(1000001, 1) << true;
        QTest::newRow("JPEG 65500 high") << PictureFormat::Jpeg << QSize(1, 65500) << false;
        QTest::newRow("JPEG higher") << PictureFormat::Jpeg << QSize(1, 65501) << true;
        QTest::newRow("WebP 16383") << PictureFormat::WebP << QSize(16383, 16383) << false;
        QTest::newRow("WebP wider") << PictureFormat::WebP << QSize(16384, 2) << true;
        // At three bytes a pixel this is 2 700 000 000 bytes and the next row 4 800 000 000, on
        // either side of 2^32 = 4 294 967 296.
        QTest::newRow("TIFF within 4 GiB") << PictureFormat::Tiff << QSize(30000, 30000) << false;
        QTest::newRow("TIFF beyond 4 GiB") << PictureFormat::Tiff << QSize(40000, 40000) << true;
    }

    void sizesBeyondTheFormatAreRefused()
    {
        QFETCH(PictureFormat, format);
        QFETCH(QSize, size);
        QFETCH(bool, refused);
        const std::optional<QString> refusal = sizeRefusal(format, size);
        QCOMPARE(refusal.has_value(), refused);
        if (refusal)
            QVERIFY2(refusal->startsWith(QStringLiteral("The output picture of %1 x %2 pixels")
                                             .arg(size.width())
                                             .arg(size.height())),
                     qPrintable(*refusal));
    }
};

// Runs under QCoreApplication, which is enough for QImage, so no display is needed.
QTEST_GUILESS_MAIN(TstPictureFormat)
#include "tst_pictureformat.moc"
