#pragma once

#include "signatures.h"
#include "tilelibrary/tilelibrary.h"

class JobHost;
class SourceList;
class TileCache;
struct Layout;

/// Examines ahead of the loading what needs no decoding of a whole picture, on every core, a
/// run of pictures in list order at a time, and writes it straight into signatures: the tiles
/// that library holds for the files as they are now, read a run to each read of the library,
/// and meanwhile the files too small to be kept there, decoded as loading would. cache may keep
/// their tiles. What the library remembers as no picture, or does not decode, is written as
/// corrupt. The rest (files changed or new since, and those whose decoding failed otherwise) are
/// left for loading, which meets each failure again in its turn. Pumps between the runs that
/// the calling thread takes; the progress is examineSources()'s to show.
ExaminedSources examineFromLibrary(JobHost &host, TileLibrary &library, const Layout &layout,
                                   Framing framing, const SourceList &sources,
                                   TileSignatures &signatures, TileCache &cache);
