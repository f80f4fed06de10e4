/*
 * Exercises setting a surface's size, loading pictures from disk and stretching them. The loading
 * tests write a fixture into a temporary directory, load it and check pixels or the error code
 * that errorCodeOf extracts from a thrown JobError. The stretching tests compare results with
 * values worked out by hand or with averaged, a slow reference that multiplies the column and row
 * weights from overlaps and divides once in whole numbers, so results can be compared bit for bit.
 * The AVX2 switch and the worker thread count outlive a single stretch, so the test that changes
 * them also sets them again at its end.
 */
#include "imaging/stretch.h"
#include "imaging/surface.h"
#include "imaging/tileloader.h"
#include "platform/joberror.h"
#include "platform/parallel.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <random>

namespace {

// Gives 0 when the operation throws no JobError, so an unexpected success shows up as a mismatch
// with the expected code.
qint32 errorCodeOf(const std::function<void()> &operation)
{
    const std::optional<JobError> error = thrownJobError(operation);
    return error ? error->code() : 0;
}

/// Overlaps along one axis, by brute force: weights[i][s] is how much of decoded pixel s lies
/// under destination pixel i, in units of 1/(destination × decoded) full-size pixels.
std::vector<std::vector<std::uint64_t>> overlaps(int full, int block, int decoded, bool evenly,
                                                 int areaStart, int areaLength, int destination)
{
    auto weights = std::vector<std::vector<std::uint64_t>>(
        std::size_t(destination), std::vector<std::uint64_t>(std::size_t(decoded)));
    // Evenly scaled pixels have edges at s × full / decoded, which may be fractions; multiplying
    // both sides by decoded keeps them whole. Block edges are whole already and need no such
    // factor.
    const std::int64_t unit = evenly ? decoded : 1;
    for (int i = 0; i < destination; ++i)
        for (int s = 0; s < decoded; ++s) {
            // Destination edges lie at areaStart + i × areaLength / destination, here multiplied
            // by destination. An area of 5 pixels from 0 over 2 destination pixels gives 0 to 5
            // and 5 to 10, in halves of a pixel.
            const std::int64_t begin =
                (std::int64_t(areaStart) * destination + std::int64_t(i) * areaLength) * unit;
            const std::int64_t end = begin + std::int64_t(areaLength) * unit;
            const std::int64_t pixelBegin = evenly ? std::int64_t(s) * full * destination
                                                   : std::int64_t(s) * block * destination;
            // The last block is cut off at the picture's edge. With 203 full-size pixels in blocks
            // of 8, decoded pixel 25 covers 200 to 203 and weighs 3, not 8.
            const std::int64_t pixelEnd =
                evenly ? std::int64_t(s + 1) * full * destination
                       : std::min<std::int64_t>((s + 1) * block, full) * destination;
            // Intervals that don't meet give a negative difference, which would wrap to a huge
            // unsigned weight without the lower bound of 0.
            weights[std::size_t(i)][std::size_t(s)] = std::uint64_t(
                std::max<std::int64_t>(0, std::min(end, pixelEnd) - std::max(begin, pixelBegin)));
        }
    return weights;
}

/// The exact area average of picture's area at size, pixel by pixel.
QImage averaged(const DecodedPicture &picture, QRect area, QSize size)
{
    const QImage &image = picture.image;
    const bool evenly = picture.evenlyScaled;
    const auto columns = overlaps(picture.fullSize.width(), picture.blockSize, image.width(),
                                  evenly, area.x(), area.width(), size.width());
    const auto rows = overlaps(picture.fullSize.height(), picture.blockSize, image.height(), evenly,
                               area.y(), area.height(), size.height());
    // The sum of all the weights of one destination pixel, provided the area lies within the
    // picture: each axis adds up to its area length, times the decoded length when evenly scaled.
    // The sums are thus at most 255 × total.
    const std::uint64_t total = std::uint64_t(area.width()) * area.height() *
                                (evenly ? std::uint64_t(image.width()) * image.height() : 1);
    QImage result(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            std::uint64_t sums[3] = {};
            for (int t = 0; t < image.height(); ++t)
                for (int s = 0; s < image.width(); ++s) {
                    // Pixels are upright rectangles, so the area two of them share is the product
                    // of their overlaps along the two axes.
                    const std::uint64_t weight = rows[std::size_t(y)][std::size_t(t)] *
                                                 columns[std::size_t(x)][std::size_t(s)];
                    if (weight == 0)
                        continue;
                    const QRgb pixel = image.pixel(s, t);
                    sums[0] += weight * qRed(pixel);
                    sums[1] += weight * qGreen(pixel);
                    sums[2] += weight * qBlue(pixel);
                }
            // The only rounding happens here, once for each channel, after the whole sum is known;
            // rounding rows and columns separately could give a different value.
            result.setPixel(x, y,
                            qRgb(int(roundedQuotient(sums[0], total)),
                                 int(roundedQuotient(sums[1], total)),
                                 int(roundedQuotient(sums[2], total))));
        }
    return result;
}

// The same seed gives the same picture on each run, so a failure can be repeated. The order in
// which the three draws are made is up to the compiler, which does no harm because expected values
// are computed from the picture itself.
QImage noise(QSize size, unsigned seed)
{
    std::mt19937 random(seed);
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y,
                           qRgb(int(random() % 256), int(random() % 256), int(random() % 256)));
    return image;
}

} // namespace

