#pragma once

#include "streameddecoding.h"

// The formats of streamedFormatOf()'s table, each defined in a file of its own.
extern const StreamedFormat PngFormat;
extern const StreamedFormat WebPFormat;
extern const StreamedFormat TiffFormat;
extern const StreamedFormat GifFormat;
extern const StreamedFormat BmpFormat;
extern const StreamedFormat HeifFormat;
