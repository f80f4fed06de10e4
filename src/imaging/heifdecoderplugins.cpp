#include "heifdecoderplugins.h"

#include "surface.h"

#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dav1d/dav1d.h>
#include <libde265/de265.h>

namespace {

heif_error heifError(heif_error_code code, const char *message)
{
    return {code, heif_suberror_Unspecified, message};
}

const heif_error Done = heifError(heif_error_Ok, "");

/// Workers for one picture: enough that the long decode of a large photo spreads over the
/// cores left idle while only a few such pictures fit in memory at once, few enough that
/// pictures decoded side by side do not crowd the machine. libde265 shares a picture out by
/// rows of blocks, which a phone's 12 Mpixel photo decodes 2.4 times as fast on 4 workers as on
/// one, and a folder of them with photos of other kinds a fifth faster again on 8 than on 4.
/// None where memory is limited: libde265's workers cannot report an allocation that fails (it
/// ends the process).
int workersWanted()
{
    return memoryLimited() ? 1 : std::min(8, workerThreadCount());
}

/// One plane of a decoded picture where the decoder holds it.
struct Plane
{
    int width = 0;
    int height = 0;
    int bits = 0;
    const uint8_t *source = nullptr;
    std::ptrdiff_t stride = 0;
};

/// Releases the picture out holds, if any, and leaves out empty. libheif frees a decoder that
/// reports an error but never the picture it was handed, so every error return goes through
/// here.
heif_error withoutPicture(heif_image **out, heif_error error)
{
    if (*out)
        heif_image_release(*out);
    *out = nullptr;
    return error;
}

/// A picture of libheif's as large as its first plane, the planes (luma, then the chroma ones
/// where there are) copied into it. On an error out may hold a part-made picture.
heif_error copied(heif_chroma chroma, std::span<const Plane> planes, heif_image **out)
{
    const heif_error created = heif_image_create(
        planes[0].width, planes[0].height,
        chroma == heif_chroma_monochrome ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
        chroma, out);
    if (created.code != heif_error_Ok)
        return created;
    const heif_channel channels[] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    const heif_channel *channel = channels;
    for (const Plane &plane : planes) {
        const heif_error added =
            heif_image_add_plane(*out, *channel, plane.width, plane.height, plane.bits);
        if (added.code != heif_error_Ok)
            return added;
        int to = 0;
        uint8_t *destination = heif_image_get_plane(*out, *channel++, &to);
        const std::size_t rowBytes = std::size_t(plane.width) * std::size_t((plane.bits + 7) / 8);
        for (int y = 0; y < plane.height; ++y)
            std::copy_n(plane.source + std::ptrdiff_t(y) * plane.stride, rowBytes,
                        destination + std::ptrdiff_t(y) * to);
    }
    return Done;
}

void nothing()
{
}

void setStrict(void *, int)
{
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
/// it. The name holds the number of the call, so that the workers of an earlier decoder, which
/// keep their name, are never counted, whichever thread started them.
bool startedWorkers(de265_decoder_context *decoder, int wanted)
{
    static std::atomic<unsigned> calls = 0;
    char ownName[16] = {};
    pthread_getname_np(pthread_self(), ownName, sizeof ownName);
    char mark[16]; // "hevc " and up to ten digits
    std::snprintf(mark, sizeof mark, "hevc %u", calls++);
    pthread_setname_np(pthread_self(), mark);
    de265_start_worker_threads(decoder, wanted);
    pthread_setname_np(pthread_self(), ownName);
    return threadsNamed(mark) > 0;
}

heif_error newDecoder(void **decoder)
{
    *decoder = newHevcDecoder(HevcThreads::Workers);
    return *decoder ? Done : heifError(heif_error_Memory_allocation_error, "no HEVC decoder");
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
    const de265_error error = pushHevcUnits(static_cast<de265_decoder_context *>(decoder),
                                            static_cast<const uint8_t *>(data), size, 4);
    return de265_isOK(error) ? Done : failure(error);
}

/// A decoded picture's planes, copied into a picture of libheif's.
heif_error converted(const de265_image *picture, heif_image **out)
{
    const de265_chroma chroma = de265_get_chroma_format(picture);
    const heif_chroma heifChroma = chroma == de265_chroma_mono  ? heif_chroma_monochrome
                                   : chroma == de265_chroma_420 ? heif_chroma_420
                                   : chroma == de265_chroma_422 ? heif_chroma_422
                                                                : heif_chroma_444;
    Plane planes[3];
    const int count = chroma == de265_chroma_mono ? 1 : 3;
    for (int c = 0; c < count; ++c) {
        int stride = 0;
        const uint8_t *source = de265_get_image_plane(picture, c, &stride);
        planes[c] = {de265_get_image_width(picture, c), de265_get_image_height(picture, c),
                     de265_get_bits_per_pixel(picture, c), source, stride};
    }
    return copied(heifChroma, std::span(planes, std::size_t(count)), out);
}

heif_error decodeImage(void *decoder, heif_image **out)
{
    *out = nullptr;
    heif_error result = Done;
    const de265_error error = decodeHevcPictures(
        static_cast<de265_decoder_context *>(decoder), [&](const de265_image *picture) {
            withoutPicture(out, Done); // the later picture is the one wanted
            result = converted(picture, out);
            return result.code == heif_error_Ok;
        });
    if (result.code != heif_error_Ok)
        return withoutPicture(out, result);
    if (!de265_isOK(error))
        return withoutPicture(out, failure(error));
    return *out ? Done : heifError(heif_error_Decoder_plugin_error, "no picture decoded");
}

} // namespace hevc

/// The AV1 decoder for libheif: dav1d as libheif's own plug-in drives it, but with a few
/// workers, and alone where they cannot start; a decoder that cannot be had for want of memory
/// says so, where libheif's own plug-in calls every failure a decoding error.
namespace av1 {

struct Decoder
{
    Dav1dContext *context = nullptr;
    Dav1dData data{};
};

const char *name()
{
    return "dav1d with checked worker threads";
}

int supports(heif_compression_format format)
{
    return format == heif_compression_AV1 ? 200 : 0; // above libheif's own, at 150 and less
}

heif_error failure(int error)
{
    return error == DAV1D_ERR(ENOMEM)
               ? heifError(heif_error_Memory_allocation_error, "dav1d is out of memory")
               : heifError(heif_error_Decoder_plugin_error, "dav1d cannot decode the picture");
}

heif_error newDecoder(void **decoder)
{
    auto *own = new (std::nothrow) Decoder;
    if (!own)
        return failure(DAV1D_ERR(ENOMEM));
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.frame_size_limit = unsigned(MaxSurfacePixels);
    settings.all_layers = 0;
    settings.max_frame_delay = 1;
    settings.logger.callback = nullptr;
    settings.n_threads = workersWanted();
    // dav1d reports a worker that does not start: then on the decoding thread alone.
    int opened = dav1d_open(&own->context, &settings);
    if (opened < 0 && settings.n_threads > 1) {
        settings.n_threads = 1;
        opened = dav1d_open(&own->context, &settings);
    }
    if (opened < 0) {
        delete own;
        return failure(opened);
    }
    *decoder = own;
    return Done;
}

void freeDecoder(void *decoder)
{
    auto *own = static_cast<Decoder *>(decoder);
    dav1d_data_unref(&own->data);
    dav1d_close(&own->context);
    delete own;
}

heif_error pushData(void *decoder, const void *data, std::size_t size)
{
    auto *own = static_cast<Decoder *>(decoder);
    dav1d_data_unref(&own->data);
    uint8_t *copy = dav1d_data_create(&own->data, size);
    if (!copy)
        return failure(DAV1D_ERR(ENOMEM));
    std::memcpy(copy, data, size);
    return Done;
}

/// The next picture of decoder, its data sent first.
int nextPicture(Decoder &decoder, Dav1dPicture &picture)
{
    for (bool drained = false;;) {
        const int sent = dav1d_send_data(decoder.context, &decoder.data);
        if (sent < 0 && sent != DAV1D_ERR(EAGAIN))
            return sent;
        const int got = dav1d_get_picture(decoder.context, &picture);
        if (got != DAV1D_ERR(EAGAIN) || drained)
            return got;
        drained = decoder.data.sz == 0;
    }
}

/// picture's planes and colour profile, copied into a picture of libheif's.
heif_error converted(const Dav1dPicture &picture, heif_image **out)
{
    const Dav1dPixelLayout layout = picture.p.layout;
    const heif_chroma chroma = layout == DAV1D_PIXEL_LAYOUT_I400   ? heif_chroma_monochrome
                               : layout == DAV1D_PIXEL_LAYOUT_I420 ? heif_chroma_420
                               : layout == DAV1D_PIXEL_LAYOUT_I422 ? heif_chroma_422
                                                                   : heif_chroma_444;
    Plane planes[3];
    const int count = chroma == heif_chroma_monochrome ? 1 : 3;
    for (int c = 0; c < count; ++c)
        planes[c] = {c == 0 || chroma == heif_chroma_444 ? picture.p.w : (picture.p.w + 1) / 2,
                     c == 0 || chroma != heif_chroma_420 ? picture.p.h : (picture.p.h + 1) / 2,
                     picture.p.bpc, static_cast<const uint8_t *>(picture.data[c]),
                     picture.stride[c == 0 ? 0 : 1]};
    const heif_error made = copied(chroma, std::span(planes, std::size_t(count)), out);
    if (made.code != heif_error_Ok)
        return made;
    // The colours as the stream names them, which libheif converts by where its file does not.
    heif_color_profile_nclx profile{};
    heif_nclx_color_profile_set_color_primaries(&profile, uint16_t(picture.seq_hdr->pri));
    heif_nclx_color_profile_set_transfer_characteristics(&profile, uint16_t(picture.seq_hdr->trc));
    heif_nclx_color_profile_set_matrix_coefficients(&profile, uint16_t(picture.seq_hdr->mtrx));
    profile.full_range_flag = picture.seq_hdr->color_range != 0;
    return heif_image_set_nclx_color_profile(*out, &profile);
}

heif_error decodeImage(void *decoder, heif_image **out)
{
    *out = nullptr;
    Dav1dPicture picture{};
    const int got = nextPicture(*static_cast<Decoder *>(decoder), picture);
    if (got < 0)
        return failure(got);
    const heif_error result = converted(picture, out);
    dav1d_picture_unref(&picture);
    return result.code == heif_error_Ok ? Done : withoutPicture(out, result);
}

} // namespace av1

} // namespace

