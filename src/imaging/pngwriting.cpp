#include "pngwriting.h"

#include "platform/parallel.h"

#include <QIODevice>
#include <QImage>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

namespace {

/// Bytes a pixel: red, green and blue, 8 bits each.
constexpr qsizetype Bpp = 3;
/// The raw rows of a band come to about this many bytes: enough bands for every core, each
/// long enough that the restarts between them cost next to nothing.
constexpr qsizetype BandBytes = qsizetype(512) << 10;
/// How far back a deflate stream may refer; a band is primed with that much of the one before.
constexpr qsizetype WindowBytes = 32768;
/// With filtered rows, zlib's level 4 makes files the size of libpng's default level 6 (within
/// a percent on photos) in a third of the time.
constexpr int CompressionLevel = 4;

using Bytes = std::vector<uchar>;

/// A row of RGB bytes behind Bpp zero bytes, so that the byte to the left of the first pixel
/// reads as 0, as the filters want it.
class RgbRow
{
public:
    explicit RgbRow(int width) : m_bytes(Bpp + Bpp * qsizetype(width), 0) {}

    void fill(const QImage &image, int y)
    {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        uchar *out = data();
        const int width = image.width();
        for (int x = 0; x < width; ++x) {
            out[Bpp * x] = uchar(qRed(line[x]));
            out[Bpp * x + 1] = uchar(qGreen(line[x]));
            out[Bpp * x + 2] = uchar(qBlue(line[x]));
        }
    }
    const uchar *data() const { return m_bytes.data() + Bpp; }
    uchar *data() { return m_bytes.data() + Bpp; }
    void swap(RgbRow &other) { m_bytes.swap(other.m_bytes); }

private:
    Bytes m_bytes;
};

uchar paeth(int left, int up, int upLeft)
{
    const int estimate = left + up - upLeft;
    const int toLeft = std::abs(estimate - left);
    const int toUp = std::abs(estimate - up);
    const int toUpLeft = std::abs(estimate - upLeft);
    if (toLeft <= toUp && toLeft <= toUpLeft)
        return uchar(left);
    return uchar(toUp <= toUpLeft ? up : upLeft);
}

/// Writes row less predict's guess into out and returns the sum of the results' magnitudes
/// as signed bytes, the measure by which libpng picks a filter.
template<typename Predict>
quint64 filtered(const uchar *up, const uchar *row, qsizetype length, uchar *out, Predict predict)
{
    quint64 cost = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const uchar value = uchar(row[i] - predict(row[i - Bpp], up[i], up[i - Bpp]));
        out[i] = value;
        cost += value < 128 ? value : 256 - value;
    }
    return cost;
}

/// Appends row, filtered against up by whichever of the five filters leaves the smallest sum,
/// behind its filter type.
void appendFiltered(const RgbRow &up, const RgbRow &row, qsizetype length,
                    std::array<Bytes, 5> &candidates, Bytes &out)
{
    const uchar *u = up.data();
    const uchar *r = row.data();
    const std::array<quint64, 5> costs = {
        filtered(u, r, length, candidates[0].data(), [](int, int, int) { return 0; }),
        filtered(u, r, length, candidates[1].data(), [](int left, int, int) { return left; }),
        filtered(u, r, length, candidates[2].data(), [](int, int upper, int) { return upper; }),
        filtered(u, r, length, candidates[3].data(),
                 [](int left, int upper, int) { return (left + upper) / 2; }),
        filtered(u, r, length, candidates[4].data(), paeth),
    };
    const auto best = std::ranges::min_element(costs) - costs.begin();
    out.push_back(uchar(best));
    out.insert(out.end(), candidates[best].begin(), candidates[best].end());
}

/// One band's part of the zlib stream: its deflated rows, and the Adler-32 and length of the
/// filtered rows they hold.
struct DeflatedBand
{
    Bytes deflated;
    uLong adler = 0;
    qsizetype length = 0;
};

/// Deflates data on from dictionary, the bytes before it in the stream, as a raw deflate
/// stream that ends on a byte boundary (a sync flush) or, for the last band, ends the stream.
Bytes deflated(const uchar *dictionary, qsizetype dictionaryLength, const uchar *data,
               qsizetype length, bool last)
{
    z_stream stream{};
    if (deflateInit2(&stream, CompressionLevel, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK)
        throw std::bad_alloc();
    struct End
    {
        z_stream &stream;
        ~End() { deflateEnd(&stream); }
    } end{stream};
    if (dictionaryLength > 0)
        deflateSetDictionary(&stream, dictionary, uInt(dictionaryLength));

    Bytes out(deflateBound(&stream, uLong(length)) + 16);
    stream.next_in = const_cast<uchar *>(data);
    stream.avail_in = uInt(length);
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = uInt(out.size() - stream.total_out);
        const int result = deflate(&stream, flush);
        if (result == Z_MEM_ERROR)
            throw std::bad_alloc();
        // Done once the input is used up and the flush or the end has fitted in.
        if (result == Z_STREAM_END || (!last && stream.avail_in == 0 && stream.avail_out > 0))
            break;
        out.resize(out.size() * 2);
    }
    out.resize(stream.total_out);
    return out;
}

