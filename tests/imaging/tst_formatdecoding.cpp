#include "imaging/framing.h"
#include "imaging/stretch.h"
#include "imaging/surface.h"
#include "imaging/tileloader.h"
#include "platform/joberror.h"
#include "platform/parallel.h"
#include "support/fixtures.h"
#include "support/processlimits.h"
#include "support/sanitizers.h"

#include <QBuffer>
#include <QImageWriter>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTransform>

#include <cmath>
#include <memory>
#include <vector>

#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace {

/// A picture with colour waves, sharp edges and, where asked, transparency that goes from
/// opaque to clear, so that the rows, the columns, the alpha and the resampling all show.
QImage wavy(int width, int height, bool transparent)
{
    QImage image(width, height, transparent ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int edge = ((x / 37) + (y / 23)) % 3 == 0 ? 50 : 0;
            const int alpha = transparent ? (255 * (x + y)) / (width + height - 2) : 255;
            line[x] = qRgba(int(120 + 60 * std::sin(x / 23.0 + y / 37.0)) + edge,
                            int(110 + 50 * std::sin(x / 13.0 - y / 19.0)) - edge / 2,
                            int(100 + 70 * std::cos((x + 2 * y) / 53.0)), alpha);
        }
    }
    return image;
}

QByteArray encodedByQt(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image))
        qFatal("cannot encode a %s fixture: %s", format, qPrintable(writer.errorString()));
    return bytes;
}

/// An interlaced PNG of image's RGBA, which Qt's writer cannot make.
QByteArray interlacedPng(const QImage &image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    QByteArray bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &bytes,
        [](png_structp writer, png_bytep data, png_size_t length) {
            static_cast<QByteArray *>(png_get_io_ptr(writer))
                ->append(reinterpret_cast<const char *>(data), qsizetype(length));
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(rgba.width()), png_uint_32(rgba.height()), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_bytep> rows;
    for (int y = 0; y < rgba.height(); ++y)
        rows.push_back(const_cast<png_bytep>(rgba.constScanLine(y)));
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

/// image's RGB as a TIFF written by libtiff, in 32 x 16 tiles or in strips of 5 rows, with an
/// orientation mark: Qt's writer makes neither tiles nor marks.
QByteArray libtiffRgb(const QImage &image, bool tiled, int orientation)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fixture.tif"));
    TIFF *tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(image.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(image.height()));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_LZW));
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(orientation));
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    if (tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, uint32_t(32));
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, uint32_t(16));
        std::vector<uchar> tile(32 * 16 * 3);
        for (int y = 0; y < rgb.height(); y += 16)
            for (int x = 0; x < rgb.width(); x += 32) {
                std::fill(tile.begin(), tile.end(), uchar(0));
                for (int k = 0; k < 16 && y + k < rgb.height(); ++k)
                    std::copy_n(rgb.constScanLine(y + k) + 3 * x, 3 * std::min(32, rgb.width() - x),
                                tile.data() + 3 * 32 * k);
                TIFFWriteTile(tiff, tile.data(), uint32_t(x), uint32_t(y), 0, 0);
            }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(5));
        for (int y = 0; y < rgb.height(); ++y)
            TIFFWriteScanline(tiff, const_cast<uchar *>(rgb.constScanLine(y)), uint32_t(y), 0);
    }
    TIFFClose(tiff);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read back the TIFF fixture");
    return file.readAll();
}

