#pragma once

#include "signatures.h"
#include "tilelibrary/tilelibrary.h"

class SourceList;
class TileCache;
struct Layout;

/// Writes the entries of the source pictures that library holds as their files are now straight
/// into signatures, on every core, a run of pictures in list order to each read of the library;
/// cache may keep their tiles. What the library remembers as no picture is written as corrupt.
/// The rest (files changed or new since, and those too small to be kept) are left for loading.
ExaminedSources examineFromLibrary(TileLibrary &library, const Layout &layout, Framing framing,
                                   const SourceList &sources, TileSignatures &signatures,
                                   TileCache &cache);
