#include "formatdecoders.h"

#include "picturereading.h"
#include "stretch.h"
#include "surface.h"

#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

namespace {

/// HEIC and AVIF files: an ISO media file whose brands libheif decodes.
bool recognisesHeif(QByteArrayView head)
{
    return head.size() >= 12 && head.sliced(4, 4) == "ftyp" &&
           heif_check_filetype(reinterpret_cast<const uint8_t *>(head.data()), int(head.size())) ==
               heif_filetype_yes_supported;
}

heif_error heifError(heif_error_code code, const char *message)
{
    return {code, heif_suberror_Unspecified, message};
}

/// The HEVC decoder for libheif: libde265 with worker threads of its own where they start, on
/// the decoding thread alone where none does. libheif's own plug-in starts a worker for
/// libde265 and does not look whether it started; where no thread can be had (memory short),
/// the decoder then waits for ever for a worker that is not there.
namespace hevc {

const char *name()
{
    return "libde265 with checked worker threads";
}

void nothing()
{
}

int supports(heif_compression_format format)
{
    return format == heif_compression_HEVC ? 200 : 0; // above libheif's own, at 100
}

/// The threads of this process whose name is name.
int threadsNamed(const char *name)
{
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return 0;
    int count = 0;
    const int tasksFd = dirfd(tasks);
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        char path[sizeof task->d_name + 8];
        std::snprintf(path, sizeof path, "%s/comm", task->d_name);
        const int file = openat(tasksFd, path, O_RDONLY | O_CLOEXEC);
        if (file < 0)
            continue;
        char comm[32] = {};
        const ssize_t length = read(file, comm, sizeof comm - 1);
        close(file);
        if (length > 0 && comm[length - 1] == '\n')
            comm[length - 1] = '\0';
        count += std::strcmp(comm, name) == 0;
    }
    closedir(tasks);
    return count;
}

/// Starts up to wanted workers for decoder and tells whether at least one started. libde265
/// does not report a thread that fails to start, so the starting thread bears a name of its
/// own for the moment (a new thread takes its starter's name) and counts the threads that took
/// it.
bool startedWorkers(de265_decoder_context *decoder, int wanted)
{
    char ownName[16] = {};
    pthread_getname_np(pthread_self(), ownName, sizeof ownName);
    char mark[16];
    std::snprintf(mark, sizeof mark, "hevc %d", int(gettid()));
    pthread_setname_np(pthread_self(), mark);
    de265_start_worker_threads(decoder, wanted);
    pthread_setname_np(pthread_self(), ownName);
    return threadsNamed(mark) > 0;
}

/// Workers for one picture: enough that the long decode of a large photo spreads over the
/// cores left idle while only a few such pictures fit in memory at once, few enough that
/// pictures decoded side by side do not crowd the machine.
int workersWanted()
{
    return std::min(4, QThread::idealThreadCount());
}

heif_error newDecoder(void **decoder)
{
    auto *context = de265_new_decoder();
    const int wanted = workersWanted();
    if (context && wanted > 1 && !startedWorkers(context, wanted)) {
        // A decoder that counts on workers none of which started cannot decode; one that
        // decodes alone can.
        de265_free_decoder(context);
        context = de265_new_decoder();
    }
    *decoder = context;
    return context ? heifError(heif_error_Ok, "")
                   : heifError(heif_error_Memory_allocation_error, "no HEVC decoder");
}

void freeDecoder(void *decoder)
{
    de265_free_decoder(static_cast<de265_decoder_context *>(decoder));
}

heif_error failure(de265_error error)
{
    return heifError(error == DE265_ERROR_OUT_OF_MEMORY ? heif_error_Memory_allocation_error
                                                        : heif_error_Decoder_plugin_error,
                     de265_get_error_text(error));
}

/// libheif hands over NAL units, each after its length in four bytes, big-endian.
heif_error pushData(void *decoder, const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (std::size_t at = 0; at < size;) {
        if (size - at < 4)
            return heifError(heif_error_Decoder_plugin_error, "a NAL unit is cut short");
        const std::size_t length = std::size_t(bytes[at]) << 24 | std::size_t(bytes[at + 1]) << 16 |
                                   std::size_t(bytes[at + 2]) << 8 | bytes[at + 3];
        at += 4;
        if (length > size - at)
            return heifError(heif_error_Decoder_plugin_error, "a NAL unit is cut short");
        const de265_error error = de265_push_NAL(static_cast<de265_decoder_context *>(decoder),
                                                 bytes + at, int(length), 0, nullptr);
        if (!de265_isOK(error))
            return failure(error);
        at += length;
    }
    return heifError(heif_error_Ok, "");
}

/// A decoded picture's planes, copied into a picture of libheif's.
heif_error converted(const de265_image *picture, heif_image **out)
{
    const de265_chroma chroma = de265_get_chroma_format(picture);
    const heif_chroma heifChroma = chroma == de265_chroma_mono  ? heif_chroma_monochrome
                                   : chroma == de265_chroma_420 ? heif_chroma_420
                                   : chroma == de265_chroma_422 ? heif_chroma_422
                                                                : heif_chroma_444;
    const heif_error created = heif_image_create(
        de265_get_image_width(picture, 0), de265_get_image_height(picture, 0),
        chroma == de265_chroma_mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
        heifChroma, out);
    if (created.code != heif_error_Ok)
        return created;
    const heif_channel channels[] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    for (int c = 0; c < (chroma == de265_chroma_mono ? 1 : 3); ++c) {
        const int width = de265_get_image_width(picture, c);
        const int height = de265_get_image_height(picture, c);
        const int bits = de265_get_bits_per_pixel(picture, c);
        const heif_error added = heif_image_add_plane(*out, channels[c], width, height, bits);
        if (added.code != heif_error_Ok)
            return added;
        int from = 0, to = 0;
        const uint8_t *source = de265_get_image_plane(picture, c, &from);
        uint8_t *destination = heif_image_get_plane(*out, channels[c], &to);
        const std::size_t rowBytes = std::size_t(width) * std::size_t((bits + 7) / 8);
        for (int y = 0; y < height; ++y)
            std::copy_n(source + std::ptrdiff_t(y) * from, rowBytes,
                        destination + std::ptrdiff_t(y) * to);
    }
    return heifError(heif_error_Ok, "");
}

heif_error decodeImage(void *decoder, heif_image **out)
{
    auto *context = static_cast<de265_decoder_context *>(decoder);
    *out = nullptr;
    de265_flush_data(context);
    for (int more = 1; more;) {
        more = 0;
        const de265_error error = de265_decode(context, &more);
        if (error == DE265_ERROR_WAITING_FOR_INPUT_DATA)
            break;
        if (!de265_isOK(error))
            return failure(error);
        if (const de265_image *picture = de265_get_next_picture(context)) {
            if (*out)
                heif_image_release(*out);
            const heif_error result = converted(picture, out);
            de265_release_next_picture(context);
            if (result.code != heif_error_Ok)
                return result;
        }
    }
    return *out ? heifError(heif_error_Ok, "")
                : heifError(heif_error_Decoder_plugin_error, "no picture decoded");
}

void setStrict(void *, int)
{
}

const heif_decoder_plugin Plugin{3,           name,       nothing,          nothing,
                                 supports,    newDecoder, freeDecoder,      pushData,
                                 decodeImage, setStrict,  "mosark-libde265"};

} // namespace hevc