bool memoryLimited()
{
    rlimit limit{};
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA})
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY)
            return true;
    return false;
}

de265_decoder_context *newHevcDecoder(HevcThreads threads)
{
    auto *context = de265_new_decoder();
    const int wanted = threads == HevcThreads::Workers ? workersWanted() : 1;
    if (context && wanted > 1 && !hevc::startedWorkers(context, wanted)) {
        // A decoder that counts on workers none of which started cannot decode; one that
        // decodes alone can.
        de265_free_decoder(context);
        context = de265_new_decoder();
    }
    return context;
}

de265_error pushHevcUnits(de265_decoder_context *decoder, const uint8_t *units, std::size_t size,
                          int lengthBytes)
{
    for (std::size_t at = 0; at < size;) {
        if (size - at < std::size_t(lengthBytes))
            return DE265_ERROR_PREMATURE_END_OF_SLICE;
        std::size_t length = 0;
        for (int i = 0; i < lengthBytes; ++i)
            length = length << 8 | units[at++];
        if (length > size - at || length > std::size_t(std::numeric_limits<int>::max()))
            return DE265_ERROR_PREMATURE_END_OF_SLICE;
        const de265_error error = de265_push_NAL(decoder, units + at, int(length), 0, nullptr);
        if (!de265_isOK(error))
            return error;
        at += length;
    }
    return DE265_OK;
}

