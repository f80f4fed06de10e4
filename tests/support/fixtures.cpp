/*
 * Makes the pictures and files that tests read, and measures how far two pictures differ. Plain
 * images go through Qt's writers, GIFs are assembled byte by byte, and HEIF files come from
 * libheif or are put together box by box. heicGrid combines both ways: it encodes each tile with
 * heifBytes, takes the coded data and decoder configuration out of the result and places them in a
 * container of its own. heicOfEmptyExtents and heicGridOfOneTile encode no picture and only build
 * the structures. A failed file write marks the running test as failed, while a failed HEIF
 * encoding ends the program.
 */
#include "fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QTest>

#include <cstdlib>

#include <libheif/heif.h>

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
    // QFAIL returns from this function only: the caller runs on, and writeSolidPicture still
    // returns the path.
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
            // Alpha is forced to opaque, so pixels that differ only in transparency share one
            // palette entry.
            const QRgb colour = image.pixel(x, y) | 0xff000000;
            qsizetype index = palette.indexOf(colour);
            if (index < 0) {
                // Checked while collecting, so an image with a fifth colour fails the test before
                // any file is written.
                QVERIFY2(palette.size() < 4, "writeGif takes at most four colours");
                palette.append(colour);
                index = palette.size() - 1;
            }
            indices.append(char(index));
        }
    }
    // The header announces four colours, so the table must hold 12 bytes even when the image uses
    // fewer.
    palette.resize(4, qRgb(0, 0, 0));

    QByteArray gif("GIF89a");
    // GIF stores 16-bit numbers low byte first: 300 becomes 44, 1.
    const auto word = [&gif](int value) {
        gif.append(char(value & 0xff));
        gif.append(char(value >> 8));
    };
    word(image.width());
    word(image.height());
    // The top bit says that a global table follows; the low three bits hold 1, which means 2^(1+1)
    // = 4 colours.
    gif.append(char(0x81)); // a global table of four colours
    gif.append(char(0));
    gif.append(char(0));
    for (QRgb colour : palette) {
        gif.append(char(qRed(colour)));
        gif.append(char(qGreen(colour)));
        gif.append(char(qBlue(colour)));
    }
    // The one frame starts at 0,0 and covers the whole canvas; the zero after its size means no
    // colour table of its own and no interlacing.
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
    // Codes are packed from the lowest bit up. Codes 4, 1, 4 give 4 + (1 << 3) + (4 << 6) = 268 in
    // 9 bits: the byte 12 goes out and one bit, 1, waits for the next code.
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
        // With a minimum code size of 2, codes 0 to 3 are the palette entries, 4 clears the
        // decoder's table and 5 ends the data.
        putCode(4);
        putCode(index);
    }
    putCode(5);
    // The last bits, fewer than eight, go out as a byte filled up with zeros.
    if (bitCount > 0)
        packed.append(char(bits & 0xff));
    // One byte holds each block's length, so 600 bytes become blocks of 255, 255 and 90; the empty
    // block after the loop ends the image data.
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
    // Missing folders are created first, and a file already at path is overwritten. The content is
    // written as it stands, with no line-end conversion, which writeGif needs for its binary data.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray heifBytes(const QImage &image, bool av1, int orientation, std::optional<int> matrix)
{
    const heif_compression_format compression = av1 ? heif_compression_AV1 : heif_compression_HEVC;
    const bool alpha = image.hasAlphaChannel();
    const QImage rgb =
        image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    heif_context *context = heif_context_alloc();
    heif_image *picture = nullptr;
    heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB,
                      alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &picture);
    heif_image_add_plane(picture, heif_channel_interleaved, rgb.width(), rgb.height(), 8);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
    // Copied row by row because both sides may pad their rows: a QImage row of 5 RGB pixels takes
    // 16 bytes, not 15.
    for (int y = 0; y < rgb.height(); ++y)
        std::copy_n(rgb.constScanLine(y), (alpha ? 4 : 3) * rgb.width(), plane + y * stride);
    heif_encoder *encoder = nullptr;
    heif_context_get_encoder_for_format(context, compression, &encoder);
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_encoding_options *options = heif_encoding_options_alloc();
    options->image_orientation = heif_orientation(orientation);
    heif_color_profile_nclx *nclx = nullptr;
    // Without a matrix no profile is passed and libheif chooses. With one, the compatibility
    // workaround must be off too, since it leaves the profile out of the file.
    if (matrix) {
        nclx = heif_nclx_color_profile_alloc();
        heif_nclx_color_profile_set_matrix_coefficients(nclx, uint16_t(*matrix));
        options->output_nclx_profile = nclx;
        options->macOS_compatibility_workaround_no_nclx_profile = 0;
    }
    const heif_error encoded =
        heif_context_encode_image(context, picture, encoder, options, nullptr);
    // The options only point to the profile, so it has to live until the encoding is done.
    heif_nclx_color_profile_free(nclx);
    heif_encoding_options_free(options);
    if (encoded.code != heif_error_Ok)
        qFatal("cannot encode a HEIF fixture: %s", encoded.message);
    QByteArray bytes;
    // libheif calls this while heif_context_write runs, handing back the user pointer given there,
    // so bytes is complete once that call returns.
    heif_writer writer{1, [](heif_context *, const void *data, size_t size, void *user) {
                           static_cast<QByteArray *>(user)->append(static_cast<const char *>(data),
                                                                   qsizetype(size));
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                       }};
    heif_context_write(context, &writer, &bytes);
    heif_encoder_release(encoder);
    heif_image_release(picture);
    heif_context_free(context);
    return bytes;
}

