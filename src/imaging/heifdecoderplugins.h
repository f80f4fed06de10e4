#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

// libheif's decoders as the program registers them: the HEVC and AV1 libraries with a few
// worker threads of their own where those start, on the decoding thread alone where none
// does, and every failed allocation reported as such.
extern const heif_decoder_plugin HevcDecoderPlugin;
extern const heif_decoder_plugin Av1DecoderPlugin;

/// Whether the process may take only so much memory: there an allocation can fail, and each
/// thread that allocates reserves an arena of its own from that limit.
bool memoryLimited();

enum class HevcThreads {
    Workers, ///< a few worker threads, where they start and memory is not limited
    Alone,   ///< the decoding thread alone
};

/// A libde265 decoder as the HEVC plug-in makes it; null where memory is short.
/// de265_free_decoder() frees it.
de265_decoder_context *newHevcDecoder(HevcThreads threads);

/// Hands decoder the NAL units of size bytes at units, each after its length in lengthBytes
/// bytes, big-endian. A unit cut short is DE265_ERROR_PREMATURE_END_OF_SLICE.
de265_error pushHevcUnits(de265_decoder_context *decoder, const uint8_t *units, std::size_t size,
                          int lengthBytes);

/// Decodes all that was pushed to decoder, handing each picture to take as it comes out until
/// take returns false; the picture lasts until take returns.
de265_error decodeHevcPictures(de265_decoder_context *decoder,
                               const std::function<bool(const de265_image *)> &take);