/// libheif's plug-ins (its HEVC and AV1 decoders), loaded once for the program.
void initialiseLibheif()
{
    static const bool initialised = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)initialised;
}

/// Throws what a libheif failure means: memory that cannot be had, or a damaged file.
void check(const heif_error &error, const QString &path)
{
    if (error.code == heif_error_Ok)
        return;
    if (error.code == heif_error_Memory_allocation_error)
        throw std::bad_alloc();
    throw damagedPicture(path, QString::fromUtf8(error.message));
}

/// The primary picture of a HEIF file held in memory.
struct PrimaryPicture
{
    std::unique_ptr<heif_context, void (*)(heif_context *)> context{heif_context_alloc(),
                                                                    &heif_context_free};
    std::unique_ptr<const heif_image_handle, void (*)(const heif_image_handle *)> handle{
        nullptr, &heif_image_handle_release};

    PrimaryPicture(const QByteArray &contents, const QString &path)
    {
        initialiseLibheif();
        if (!context)
            throw std::bad_alloc();
        check(heif_register_decoder(context.get(), &hevc::Plugin), path);
        // The tiles of a grid on this thread too: the program decodes pictures side by side,
        // and a thread that cannot be started must not end the decoding.
        heif_context_set_max_decoding_threads(context.get(), 0);
        check(heif_context_read_from_memory_without_copy(context.get(), contents.constData(),
                                                         std::size_t(contents.size()), nullptr),
              path);
        heif_image_handle *primary = nullptr;
        check(heif_context_get_primary_image_handle(context.get(), &primary), path);
        handle.reset(primary);
    }