de265_error decodeHevcPictures(de265_decoder_context *decoder,
                               const std::function<bool(const de265_image *)> &take)
{
    de265_flush_data(decoder);
    for (int more = 1; more;) {
        more = 0;
        const de265_error error = de265_decode(decoder, &more);
        if (error == DE265_ERROR_WAITING_FOR_INPUT_DATA)
            break;
        if (!de265_isOK(error))
            return error;
        if (const de265_image *picture = de265_get_next_picture(decoder)) {
            const bool taken = take(picture);
            de265_release_next_picture(decoder);
            if (!taken)
                break;
        }
    }
    return DE265_OK;
}

const heif_decoder_plugin HevcDecoderPlugin{3,
                                            hevc::name,
                                            nothing,
                                            nothing,
                                            hevc::supports,
                                            hevc::newDecoder,
                                            hevc::freeDecoder,
                                            hevc::pushData,
                                            hevc::decodeImage,
                                            setStrict,
                                            "mosark-libde265"};

const heif_decoder_plugin Av1DecoderPlugin{3,
                                           av1::name,
                                           nothing,
                                           nothing,
                                           av1::supports,
                                           av1::newDecoder,
                                           av1::freeDecoder,
                                           av1::pushData,
                                           av1::decodeImage,
                                           setStrict,
                                           "mosark-dav1d"};
