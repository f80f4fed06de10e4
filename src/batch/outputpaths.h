#pragma once

#include "commandline.h"

#include <QString>

#include <optional>

/// Checks, before the job starts, the paths the job reads and writes: no file named for two
/// of them (the main picture, the mosaic, the tiles CSV, the JSON report), an output file whose
/// suffix names a format this machine writes, a source folder that exists and can be listed,
/// and a folder that exists and takes new files for each output.
/// The reason for the first refusal, or nothing.
std::optional<QString> refusedPaths(const BatchOptions &options);