    /// Its size with its transforms (turns, mirrors, crops) applied.
    QSize size() const
    {
        return QSize(heif_image_handle_get_width(handle.get()),
                     heif_image_handle_get_height(handle.get()));
    }
};

StoredPicture examineHeif(const OpenedPictureFile &file, const QString &path)
{
    StoredPicture picture;
    picture.contents = file.contents();
    const PrimaryPicture primary(picture.contents, path);
    // libheif turns the picture upright itself, and decodes it whole: the decoder's frame and
    // libheif's copy of its colour planes (4:2:0 of one or two bytes a sample, and the decoder's
    // notes on its blocks), then the picture in RGB; 6 bytes a pixel for 8 bits, as measured
    // on a phone's 12 Mpixel photo, besides the file.
    picture.size = primary.size();
    const qint64 pixels = qint64(picture.size.width()) * picture.size.height();
    const qint64 sampleBytes =
        heif_image_handle_get_luma_bits_per_pixel(primary.handle.get()) > 8 ? 2 : 1;
    picture.workingBytes =
        picture.contents.size() + (3 + 3 * sampleBytes) * pixels + (qint64(2) << 20);
    return picture;
}

QImage loadHeif(const OpenedPictureFile &, const StoredPicture &picture, QRect area, QSize size,
                const QString &path)
{
    const PrimaryPicture primary(picture.contents, path);
    const bool alpha = heif_image_handle_has_alpha_channel(primary.handle.get());
    heif_image *decoded = nullptr;
    check(heif_decode_image(primary.handle.get(), &decoded, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                            nullptr),
          path);
    const std::unique_ptr<const heif_image, void (*)(const heif_image *)> image(
        decoded, &heif_image_release);
    int stride = 0;
    const uint8_t *pixels =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const QSize decodedSize(heif_image_get_width(image.get(), heif_channel_interleaved),
                            heif_image_get_height(image.get(), heif_channel_interleaved));
    if (!pixels || decodedSize != picture.size)
        throw damagedPicture(path, QStringLiteral("its picture does not match its header"));

    RowStretch stretch(picture.size, area, size);
    std::vector<QRgb> line(static_cast<std::size_t>(picture.size.width()));
    const int channels = alpha ? 4 : 3;
    for (int y = 0; y < picture.size.height(); ++y) {
        const uint8_t *row = pixels + qsizetype(y) * stride;
        for (std::size_t x = 0; x < line.size(); ++x, row += channels)
            line[x] =
                alpha ? overWhite(row[0], row[1], row[2], row[3]) : qRgb(row[0], row[1], row[2]);
        stretch.addRow(line.data());
    }
    return stretch.result();
}

} // namespace

const StreamedFormat HeifFormat{recognisesHeif, examineHeif, nullptr, loadHeif};
