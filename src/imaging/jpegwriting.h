#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>

#include <optional>

class QImage;
class QIODevice;

/// The quality of a JPEG when none is asked for.
constexpr int DefaultJpegQuality = 90;

/// Encodes the area of image (Format_RGB32) as a baseline JPEG at quality, 0 to 100, with
/// its colour halved both ways as JPEG writers do by default, into jpeg. The reason when it
/// cannot; a failed allocation is std::bad_alloc.
std::optional<QString> encodeJpeg(const QImage &image, QRect area, int quality, QByteArray &jpeg);

/// Writes the whole of image into file as a JPEG at quality, DefaultJpegQuality when there is
/// none; the reason when it cannot.
std::optional<QString> writeJpeg(const QImage &image, QIODevice &file, std::optional<int> quality);
