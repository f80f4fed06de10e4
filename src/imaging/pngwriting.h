#pragma once

#include <QString>

#include <optional>

class QImage;
class QIODevice;

/// Writes image (Format_RGB32) into file as an 8-bit RGB PNG. Its rows are filtered and
/// deflated in bands of bandRows rows on the worker threads, each band primed with the end of
/// the one before, into one zlib stream; 0 rows picks bands of about half a MiB. The bytes
/// depend on the image and the band only, never on the number of threads. The reason when the
/// file cannot be written; a failed allocation is std::bad_alloc.
std::optional<QString> writePng(const QImage &image, QIODevice &file, int bandRows = 0);
