#pragma once

#include <QString>

#include <optional>

class QImage;
class QIODevice;

/// Writes image (Format_RGB32) into file as a WebP: lossy at quality, 0 to 100, or lossless,
/// every pixel kept, when there is none. The reason when it cannot; a failed allocation is
/// std::bad_alloc.
std::optional<QString> writeWebP(const QImage &image, QIODevice &file, std::optional<int> quality);