/// Filters and deflates rows [first, first + rows). The rows that end the band before it are
/// filtered again, so that each band is primed with the bytes before it without waiting for
/// another band.
DeflatedBand deflatedBand(const QImage &image, int first, int rows)
{
    const qsizetype length = Bpp * qsizetype(image.width());
    const qsizetype filteredRowLength = 1 + length;
    const int primingRows =
        int(std::min<qsizetype>(first, (WindowBytes + filteredRowLength - 1) / filteredRowLength));

    RgbRow up(image.width());
    RgbRow row(image.width());
    std::array<Bytes, 5> candidates;
    for (Bytes &candidate : candidates)
        candidate.resize(length);
    Bytes filteredRows;
    filteredRows.reserve((primingRows + rows) * filteredRowLength);
    const int start = first - primingRows;
    if (start > 0)
        up.fill(image, start - 1);
    for (int y = start; y < first + rows; ++y) {
        row.fill(image, y);
        appendFiltered(up, row, length, candidates, filteredRows);
        up.swap(row);
    }

    const qsizetype primingBytes = primingRows * filteredRowLength;
    const qsizetype dictionaryLength = std::min(primingBytes, WindowBytes);
    DeflatedBand band;
    const uchar *data = filteredRows.data() + primingBytes;
    band.length = qsizetype(filteredRows.size()) - primingBytes;
    band.adler = adler32(adler32(0, nullptr, 0), data, uInt(band.length));
    band.deflated = deflated(data - dictionaryLength, dictionaryLength, data, band.length,
                             first + rows == image.height());
    return band;
}

bool writeChunk(QIODevice &file, const char (&type)[5], const uchar *data, qsizetype length)
{
    uchar head[8];
    qToBigEndian(quint32(length), head);
    std::copy(type, type + 4, head + 4);
    uLong crc = crc32(crc32(0, nullptr, 0), head + 4, 4);
    if (length > 0) // a null data resets the sum
        crc = crc32(crc, data, uInt(length));
    uchar tail[4];
    qToBigEndian(quint32(crc), tail);
    return file.write(reinterpret_cast<const char *>(head), 8) == 8 &&
           (length == 0 || file.write(reinterpret_cast<const char *>(data), length) == length) &&
           file.write(reinterpret_cast<const char *>(tail), 4) == 4;
}

/// Chunks hold at most 2^31 - 1 bytes; a long stream is split over several IDAT chunks.
bool writeImageData(QIODevice &file, const Bytes &data)
{
    constexpr qsizetype ChunkBytes = qsizetype(1) << 30;
    for (qsizetype done = 0; done < qsizetype(data.size()); done += ChunkBytes) {
        if (!writeChunk(file, "IDAT", data.data() + done,
                        std::min(ChunkBytes, qsizetype(data.size()) - done)))
            return false;
    }
    return true;
}

} // namespace

std::optional<QString> writePng(const QImage &image, QIODevice &file, int bandRows)
{
    const int height = image.height();
    const qsizetype filteredRowLength = 1 + Bpp * qsizetype(image.width());
    if (bandRows <= 0)
        bandRows = int(std::clamp<qsizetype>(BandBytes / filteredRowLength, 1, height));
    const int bandCount = (height + bandRows - 1) / bandRows;

    static const uchar Signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uchar header[13];
    qToBigEndian(quint32(image.width()), header);
    qToBigEndian(quint32(height), header + 4);
    header[8] = 8;  // bits a channel
    header[9] = 2;  // RGB
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filters
    header[12] = 0; // not interlaced
    if (file.write(reinterpret_cast<const char *>(Signature), sizeof Signature) !=
            sizeof Signature ||
        !writeChunk(file, "IHDR", header, sizeof header))
        return file.errorString();

    // Bands are made a few per thread at a time and written in order, so that no more than
    // those are held however large the picture.
    const int bandsAtOnce = 4 * workerThreadCount();
    std::vector<DeflatedBand> bands;
    uLong adler = adler32(0, nullptr, 0);
    for (int firstBand = 0; firstBand < bandCount; firstBand += bandsAtOnce) {
        bands.resize(std::min(bandsAtOnce, bandCount - firstBand));
        parallelFor(int(bands.size()), [&](int k) {
            const int first = (firstBand + k) * bandRows;
            bands[k] = deflatedBand(image, first, std::min(bandRows, height - first));
        });
        for (std::size_t k = 0; k < bands.size(); ++k) {
            const int index = firstBand + int(k);
            Bytes &deflated = bands[k].deflated;
            adler = adler32_combine(adler, bands[k].adler, z_off_t(bands[k].length));
            if (index == 0) {
                // The zlib header: deflate with a 32 KiB window, at a fast level.
                static const uchar ZlibHeader[] = {0x78, 0x5e};
                deflated.insert(deflated.begin(), std::begin(ZlibHeader), std::end(ZlibHeader));
            }
            if (index == bandCount - 1) {
                uchar trailer[4];
                qToBigEndian(quint32(adler), trailer);
                deflated.insert(deflated.end(), std::begin(trailer), std::end(trailer));
            }
            if (!writeImageData(file, deflated))
                return file.errorString();
            bands[k] = {};
        }
    }
    if (!writeChunk(file, "IEND", nullptr, 0))
        return file.errorString();
    return std::nullopt;
}