/// A GIF of image's first four colours on a screen of screenSize at offset, interlaced or not,
/// with colour 0 transparent or not. One clear code before every pixel keeps the codes at three
/// bits, so that no compression is needed.
QByteArray gifOf(const QImage &image, QSize screenSize, QPoint offset, bool interlaced,
                 bool transparent)
{
    const QImage indexed =
        image.convertToFormat(QImage::Format_Indexed8, {qRgb(200, 30, 40), qRgb(20, 160, 60),
                                                        qRgb(30, 40, 220), qRgb(240, 230, 20)});
    QByteArray gif("GIF89a");
    const auto word = [&gif](int value) {
        gif.append(char(value & 0xff));
        gif.append(char(value >> 8));
    };
    word(screenSize.width());
    word(screenSize.height());
    gif.append("\x81\x00\x00", 3); // a global table of four colours
    for (const QRgb colour : indexed.colorTable())
        gif.append(char(qRed(colour))).append(char(qGreen(colour))).append(char(qBlue(colour)));
    if (transparent)
        gif.append("\x21\xf9\x04\x01\x00\x00\x00\x00", 8);
    gif.append(',');
    word(offset.x());
    word(offset.y());
    word(image.width());
    word(image.height());
    gif.append(char(interlaced ? 0x40 : 0));
    gif.append(char(2));
    std::vector<int> rows;
    for (const auto &[start, step] :
         interlaced ? std::vector<std::pair<int, int>>{{0, 8}, {4, 8}, {2, 4}, {1, 2}}
                    : std::vector<std::pair<int, int>>{{0, 1}})
        for (int y = start; y < image.height(); y += step)
            rows.push_back(y);
    QByteArray packed;
    quint32 bits = 0;
    int bitCount = 0;
    const auto putCode = [&](int code) {
        bits |= quint32(code) << bitCount;
        for (bitCount += 3; bitCount >= 8; bitCount -= 8, bits >>= 8)
            packed.append(char(bits & 0xff));
    };
    for (const int y : rows)
        for (int x = 0; x < image.width(); ++x) {
            putCode(4);
            putCode(indexed.pixelIndex(x, y));
        }
    putCode(5);
    if (bitCount > 0)
        packed.append(char(bits & 0xff));
    for (qsizetype i = 0; i < packed.size(); i += 255)
        gif.append(char(std::min<qsizetype>(255, packed.size() - i))).append(packed.mid(i, 255));
    return gif.append('\0').append(';');
}

/// The TIFF data of an EXIF block that holds one orientation mark, in either byte order, as a
/// SHORT (type 3) or a LONG (type 4).
QByteArray exifOrientationBlock(bool bigEndian, int type, int orientation)
{
    QByteArray tiff(bigEndian ? "MM" : "II");
    const auto put = [&](quint32 value, int bytes) {
        for (int k = 0; k < bytes; ++k)
            tiff.append(char(value >> (8 * (bigEndian ? bytes - 1 - k : k)) & 0xff));
    };
    put(42, 2);
    put(8, 4);      // the first directory, right after the header
    put(1, 2);      // of one entry:
    put(0x0112, 2); // the orientation,
    put(quint32(type), 2);
    put(1, 4);
    if (type == 3) {
        put(quint32(orientation), 2);
        put(0, 2);
    } else {
        put(quint32(orientation), 4);
    }
    put(0, 4); // and no next directory
    return tiff;
}

/// Bytes of a WebP file assembled by libwebpmux, or empty.
QByteArray assembled(WebPMux *mux)
{
    WebPData file{};
    const bool made = mux && WebPMuxAssemble(mux, &file) == WEBP_MUX_OK;
    const QByteArray bytes =
        made ? QByteArray(reinterpret_cast<const char *>(file.bytes), qsizetype(file.size))
             : QByteArray();
    WebPDataClear(&file);
    WebPMuxDelete(mux);
    if (bytes.isEmpty())
        qFatal("cannot assemble a WebP fixture");
    return bytes;
}

/// image as a lossless WebP with an EXIF chunk of exif, as libwebpmux writes it.
QByteArray webpWithExif(const QImage &image, const QByteArray &exif)
{
    const QByteArray still = encodedByQt(image, "webp", 100);
    WebPMux *mux = WebPMuxNew();
    const WebPData bitstream{reinterpret_cast<const uint8_t *>(still.constData()),
                             std::size_t(still.size())};
    const WebPData chunk{reinterpret_cast<const uint8_t *>(exif.constData()),
                         std::size_t(exif.size())};
    WebPMuxSetImage(mux, &bitstream, 1);
    WebPMuxSetChunk(mux, "EXIF", &chunk, 1);
    return assembled(mux);
}