// Lets QTest carry a DecodedPicture in a data column; the macro has to stand outside any namespace
// and ahead of the column's first use.
Q_DECLARE_METATYPE(DecodedPicture)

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
        // The last pixel of the last row, so the fill has to reach the far corner.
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
        // The order of these cases matters only for names starting with "jpeg":
        // "jpeg-with-bmp-extension.bmp" gets JPEG bytes despite its ending, while "picture.jpg"
        // and "picture.bmp" go to writeImage.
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
        // JPEG is lossy, so an exact comparison would fail there; a tolerance of 3 still catches
        // swapped channels, as 200, 40 and 90 lie far apart.
        QVERIFY2(qAbs(qRed(colour) - 200) <= 3 && qAbs(qGreen(colour) - 40) <= 3 &&
                     qAbs(qBlue(colour) - 90) <= 3,
                 "the picture's colour survives decoding");
    }

    void transparentPixelsAreLaidOverWhite()
    {
        QTemporaryDir dir;
        QImage picture(3, 1, QImage::Format_ARGB32);
        picture.setPixel(0, 0, qRgba(10, 20, 30, 255));
        // Fully transparent red has to come out white; dropping the alpha without blending would
        // bring out the red.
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
        // Goes by the row's tag, not by its content: two rows hold no bytes, and only the missing
        // file must stay unwritten. Comparing with a QByteArray compares the text of the tag
        // rather than its address.
        if (QTest::currentDataTag() != QByteArrayLiteral("missing file"))
            writeTextFile(path, content);
        QCOMPARE(errorCodeOf([&] { loadPicture(path); }), code);
        // errorCodeOf keeps only the code, so the load is repeated to get at the description.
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
        // 48 million pixels, or 192,000,000 bytes at four bytes each: a limit on picture sizes has
        // to leave room for this.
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
        // FF C0 starts a baseline frame header: two marker bytes, two of length and one of
        // precision, then height and width in two bytes each. The size therefore starts 5 bytes
        // after the marker.
        const qsizetype frame = bytes.indexOf(QByteArray("\xff\xc0", 2));
        QVERIFY(frame > 0);
        bytes.replace(frame + 5, 4, QByteArray("\xff\xff\xff\xff", 4)); // 65535 x 65535
        // Reading left the position at the end, where writing would append. The patch keeps the
        // length, so writing from the start replaces the whole file.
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
        // The same surface takes a valid size after two refused ones. Rounding halves up would
        // give a width of 3, and cutting off the fraction a height of 3.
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
        // Each destination pixel averages a block of 2 × 2 source pixels; the right-hand block is
        // black throughout.
        const QImage half = stretched(source, QSize(2, 1));
        QCOMPARE(half.pixel(0, 0), qRgb(89, 64, 64)); // (255 + 100) / 4 = 88.75, 255 / 4 = 63.75
        QCOMPARE(half.pixel(1, 0), qRgb(0, 0, 0));

        const QImage same = stretched(source, source.size());
        QCOMPARE(same, source);

        // Each source pixel becomes a 2 × 2 block, so (1, 1) still lies in source pixel (0, 0),
        // and (3, 3) in (1, 1).
        const QImage doubled = stretched(source, QSize(8, 4));
        QCOMPARE(doubled.pixel(1, 1), source.pixel(0, 0));
        QCOMPARE(doubled.pixel(3, 3), source.pixel(1, 1));

        // Halves round to even: 1 and 2 average to 1.5 -> 2, 1 and 0 to 0.5 -> 0.
        QImage pair(2, 1, QImage::Format_RGB32);
        pair.setPixel(0, 0, qRgb(1, 1, 0));
        pair.setPixel(1, 0, qRgb(2, 0, 0));
        QCOMPARE(stretched(pair, QSize(1, 1)).pixel(0, 0), qRgb(2, 0, 0));
    }

    void roundedDivisionMatchesTheQuotient()
    {
        std::mt19937_64 random(7);
        // The last of these is the largest tested; 255 times it stays within 2^62, so the products
        // below don't overflow. The random ones are drawn from ranges that double from 2 up to
        // 2^50, covering small and large divisors alike.
        std::vector<std::uint64_t> denominators = {
            1, 2, 3, 7, 255, 1 << 20, 123456789, (1ull << 32) + 1, (1ull << 62) / 255};
        for (int i = 0; i < 50; ++i)
            denominators.push_back(1 + random() % (1ull << (1 + i % 56)));
        for (const std::uint64_t denominator : denominators) {
            // Numerators stop at 255 × denominator, the most a weighted sum of 8-bit channels can
            // reach. For quotient 0, base - 1 wraps to the largest 64-bit value, which that limit
            // leaves out. An odd denominator has no exact tie, but its half rounded down and the
            // next number lie on either side: with 7, 3 gives 0 and 4 gives 1.
            const RoundedDivision divide(denominator);
            // Ties both ways, and the neighbours of every whole and half quotient up to 255.
            for (std::uint64_t quotient = 0; quotient <= 255; ++quotient)
                for (const std::uint64_t base :
                     {quotient * denominator, quotient * denominator + denominator / 2})
                    for (const std::uint64_t numerator : {base - 1, base, base + 1})
                        if (numerator <= 255 * denominator)
                            QCOMPARE(divide(numerator), roundedQuotient(numerator, denominator));
        }
    }

    /// Every shape of stretch gives the exact area average, the same on any number of
    /// threads, with AVX2 and without, and a picture handed over row by row gives the same.
    void stretchGivesTheExactAverage_data()
    {
        QTest::addColumn<DecodedPicture>("picture");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QSize>("size");
        // 203 × 157 in blocks of 8 needs 26 × 20 decoded pixels, the last column being 3 full-size
        // pixels wide and the last row 5 high.
        const QImage small = noise(QSize(26, 20), 1);
        QTest::newRow("reduced by 8, whole")
            << DecodedPicture{small, 8, QSize(203, 157)} << QRect(0, 0, 203, 157) << QSize(25, 19);
        // The area starts inside a block in both directions: from x = 13, the block from 8 to 16
        // counts with 3 of its 8 columns.
        QTest::newRow("reduced by 8, part")
            << DecodedPicture{small, 8, QSize(203, 157)} << QRect(13, 7, 150, 120) << QSize(11, 9);
        // Each decoded pixel stands for 203 / 60 full-size pixels across, a fraction, with no
        // narrower pixel at the edge.
        QTest::newRow("evenly scaled")
            << DecodedPicture{noise(QSize(60, 47), 2), 1, QSize(203, 157), true}
            << QRect(5, 3, 190, 150) << QSize(17, 13);
        QTest::newRow("enlarged by a fraction")
            << DecodedPicture{noise(QSize(7, 5), 3), 1, QSize(7, 5)} << QRect(0, 0, 7, 5)
            << QSize(61, 43);
        QTest::newRow("narrowed and heightened")
            << DecodedPicture{noise(QSize(300, 4), 4), 1, QSize(300, 4)} << QRect(0, 0, 300, 4)
            << QSize(7, 50);
        QTest::newRow("one pixel") << DecodedPicture{noise(QSize(1, 1), 5), 1, QSize(1, 1)}
                                   << QRect(0, 0, 1, 1) << QSize(3, 2);
        // Every destination pixel within one source pixel: those pixels repeated.
        QTest::newRow("enlarged by a whole factor, shared among threads")
            << DecodedPicture{noise(QSize(16, 12), 7), 1, QSize(16, 12)} << QRect(0, 0, 16, 12)
            << QSize(640, 480);
        // Three destination columns fit each source column exactly, but 17 rows over 6 straddle
        // source rows, so pixels can be repeated along one axis only.
        QTest::newRow("widened by a whole factor, heightened by a fraction")
            << DecodedPicture{noise(QSize(8, 6), 8), 1, QSize(8, 6)} << QRect(0, 0, 8, 6)
            << QSize(24, 17);
        // Each destination pixel is half a full-size pixel wide and a third high. The block edges
        // at x = 200 and y = 152 fall between destination pixels: the first 6 columns come from
        // decoded column 24 and the other 6 from the narrow column 25.
        QTest::newRow("reduced by 8, a corner enlarged")
            << DecodedPicture{small, 8, QSize(203, 157)} << QRect(197, 150, 6, 7) << QSize(12, 21);
        // Large enough to be stretched in bands on the worker threads.
        QTest::newRow("shared among threads")
            << DecodedPicture{noise(QSize(13, 11), 6), 1, QSize(13, 11)} << QRect(0, 0, 13, 11)
            << QSize(640, 480);
        // Means of exactly a half, rounding up and down to even.
        QImage halves(4, 1, QImage::Format_RGB32);
        // Red runs 0, 1, 4, 5, with green one higher and blue two higher. The left pair averages
        // 0.5, 1.5 and 2.5, giving 0, 2 and 2; the right pair averages 4.5, 5.5 and 6.5, giving 4,
        // 6 and 6.
        for (int x = 0; x < 4; ++x)
            halves.setPixel(x, 0, qRgb(x + x / 2 * 2, x + 1 + x / 2 * 2, x + 2 + x / 2 * 2));
        QTest::newRow("halves") << DecodedPicture{halves, 1, QSize(4, 1)} << QRect(0, 0, 4, 1)
                                << QSize(2, 1);
        QImage white(60, 45, QImage::Format_RGB32);
        white.fill(Qt::white);
        // The last row of blocks is only 5 full-size pixels high. A weight lost or miscounted
        // there would darken the white, which has to stay at exactly 255.
        QTest::newRow("white, reduced by 8")
            << DecodedPicture{white, 8, QSize(480, 357)} << QRect(0, 0, 480, 357) << QSize(7, 5);
        // A column of the area weighs more than 32-bit sums of its white pixels hold.
        QImage tall(2, 4200, QImage::Format_RGB32);
        tall.fill(Qt::white);
        // One column weighs 4200 × 4200 = 17,640,000, and times 255 that is 4,498,200,000, above
        // the 4,294,967,295 that 32 bits hold.
        QTest::newRow("evenly scaled, very tall")
            << DecodedPicture{tall, 1, QSize(2, 4200), true} << QRect(0, 0, 2, 4200) << QSize(1, 3);
    }

    void stretchGivesTheExactAverage()
    {
        QFETCH(DecodedPicture, picture);
        QFETCH(QRect, area);
        QFETCH(QSize, size);
        const QImage expected = averaged(picture, area, size);
        // One expected picture serves all six combinations, so they are held to the same bytes as
        // one another too.
        for (const bool avx2 : {true, false}) {
            setStretchWithAvx2(avx2);
            for (const int threads : {1, 2, 8}) {
                setWorkerThreadCount(threads);
                QCOMPARE(stretched(picture, area, size), expected);
            }
        }
        // Set again before the row-by-row stretch below and the tests that follow, which would
        // otherwise run without AVX2 and with 8 threads.
        setStretchWithAvx2(true);
        setWorkerThreadCount(0);
        // RowStretch is told only the full size, so it can be fed just those pictures whose
        // decoded rows are the full-size rows themselves.
        if (picture.blockSize == 1 && !picture.evenlyScaled) {
            // Rows go in from top to bottom, each exactly once, and the result is taken after the
            // last. The cast holds because these pictures are in Format_RGB32, whose pixels are
            // QRgb values.
            RowStretch stretch(picture.fullSize, area, size);
            for (int y = 0; y < picture.image.height(); ++y)
                stretch.addRow(reinterpret_cast<const QRgb *>(picture.image.constScanLine(y)));
            QCOMPARE(stretch.result(), expected);
        }
    }
};

// Runs the tests under a QCoreApplication, with no display needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TstSurface)
#include "tst_surface.moc"
