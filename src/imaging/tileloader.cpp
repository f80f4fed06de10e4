#include "tileloader.h"

#include "decodingbudget.h"
#include "decodingscope.h"
#include "orientation.h"
#include "picturereading.h"
#include "platform/joberror.h"
#include "progressivejpeg.h"
#include "streameddecoding.h"
#include "stretch.h"
#include "surface.h"
#include "turbojpegerrors.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

using Decoder = std::unique_ptr<void, int (*)(tjhandle)>;

bool looksLikeJpeg(QByteArrayView data)
{
    return data.size() >= 3 && uchar(data[0]) == 0xff && uchar(data[1]) == 0xd8 &&
           uchar(data[2]) == 0xff;
}

/// Calls visit(marker, segment) for each marker segment of the JPEG that data begins, up to the
/// first scan, the end of the picture or of data, a segment clipped to data; stops when visit
/// returns false.
template<typename Visit> void forEachJpegSegment(QByteArrayView data, Visit &&visit)
{
    const auto byte = [&data](qsizetype at) { return int(uchar(data[at])); };
    qsizetype at = 2; // past the start of image
    while (at + 4 <= data.size() && byte(at) == 0xff) {
        const int marker = byte(at + 1);
        if (marker == 0xff) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0xda || marker == 0xd9) // the first scan, or the end
            return;
        const qsizetype length = byte(at + 2) << 8 | byte(at + 3);
        const QByteArrayView segment = data.sliced(at + 4).first(
            std::min(std::max<qsizetype>(length - 2, 0), data.size() - at - 4));
        if (!visit(marker, segment))
            return;
        at += 2 + length;
    }
}

/// The orientation mark of a JPEG, read as Qt's JPEG reader reads it (the last EXIF block
/// before the first scan), so that a JPEG comes out upright the same whether libjpeg-turbo or
/// Qt's reader decodes it. Read here rather than through Qt's reader: its plug-in lookup takes
/// a lock that a failed allocation on another thread can leave taken for ever.
Orientation jpegOrientation(QByteArrayView data)
{
    Orientation orientation = QImageIOHandler::TransformationNone;
    forEachJpegSegment(data, [&orientation](int marker, QByteArrayView segment) {
        if (marker == 0xe1 && segment.startsWith(QByteArrayView("Exif\0\0", 6)))
            orientation = exifOrientation(segment.sliced(6));
        return true;
    });
    return orientation;
}

/// The DCT scale 1/denominator that decodes area for size: the smallest of 1/1, 1/2, 1/4 and
/// 1/8 that keeps at least twice size in either direction. At a scale that gives barely size,
/// each pixel of the result is about one 8 x 8 block's mean, whose error against the full
/// picture's area average shows (a few levels on average); twice the size keeps it below one.
int dctDenominator(QSize area, QSize size)
{
    int denominator = 1;
    while (denominator < 8 &&
           (area.width() + 2 * denominator - 1) / (2 * denominator) >= 2 * size.width() &&
           (area.height() + 2 * denominator - 1) / (2 * denominator) >= 2 * size.height())
        denominator *= 2;
    return denominator;
}

/// What a JPEG's frame header says.
struct JpegFrame
{
    QSize size;
    /// Samples of all components for each pixel, in sixty-fourths: 96 for the usual 4:2:0
    /// colour, 192 for 4:4:4, 64 for grey.
    int samplesPer64Pixels = 0;
    /// The coefficients that a progressive frame keeps at 1/8, likewise: for a Huffman-coded
    /// one, one a block of the components that decode from their DC alone. 33 for 4:2:0.
    int eighthCoefficientsPer64Pixels = 0;
    bool progressive = false;
};