namespace {

/// A box of type with content, its size first.
QByteArray isoBox(const char *type, const QByteArray &content)
{
    QByteArray box;
    // The size counts its own four bytes and the type's four: 16 bytes of content give 24, written
    // as 0, 0, 0, 24.
    const auto size = quint32(8 + content.size());
    for (const int shift : {24, 16, 8, 0})
        box.append(char(size >> shift));
    return box.append(type, 4).append(content);
}

QByteArray bigEndian(quint64 value, int bytes)
{
    // Keeps the lowest bytes of value, highest first, and drops what does not fit: 300 in two
    // bytes is 1, 44. A value of 0 serves as a run of zero bytes.
    QByteArray field;
    for (int i = bytes - 1; i >= 0; --i)
        field.append(char(value >> (8 * i)));
    return field;
}

/// The content of the first box of type in bytes, searched as a run of bytes.
QByteArray boxContent(const QByteArray &bytes, const char *type)
{
    // Searching the bytes finds a nested box without walking through its parents. The size stands
    // in the four bytes before the type, so a match before position 4, or none (-1), cannot be a
    // box.
    const qsizetype at = bytes.indexOf(type);
    if (at < 4)
        qFatal("no %s box", type);
    const quint32 size = quint32(uchar(bytes[at - 4])) << 24 | quint32(uchar(bytes[at - 3])) << 16 |
                         quint32(uchar(bytes[at - 2])) << 8 | quint32(uchar(bytes[at - 1]));
    return bytes.mid(at + 4, qsizetype(size) - 8);
}

} // namespace

