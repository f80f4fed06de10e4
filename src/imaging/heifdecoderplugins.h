#pragma once

#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

// libheif's decoders as the program registers them: the HEVC and AV1 libraries with a few
// worker threads of their own where those start, on the decoding thread alone where none
// does, and every failed allocation reported as such.
extern const heif_decoder_plugin HevcDecoderPlugin;
extern const heif_decoder_plugin Av1DecoderPlugin;