/// frames, each shown for a tenth of a second, as a lossless animated WebP drawn by libwebpmux's
/// animation encoder.
QByteArray animatedWebp(const std::vector<QImage> &frames)
{
    const QSize size = frames.front().size();
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder *encoder = WebPAnimEncoderNew(size.width(), size.height(), &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    int timestamp = 0;
    for (const QImage &frame : frames) {
        const QImage rgba = frame.convertToFormat(QImage::Format_RGBA8888);
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.width = size.width();
        picture.height = size.height();
        picture.use_argb = 1;
        WebPPictureImportRGBA(&picture, rgba.constBits(), int(rgba.bytesPerLine()));
        WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData file{};
    WebPAnimEncoderAssemble(encoder, &file);
    WebPAnimEncoderDelete(encoder);
    const QByteArray bytes(reinterpret_cast<const char *>(file.bytes), qsizetype(file.size));
    WebPDataClear(&file);
    if (bytes.isEmpty())
        qFatal("cannot encode an animated WebP fixture");
    return bytes;
}

/// image laid over white, as a loaded tile shows transparency.
QImage overWhiteImage(const QImage &image)
{
    QImage flat(image.size(), QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            flat.setPixel(x, y, overWhite(qRed(pixel), qGreen(pixel), qBlue(pixel), qAlpha(pixel)));
        }
    return flat;
}

/// Each tile of the picture at path, framed whole or cropped, smaller or larger than the
/// picture, is the exact area average of full, its full decode: to the level with no tolerance,
/// within tolerance levels mean per channel otherwise.
void verifyTilesAverage(const QString &path, const QImage &full, double tolerance)
{
    const QSize sizes[] = {QSize(10, 10), QSize(7, 13), QSize(301, 203), QSize(450, 130)};
    for (const QSize size : sizes) {
        for (const Framing framing : {Framing::Whole, Framing::Cropped}) {
            const QImage expected = stretched(DecodedPicture{full, 1, full.size()},
                                              framedArea(full.size(), size, framing), size);
            const QImage tile = loadTile(path, size, framing);
            const QImage picture = PictureFile(path).loaded(size, framing);
            QCOMPARE(tile.size(), size);
            QCOMPARE(picture, tile);
            const double difference = meanDifference(tile, expected);
            QVERIFY2(difference <= tolerance, qPrintable(QStringLiteral("%1 x %2: %3 levels")
                                                             .arg(size.width())
                                                             .arg(size.height())
                                                             .arg(difference)));
            if (tolerance == 0)
                QCOMPARE(tile, expected);
        }
    }
}

/// heic with its colour box saying its samples are of limited range: libheif's encoder writes
/// full range whatever it is asked, and decoders take the samples as the box says.
QByteArray limitedRange(QByteArray heic)
{
    const qsizetype nclx = heic.indexOf("colrnclx");
    if (nclx < 0)
        qFatal("no colour box");
    heic[nclx + 14] = char(heic[nclx + 14] & 0x7f);
    return heic;
}

/// The primary picture of a HEIC or AVIF file as libheif decodes it with its own decoders
/// (its plug-in for libde265; libaom, another AV1 decoder than the program's dav1d) and its
/// own conversion to RGB, transparency laid over white.
QImage decodedByLibheif(const QByteArray &bytes, bool av1)
{
    heif_context *context = heif_context_alloc();
    heif_image_handle *handle = nullptr;
    heif_image *image = nullptr;
    heif_decoding_options *options = heif_decoding_options_alloc();
    options->decoder_id = av1 ? "aom" : "libde265";
    QImage flat;
    if (heif_context_read_from_memory_without_copy(context, bytes.constData(),
                                                   std::size_t(bytes.size()), nullptr)
                .code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                          options)
                .code == heif_error_Ok) {
        int stride = 0;
        const uint8_t *pixels =
            heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        flat = QImage(heif_image_get_width(image, heif_channel_interleaved),
                      heif_image_get_height(image, heif_channel_interleaved), QImage::Format_RGB32);
        for (int y = 0; y < flat.height(); ++y) {
            const uint8_t *row = pixels + qsizetype(y) * stride;
            auto *line = reinterpret_cast<QRgb *>(flat.scanLine(y));
            for (int x = 0; x < flat.width(); ++x, row += 4)
                line[x] = overWhite(row[0], row[1], row[2], row[3]);
        }
    }
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_decoding_options_free(options);
    heif_context_free(context);
    return flat;
}

} // namespace

class TstFormatDecoding : public QObject
{
    Q_OBJECT

private slots:
    void tilesAreTheAreaAverageOfAFullDecode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<double>("tolerance"); // mean levels per channel at a reduced scale