QByteArray heicGrid(const QImage &image, int columns, int rows, int quarters)
{
    // Tiles of even sizes, as phones save them.
    const auto tileSide = [](int length, int count) {
        // Rounded up, then made even: 100 pixels in 4 columns give 25, then 26. The tiles cover
        // 104 pixels, and the grid's stated width of 100 cuts off the rest.
        const int side = (length + count - 1) / count;
        return side + side % 2;
    };
    const int tileWidth = tileSide(image.width(), columns);
    const int tileHeight = tileSide(image.height(), rows);
    const int tiles = columns * rows;
    QByteArray properties, associations, infos, data;
    std::vector<qsizetype> dataOffsets;
    const auto ispe = [](int width, int height) {
        return isoBox("ispe", bigEndian(0, 4) + bigEndian(quint32(width), 4) +
                                  bigEndian(quint32(height), 4));
    };
    // Properties are referred to by their place in this list, counted from 1, so the order of
    // these additions matters: after these three, tile t's decoder configuration becomes number 4
    // + t.
    properties += ispe(image.width(), image.height());           // 1
    properties += isoBox("irot", QByteArray(1, char(quarters))); // 2
    properties += ispe(tileWidth, tileHeight);                   // 3
    // Item 1, the grid, has two properties: its size, and the rotation with the top bit set, which
    // marks it as essential to showing the picture.
    associations += bigEndian(1, 2) + bigEndian(2, 1) + bigEndian(1, 1) + bigEndian(0x82, 1);
    infos += isoBox("infe", bigEndian(0x02000000, 4) + bigEndian(1, 2) + bigEndian(0, 2) +
                                QByteArray("grid\0", 5));
    // Tiles run row by row from the top left. A property number has 7 bits beside the essential
    // mark, so 4 + t may reach 127, which allows 124 tiles.
    for (int t = 0; t < tiles; ++t) {
        QImage tile(tileWidth, tileHeight, QImage::Format_RGB32);
        tile.fill(Qt::white);
        const QPoint corner((t % columns) * tileWidth, (t / columns) * tileHeight);
        // Pixels beyond the image's right and lower edges stay white.
        for (int y = 0; y < tileHeight; ++y)
            for (int x = 0; x < tileWidth; ++x)
                if (image.rect().contains(corner + QPoint(x, y)))
                    tile.setPixel(x, y, image.pixel(corner + QPoint(x, y)));
        const QByteArray encoded = heifBytes(tile, false);
        properties += isoBox("hvcC", boxContent(encoded, "hvcC"));
        const auto item = quint32(t + 2);
        associations +=
            bigEndian(item, 2) + bigEndian(2, 1) + bigEndian(0x80 | (4 + t), 1) + bigEndian(3, 1);
        infos += isoBox("infe", bigEndian(0x02000000, 4) + bigEndian(item, 2) + bigEndian(0, 2) +
                                    QByteArray("hvc1\0", 5));
        // Taken before the tile is appended, so this is where its data begins; meta gets each
        // length from the distance to the next offset.
        dataOffsets.push_back(data.size());
        data += boxContent(encoded, "mdat");
    }
    // The grid, item 1, refers to its tiles in order, and that order alone decides where each tile
    // is placed.
    QByteArray references = bigEndian(1, 2) + bigEndian(quint32(tiles), 2);
    for (int t = 0; t < tiles; ++t)
        references += bigEndian(quint32(t + 2), 2);
    // Rows and columns are stored less one, in a byte each, so 3 rows and 2 columns read 2, 1. The
    // zero flags mean 16-bit sizes, which limits each side of the image to 65535.
    const QByteArray grid = bigEndian(0, 1) + bigEndian(0, 1) + bigEndian(quint32(rows - 1), 1) +
                            bigEndian(quint32(columns - 1), 1) +
                            bigEndian(quint32(image.width()), 2) +
                            bigEndian(quint32(image.height()), 2);
    const QByteArray fileType = isoBox("ftyp", QByteArray("heic\0\0\0\0mif1heic", 16));
    // The locations are written twice: once to learn the meta box's size, then with the data's
    // offsets after it.
    const auto meta = [&](qsizetype dataStart) {
        // 0x44 gives offsets and lengths four bytes each; the zero after it leaves out base
        // offsets and indexes.
        QByteArray locations = bigEndian(0x01000000, 4) + bigEndian(0x44, 1) + bigEndian(0, 1) +
                               bigEndian(quint32(tiles + 1), 2);
        // The second number of each entry says where offsets count from: 1 for the grid, which
        // lies in the idat box, and 0 for the tiles, whose offsets count from the start of the
        // file.
        locations += bigEndian(1, 2) + bigEndian(1, 2) + bigEndian(0, 2) + bigEndian(1, 2) +
                     bigEndian(0, 4) + bigEndian(quint32(grid.size()), 4);
        for (int t = 0; t < tiles; ++t) {
            const qsizetype end = t + 1 < tiles ? dataOffsets[std::size_t(t + 1)] : data.size();
            locations += bigEndian(quint32(t + 2), 2) + bigEndian(0, 2) + bigEndian(0, 2) +
                         bigEndian(1, 2) +
                         bigEndian(quint32(dataStart + dataOffsets[std::size_t(t)]), 4) +
                         bigEndian(quint32(end - dataOffsets[std::size_t(t)]), 4);
        }
        return isoBox(
            "meta",
            bigEndian(0, 4) + isoBox("hdlr", bigEndian(0, 8) + "pict" + QByteArray(13, '\0')) +
                isoBox("pitm", bigEndian(0, 4) + bigEndian(1, 2)) + isoBox("iloc", locations) +
                isoBox("iinf", bigEndian(0, 4) + bigEndian(quint32(tiles + 1), 2) + infos) +
                isoBox("iref", bigEndian(0, 4) + isoBox("dimg", references)) +
                isoBox("iprp",
                       isoBox("ipco", properties) +
                           isoBox("ipma", bigEndian(0, 4) + bigEndian(quint32(tiles + 1), 4) +
                                              associations)) +
                isoBox("idat", grid));
    };
    // The offsets have a fixed width, so the meta box is equally long for any dataStart. The 8
    // skips the size and type of the mdat box, to reach its first byte of content.
    const qsizetype dataStart = fileType.size() + meta(0).size() + 8;
    return fileType + meta(dataStart) + isoBox("mdat", data);
}

QByteArray heicOfEmptyExtents(int items)
{
    // Offsets and lengths are declared zero bytes wide, so an extent takes up no room at all. Each
    // 8-byte entry below still announces 65535 of them: 100 items claim 6553500 extents in 800
    // bytes.
    QByteArray locations =
        bigEndian(0x01000000, 4) + bigEndian(0, 2) + bigEndian(quint32(items), 2);
    for (int i = 1; i <= items; ++i)
        locations += bigEndian(quint32(i), 2) + bigEndian(0, 4) + bigEndian(0xffff, 2);
    return isoBox("ftyp", QByteArray("heic\0\0\0\0mif1heic", 16)) +
           isoBox("meta", bigEndian(0, 4) + isoBox("pitm", bigEndian(0, 4) + bigEndian(1, 2)) +
                              isoBox("iloc", locations));
}