/// The frame header of the JPEG that head begins; none when head holds no frame header before
/// the first scan.
std::optional<JpegFrame> jpegFrame(QByteArrayView head)
{
    std::optional<JpegFrame> frame;
    forEachJpegSegment(head, [&frame](int marker, QByteArrayView segment) {
        if (marker < 0xc0 || marker > 0xcf || marker == 0xc4 || marker == 0xc8 || marker == 0xcc)
            return true; // not a frame header
        const auto byte = [&segment](qsizetype at) { return int(uchar(segment[at])); };
        const auto word = [&byte](qsizetype at) { return byte(at) << 8 | byte(at + 1); };
        // Precision, height, width, the number of components, then for each its id and its
        // horizontal and vertical sampling factors.
        const int components = segment.size() >= 6 ? byte(5) : 0;
        if (components == 0 || 6 + 3 * components > segment.size())
            return false;
        const auto sampling = [&](int k) { return byte(7 + 3 * k); };
        int largestH = 1, largestV = 1;
        for (int k = 0; k < components; ++k) {
            largestH = std::max(largestH, sampling(k) >> 4);
            largestV = std::max(largestV, sampling(k) & 15);
        }
        int samples = 0, eighthCoefficients = 0;
        for (int k = 0; k < components; ++k) {
            const int h = sampling(k) >> 4, v = sampling(k) & 15;
            samples += 64 * h * v / (largestH * largestV);
            eighthCoefficients += marker == 0xc2 && decodesFromDcAtEighth(h, v, largestH, largestV)
                                      ? (h * v + largestH * largestV - 1) / (largestH * largestV)
                                      : 64 * h * v / (largestH * largestV);
        }
        const bool progressive =
            marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
        frame = JpegFrame{QSize(word(3), word(1)), samples, eighthCoefficients, progressive};
        return false;
    });
    return frame;
}

/// The bytes a pixel that Qt's reader takes to decode a picture in format: the picture itself,
/// and its copy in Format_RGB32 unless it is decoded so; eight when the reader cannot tell.
qint64 pictureBytesPerPixel(QImage::Format format)
{
    if (format == QImage::Format_RGB32)
        return 4;
    if (format == QImage::Format_Invalid)
        return 8;
    return (QImage::toPixelFormat(format).bitsPerPixel() + 7) / 8 + 4;
}

/// The memory that loading the picture of an opened file at size takes, from its header: a
/// JPEG's data, its picture at the reduced scale and, for a progressive one, the coefficients
/// of the whole picture that its scans refine, two bytes each (at 1/8 only those that
/// decodeProgressiveEighth() keeps: the rare damaged or incomplete file that it leaves to
/// TurboJPEG takes the rest on top of its share); for a picture that Qt's
/// readers decode, as it is read from the file, what pictureBytesPerPixel() says. A picture that
/// claims no size takes the whole budget. Throws NotAPicture for a size out of proportion to the
/// file.
qint64 loadingBytes(const OpenedPictureFile &file, const QString &path, QSize size, Framing framing)
{
    const qint64 fileBytes = file.size();
    const qint64 resultBytes = 4 * qint64(size.width()) * size.height();
    const QByteArrayView head = file.head(OpenedPictureFile::FirstReadBytes);
    if (looksLikeJpeg(head)) {
        const std::optional<JpegFrame> frame = jpegFrame(head);
        if (!frame)
            return DecodingBudgetBytes;
        refuseOutOfProportion(frame->size, fileBytes, path);
        // The orientation mark is not known yet: the finer of the scales for either turn.
        const QSize stored = frame->size;
        const qint64 denominator =
            std::min(dctDenominator(framedArea(stored, size, framing).size(), size),
                     dctDenominator(framedArea(stored, size.transposed(), framing).size(),
                                    size.transposed()));
        const qint64 scaledPixels = (stored.width() + denominator - 1) / denominator *
                                    ((stored.height() + denominator - 1) / denominator);
        const qint64 pixels = qint64(stored.width()) * stored.height();
        const int coefficientsPer64Pixels =
            denominator == 8 ? frame->eighthCoefficientsPer64Pixels : frame->samplesPer64Pixels;
        const qint64 coefficients =
            frame->progressive ? 2 * pixels * coefficientsPer64Pixels / 64 : 0;
        return fileBytes + 4 * scaledPixels + coefficients + resultBytes;
    }
    QByteArray headBytes = QByteArray::fromRawData(head.data(), head.size());
    QBuffer buffer(&headBytes);
    buffer.open(QIODevice::ReadOnly);
    const DecodingScope scope(path);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QSize claimed = reader.size();
    if (!claimed.isValid())
        return DecodingBudgetBytes;
    refuseOutOfProportion(claimed, fileBytes, path);
    return pictureBytesPerPixel(reader.imageFormat()) * qint64(claimed.width()) * claimed.height() +
           resultBytes;
}

} // namespace

