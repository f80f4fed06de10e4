#pragma once

#include "streameddecoding.h"

// HEIC and AVIF decoding lives in a module of its own, linked with libheif and the HEVC and AV1
// decoders: loaded the first time a file may be one, it keeps those libraries out of the start
// of every run that meets none. The module calls back into the program that loads it.

/// The module's file, in the folder where the program looks for its modules.
inline constexpr char HeifModuleName[] = "libmosark-heif.so";

extern "C" {
/// The module's one entry: its format, whose recognises() may look the whole head over.
[[gnu::visibility("default")]] const StreamedFormat *mosarkHeifDecoding();
}