QByteArray heicGridOfOneTile(int configurationBytes)
{
    // 64 by 128 cells make 8192 uses of the same tile, for a picture of 1024 by 2048 pixels.
    const int columns = 64, rows = 128, side = 16;
    const QByteArray grid =
        bigEndian(0, 2) + bigEndian(quint32(rows - 1), 1) + bigEndian(quint32(columns - 1), 1) +
        bigEndian(quint32(columns * side), 2) + bigEndian(quint32(rows * side), 2);
    // A length of 12 and as many filler bytes: the shape of a coded unit, with no picture in it.
    const QByteArray tileData = bigEndian(12, 4) + QByteArray(12, '\x55');
    // 4:2:0 of 8 bits, lengths in four bytes, one array of one parameter set.
    const QByteArray configuration = QByteArray(16, '\0') + bigEndian(1, 1) + bigEndian(0, 4) +
                                     bigEndian(3, 1) + bigEndian(1, 1) + bigEndian(0x20, 1) +
                                     bigEndian(1, 2) + bigEndian(quint32(configurationBytes), 2) +
                                     QByteArray(configurationBytes, '\x40');
    const QByteArray properties =
        isoBox("ispe", bigEndian(0, 4) + bigEndian(side, 4) + bigEndian(side, 4)) +
        isoBox("hvcC", configuration);
    // The grid, item 1, gets no properties; the tile, item 2, gets the configuration (2) and then
    // its size (1).
    const QByteArray associations = bigEndian(0, 4) + bigEndian(2, 4) + bigEndian(1, 2) +
                                    bigEndian(0, 1) + bigEndian(2, 2) + bigEndian(2, 1) +
                                    bigEndian(2, 1) + bigEndian(1, 1);
    // Both items lie in the idat box, the 8 bytes of the grid first and the tile's 16 after them,
    // so no file offsets have to be worked out.
    const QByteArray locations =
        bigEndian(0x01000000, 4) + bigEndian(0x44, 1) + bigEndian(0, 1) + bigEndian(2, 2) +
        bigEndian(1, 2) + bigEndian(1, 2) + bigEndian(0, 2) + bigEndian(1, 2) + bigEndian(0, 4) +
        bigEndian(quint32(grid.size()), 4) + bigEndian(2, 2) + bigEndian(1, 2) + bigEndian(0, 2) +
        bigEndian(1, 2) + bigEndian(quint32(grid.size()), 4) +
        bigEndian(quint32(tileData.size()), 4);
    QByteArray references = bigEndian(1, 2) + bigEndian(quint32(columns * rows), 2);
    // Every cell names item 2, so a reader meets the one tile and its configuration 8192 times.
    for (int t = 0; t < columns * rows; ++t)
        references += bigEndian(2, 2);
    const auto info = [](quint32 item, const char *type) {
        return isoBox("infe", bigEndian(0x02000000, 4) + bigEndian(item, 2) + bigEndian(0, 2) +
                                  QByteArray(type, 4) + QByteArray(1, '\0'));
    };
    return isoBox("ftyp", QByteArray("heic\0\0\0\0mif1heic", 16)) +
           isoBox("meta",
                  bigEndian(0, 4) + isoBox("pitm", bigEndian(0, 4) + bigEndian(1, 2)) +
                      isoBox("iloc", locations) +
                      isoBox("iinf", bigEndian(0, 4) + bigEndian(2, 2) + info(1, "grid") +
                                         info(2, "hvc1")) +
                      isoBox("iref", bigEndian(0, 4) + isoBox("dimg", references)) +
                      isoBox("iprp", isoBox("ipco", properties) + isoBox("ipma", associations)) +
                      isoBox("idat", grid + tileData));
}

double meanDifference(const QImage &one, const QImage &other)
{
    // Gives the mean difference per colour channel, from 0 to 255: two solid pictures 30 apart in
    // red alone give 10. The other picture must be at least as large as one, whose size sets the
    // loops. The sum has 64 bits because 765 a pixel could pass 32 bits from about 2.8 million
    // pixels on.
    qint64 sum = 0;
    for (int y = 0; y < one.height(); ++y)
        for (int x = 0; x < one.width(); ++x) {
            const QRgb a = one.pixel(x, y);
            const QRgb b = other.pixel(x, y);
            sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                   std::abs(qBlue(a) - qBlue(b));
        }
    return double(sum) / (3.0 * one.width() * one.height());
}