/// A JPEG as libjpeg-turbo reads it: its bytes, its size as stored and its orientation mark.
struct PictureFile::Jpeg
{
    Decoder decoder{tjInitDecompress(), &tjDestroy};
    QByteArrayView data; // in the file's block
    QSize storedSize;
    Orientation orientation;

    /// Area (of the stored picture) decoded at the smallest DCT scale that still covers size,
    /// into pixels; a null image when libjpeg-turbo cannot decode it.
    DecodedPicture decoded(QRect area, QSize size, ReusedBlock &pixels) const
    {
        const int denominator = dctDenominator(area.size(), size);
        const tjscalingfactor factor{1, denominator};
        const int scaledWidth = TJSCALED(storedSize.width(), factor);
        const int scaledHeight = TJSCALED(storedSize.height(), factor);

        const qsizetype stride = 4 * qsizetype(scaledWidth);
        auto *bits = reinterpret_cast<uchar *>(pixels.reserved(stride * scaledHeight));
        const QImage image(bits, scaledWidth, scaledHeight, stride, QImage::Format_RGB32);
        if (image.isNull())
            throw std::bad_alloc();
        // Format_RGB32 is 0xffRRGGBB in native order: B, G, R, X in memory on little-endian
        // machines.
        static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
        if (denominator == 8 &&
            decodeProgressiveEighth(data, bits, QSize(scaledWidth, scaledHeight), stride))
            return {image, denominator, storedSize};
        if (tjDecompress2(decoder.get(), bytes(), length(), bits, scaledWidth, int(stride),
                          scaledHeight, TJPF_BGRX, 0) != 0 &&
            tjGetErrorCode(decoder.get()) == TJERR_FATAL) {
            if (failedForMemory(decoder.get()))
                throw std::bad_alloc();
            return {};
        }
        return {image, denominator, storedSize};
    }

    const unsigned char *bytes() const
    {
        return reinterpret_cast<const unsigned char *>(data.constData());
    }
    unsigned long length() const { return static_cast<unsigned long>(data.size()); }
};

PictureFile::PictureFile(const QString &path)
    : m_ownedFile(std::make_unique<OpenedPictureFile>(path)), m_path(path)
{
    read(*m_ownedFile);
}

PictureFile::PictureFile(const OpenedPictureFile &file, const QString &path) : m_path(path)
{
    read(file);
}

void PictureFile::read(const OpenedPictureFile &file)
{
    const QByteArrayView head = file.head(SignatureBytes);
    if (const StreamedFormat *format = streamedFormatOf(head)) {
        m_streamed = std::make_unique<StreamedPicture>(*format, file, m_path);
        return;
    }
    if (looksLikeJpeg(head) && readJpeg(file.contents()))
        return;
    // Qt's readers take the file as they go: a BMP's pixels are never in memory twice.
    QFile device;
    file.openForQt(device);
    m_decoded = decodePicture(device, file.size(), m_path);
}

bool PictureFile::readJpeg(QByteArrayView contents)
{
    auto jpeg = std::make_unique<Jpeg>();
    if (!jpeg->decoder)
        throw std::bad_alloc();
    jpeg->data = contents;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    // A picture claiming more than a surface holds is refused by loadPicture, as any picture
    // claiming that size is.
    const bool header = tjDecompressHeader3(jpeg->decoder.get(), jpeg->bytes(), jpeg->length(),
                                            &width, &height, &subsampling, &colourspace) == 0;
    if (!header && failedForMemory(jpeg->decoder.get()))
        throw std::bad_alloc();
    if (!header || width <= 0 || height <= 0 || qint64(width) * height > MaxSurfacePixels)
        return false;
    jpeg->storedSize = QSize(width, height);
    refuseOutOfProportion(jpeg->storedSize, jpeg->data.size(), m_path);
    jpeg->orientation = jpegOrientation(jpeg->data);
    m_jpeg = std::move(jpeg);
    return true;
}