        const QImage opaque = wavy(301, 203, false);
        const QImage clear = wavy(301, 203, true);
        QTest::newRow("PNG RGB 8") << encodedByQt(opaque, "png") << "png" << 0.0;
        QTest::newRow("PNG RGBA 8") << encodedByQt(clear, "png") << "png" << 0.0;
        QTest::newRow("PNG RGB 16")
            << encodedByQt(opaque.convertToFormat(QImage::Format_RGBX64), "png") << "png" << 0.0;
        QTest::newRow("PNG RGBA 16")
            << encodedByQt(clear.convertToFormat(QImage::Format_RGBA64), "png") << "png" << 0.0;
        QTest::newRow("PNG grey 8")
            << encodedByQt(opaque.convertToFormat(QImage::Format_Grayscale8), "png") << "png"
            << 0.0;
        QTest::newRow("PNG grey 16")
            << encodedByQt(opaque.convertToFormat(QImage::Format_Grayscale16), "png") << "png"
            << 0.0;
        QTest::newRow("PNG palette with alpha")
            << encodedByQt(clear.convertToFormat(QImage::Format_Indexed8), "png") << "png" << 0.0;
        QTest::newRow("PNG one bit")
            << encodedByQt(opaque.convertToFormat(QImage::Format_Mono), "png") << "png" << 0.0;
        QTest::newRow("PNG interlaced") << interlacedPng(clear) << "png" << 0.0;
        QTest::newRow("TIFF RGB 8") << encodedByQt(opaque, "tiff") << "tif" << 0.0;
        QTest::newRow("TIFF RGBA 8") << encodedByQt(clear, "tiff") << "tif" << 0.0;
        QTest::newRow("TIFF RGBA 16")
            << encodedByQt(clear.convertToFormat(QImage::Format_RGBA64), "tiff") << "tif" << 0.0;
        QTest::newRow("TIFF grey 8")
            << encodedByQt(opaque.convertToFormat(QImage::Format_Grayscale8), "tiff") << "tif"
            << 0.0;
        QTest::newRow("TIFF palette")
            << encodedByQt(opaque.convertToFormat(QImage::Format_Indexed8), "tiff") << "tif" << 0.0;
        QTest::newRow("TIFF one bit")
            << encodedByQt(opaque.convertToFormat(QImage::Format_Mono), "tiff") << "tif" << 0.0;
        QTest::newRow("TIFF tiles") << libtiffRgb(opaque, true, 1) << "tif" << 0.0;
        QTest::newRow("TIFF strips, turned") << libtiffRgb(opaque, false, 6) << "tif" << 0.0;
        QTest::newRow("TIFF tiles, mirrored and turned")
            << libtiffRgb(opaque, true, 5) << "tif" << 0.0;
        const QImage small = wavy(61, 43, false);
        QTest::newRow("GIF") << gifOf(small, small.size(), {}, false, false) << "gif" << 0.0;
        QTest::newRow("GIF interlaced, transparent")
            << gifOf(small, small.size(), {}, true, true) << "gif" << 0.0;
        QTest::newRow("GIF on a larger screen")
            << gifOf(small, QSize(90, 70), QPoint(7, 11), false, false) << "gif" << 0.0;
        QTest::newRow("GIF on a larger screen, transparent")
            << gifOf(small, QSize(90, 70), QPoint(20, 3), true, true) << "gif" << 0.0;
        QTest::newRow("GIF beyond its screen")
            << gifOf(small, QSize(50, 40), QPoint(5, 5), false, false) << "gif" << 0.0;
        QTest::newRow("WebP lossy") << encodedByQt(opaque, "webp", 90) << "webp" << 0.0;
        QTest::newRow("WebP lossy with alpha") << encodedByQt(clear, "webp", 90) << "webp" << 0.0;
        QTest::newRow("WebP lossless") << encodedByQt(opaque, "webp", 100) << "webp" << 1.0;
        QTest::newRow("WebP lossless with alpha")
            << encodedByQt(clear, "webp", 100) << "webp" << 1.0;
    }

    /// Each tile, framed whole or cropped, smaller or larger than the picture, is the exact area
    /// average of the picture as Qt's own reader decodes it: to the level for a picture decoded
    /// at its full size, within the tolerance where the format decodes at a reduced scale.
    void tilesAreTheAreaAverageOfAFullDecode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, suffix);
        QFETCH(double, tolerance);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("picture.") + suffix);
        writeTextFile(path, bytes);
        const QImage full = loadPicture(path);
        QVERIFY(!full.isNull());
        verifyTilesAverage(path, full, tolerance);
    }

    void heifTilesFollowTheirPicture_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QImage>("drawn");
        const QImage opaque = wavy(301, 203, false);
        const QImage clear = wavy(301, 203, true);
        QTest::newRow("HEIC") << heifBytes(opaque, false) << opaque;
        QTest::newRow("HEIC with alpha") << heifBytes(clear, false) << clear;
        QTest::newRow("AVIF") << heifBytes(opaque, true) << opaque;
        QTest::newRow("HEIC turned a quarter clockwise")
            << heifBytes(opaque, false, 6) << opaque.transformed(QTransform().rotate(90));
        QTest::newRow("AVIF mirrored")
            << heifBytes(opaque, true, 2) << opaque.mirrored(true, false);
    }

    /// Qt reads neither HEIC nor AVIF: their tiles are held to the picture that was encoded,
    /// within what the encoder gives away.
    void heifTilesFollowTheirPicture()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QImage, drawn);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("picture.heic"));
        writeTextFile(path, bytes);
        QImage flat(drawn.size(), QImage::Format_RGB32);
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const QRgb pixel = drawn.pixel(x, y);
                flat.setPixel(x, y,
                              overWhite(qRed(pixel), qGreen(pixel), qBlue(pixel), qAlpha(pixel)));
            }
        QCOMPARE(PictureFile(path).size(), drawn.size());
        for (const QSize size : {QSize(10, 10), QSize(301, 203)}) {
            const QImage tile = loadTile(path, size, Framing::Whole);
            const double difference = meanDifference(tile, stretched(flat, size));
            QVERIFY2(difference <= 3, qPrintable(QString::number(difference)));
        }
    }

    void heifTilesAreTheAreaAverageOfAFullDecode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("av1");
        const QImage opaque = wavy(301, 203, false);
        const QImage clear = wavy(301, 203, true);
        QTest::newRow("HEIC") << heifBytes(opaque, false) << false;
        QTest::newRow("HEIC with alpha") << heifBytes(clear, false) << false;
        QTest::newRow("HEIC mirrored and turned") << heifBytes(opaque, false, 5) << false;
        for (const int orientation : {2, 3, 4, 6, 7, 8})
            QTest::addRow("HEIC of orientation %d", orientation)
                << heifBytes(opaque, false, orientation) << false;
        // Rows of blocks enough for the decoder's workers to share them out.
        QTest::newRow("HEIC of 960 x 540") << heifBytes(wavy(960, 540, false), false) << false;
        QTest::newRow("HEIC in BT.709") << heifBytes(opaque, false, 1, 1) << false;
        QTest::newRow("HEIC in BT.601, limited range")
            << limitedRange(heifBytes(opaque, false, 1, 6)) << false;
        QTest::newRow("HEIC in BT.2020, limited range")
            << limitedRange(heifBytes(opaque, false, 1, 9)) << false;
        QTest::newRow("HEIC grid of 3 x 2 tiles") << heicGrid(opaque, 3, 2, 0) << false;
        QTest::newRow("HEIC grid, one column") << heicGrid(opaque, 1, 3, 0) << false;
        QTest::newRow("HEIC grid, turned") << heicGrid(opaque, 2, 2, 1) << false;
        QTest::newRow("AVIF") << heifBytes(opaque, true) << true;
        QTest::newRow("AVIF with alpha") << heifBytes(clear, true) << true;
        QTest::newRow("AVIF turned") << heifBytes(opaque, true, 8) << true;
    }

    /// HEIC and AVIF tiles to the level of the full picture as libheif's own decoders give it.
    void heifTilesAreTheAreaAverageOfAFullDecode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, av1);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("picture.heic"));
        writeTextFile(path, bytes);
        const QImage full = decodedByLibheif(bytes, av1);
        QVERIFY(!full.isNull());
        verifyTilesAverage(path, full, 0);
    }

    void damagedHeicIsACorruptPicture_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("damaged"); // also cut short, and each table byte changed
        const QImage small = wavy(64, 48, false);
        QTest::newRow("HEIC") << heifBytes(small, false) << true;
        QTest::newRow("HEIC grid") << heicGrid(small, 2, 2, 1) << true;
        QTest::newRow("HEIC of items of endless empty extents") << heicOfEmptyExtents(600) << false;
        QTest::newRow("HEIC grid of one tile again and again") << heicGridOfOneTile(60000) << false;
    }

    /// The items of a HEIC are read by the program itself: a file cut short anywhere, or with
    /// any byte of its items' table changed, loads or is a corrupt picture, never a crash, a
    /// picture read from beyond its data, or hundreds of megabytes for a table of a few.
    void damagedHeicIsACorruptPicture()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, damaged);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("picture.heic"));
        setWorkerThreadCount(1); // thousands of small decodes: no decoder's workers to start
        const auto restore = qScopeGuard([] { setWorkerThreadCount(0); });
        const auto loadsOrIsCorrupt = [&path](const QByteArray &variant) {
            writeTextFile(path, variant);
            try {
                const QImage tile = loadTile(path, QSize(10, 10), Framing::Whole);
                QCOMPARE(tile.size(), QSize(10, 10));
            } catch (const JobError &error) {
                QVERIFY2(error.code() == ErrorCode::NotAPicture ||
                             error.code() == ErrorCode::SurfaceTooLarge,
                         qPrintable(error.description()));
            }
        };
        {
            // The address sanitizer's shadow memory leaves no room for a limit.
            const std::optional<AddressSpaceLimit> limit =
                UnderAddressSanitizer ? std::nullopt
                                      : std::optional<AddressSpaceLimit>(std::in_place, 256 << 20);
            loadsOrIsCorrupt(bytes);
        }
        if (!damaged || QTest::currentTestFailed())
            return;

        std::vector<QByteArray> variants;
        const qsizetype table = bytes.indexOf("meta") - 4;
        const qsizetype tableEnd = bytes.indexOf("mdat") - 4;
        for (qsizetype at = table; at < tableEnd; ++at) {
            for (const char change : {'\xff', '\x01'}) {
                QByteArray changed = bytes;
                changed[at] = char(changed[at] ^ change);
                variants.push_back(changed);
            }
        }
        for (qsizetype length = table; length < bytes.size(); length += 13)
            variants.push_back(bytes.left(length));
        for (const QByteArray &variant : variants) {
            loadsOrIsCorrupt(variant);
            if (QTest::currentTestFailed())
                return;
        }
    }

    void marksAndFramesOfWebP_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QImage>("upright"); // the picture it shows
        const QImage opaque = wavy(301, 203, false);
        const QImage clear = wavy(301, 203, true);
        QTest::newRow("orientation as a SHORT, little-endian")
            << webpWithExif(opaque, exifOrientationBlock(false, 3, 6))
            << opaque.transformed(QTransform().rotate(90));
        QTest::newRow("orientation as a LONG, big-endian")
            << webpWithExif(opaque, exifOrientationBlock(true, 4, 3))
            << opaque.transformed(QTransform().rotate(180));
        QTest::newRow("orientation as a LONG after the JPEG marker's Exif")
            << webpWithExif(opaque, QByteArray("Exif\0\0", 6) + exifOrientationBlock(false, 4, 5))
            << opaque.transformed(QTransform().rotate(90)).mirrored(true, false);
        QTest::newRow("animation, its first frame")
            << animatedWebp({clear, opaque.mirrored(false, true)}) << overWhiteImage(clear);
    }

    /// A WebP's EXIF orientation mark, whatever its byte order and integer type, turns its tiles
    /// upright, and an animation's tiles are its first frame.
    void marksAndFramesOfWebP()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QImage, upright);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("picture.webp"));
        writeTextFile(path, bytes);
        QCOMPARE(PictureFile(path).size(), upright.size());
        verifyTilesAverage(path, upright.convertToFormat(QImage::Format_RGB32), 1.0);
    }
};

QTEST_GUILESS_MAIN(TstFormatDecoding)
#include "tst_formatdecoding.moc"