PictureFile::~PictureFile() = default;

QSize PictureFile::size() const
{
    if (m_streamed)
        return m_streamed->size();
    if (!m_jpeg)
        return m_decoded.size();
    return m_jpeg->orientation & QImageIOHandler::TransformationRotate90
               ? m_jpeg->storedSize.transposed()
               : m_jpeg->storedSize;
}

QImage PictureFile::loaded(QSize size, Framing framing) const
{
    if (size.isEmpty())
        return {};
    return stretchedTo(size, framing);
}

QImage PictureFile::stretchedTo(QSize size, Framing framing) const
{
    if (m_streamed)
        return m_streamed->loaded(size, framing);
    QImage decoded = m_decoded;
    if (m_jpeg) {
        // Stretched as stored and turned upright afterwards: the same pixels as turning the
        // whole picture first, for a fraction of the work.
        const Orientation orientation = m_jpeg->orientation;
        const QSize storedTarget =
            orientation & QImageIOHandler::TransformationRotate90 ? size.transposed() : size;
        const QRect area =
            storedArea(framedArea(this->size(), size, framing), m_jpeg->storedSize, orientation);
        ReusedBlock pixels(ReusedBlock::Kind::DecodedPixels);
        const DecodedPicture picture = m_jpeg->decoded(area, storedTarget, pixels);
        if (!picture.image.isNull())
            return oriented(stretched(picture, area, storedTarget), orientation);
        // libjpeg-turbo gave up: Qt's reader has its own go, on the bytes already read.
        QByteArray data = QByteArray::fromRawData(m_jpeg->data.data(), m_jpeg->data.size());
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        decoded = decodePicture(buffer, m_jpeg->data.size(), m_path);
    }
    return stretched(DecodedPicture{decoded, 1, decoded.size()},
                     framedArea(decoded.size(), size, framing), size);
}

QImage loadTile(const QString &path, QSize tileSize, Framing framing)
{
    try {
        const OpenedPictureFile file(path);
        if (const StreamedFormat *format = streamedFormatOf(file.head(SignatureBytes))) {
            const StreamedPicture picture(*format, file, path);
            if (tileSize.isEmpty())
                return {};
            const DecodingAdmission admission(picture.loadingBytes(tileSize, framing));
            return picture.loaded(tileSize, framing);
        }
        const DecodingAdmission admission(loadingBytes(file, path, tileSize, framing));
        return PictureFile(file, path).loaded(tileSize, framing);
    } catch (const JobError &error) {
        // A source picture is only ever needed at tile size: one too large to decode here is
        // an unreadable source, skipped like any other, rather than the end of the job.
        if (error.code() != ErrorCode::SurfaceTooLarge)
            throw;
        throw JobError(ErrorCode::NotAPicture, error.description());
    }
}

FileStamp fileStamp(const QString &path)
{
    return fileStamp(AT_FDCWD, QFile::encodeName(path).constData());
}

FileStamp fileStamp(int folder, const char *name)
{
    struct statx status
    {
    };
    if (::statx(folder, name, 0, STATX_BASIC_STATS | STATX_BTIME, &status) != 0)
        return {};
    const auto nanoseconds = [](const statx_timestamp &time) {
        return qint64(time.tv_sec) * 1000000000 + qint64(time.tv_nsec);
    };
    return {makedev(status.stx_dev_major, status.stx_dev_minor),
            quint64(status.stx_ino),
            qint64(status.stx_size),
            nanoseconds(status.stx_mtime),
            nanoseconds(status.stx_ctime),
            status.stx_mask & STATX_BTIME ? nanoseconds(status.stx_btime) : -1};
}
