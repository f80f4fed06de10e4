#pragma once

#include <QString>

#include <functional>
#include <optional>

class QIODevice;

/// Writes a file's whole content into file; the reason when it cannot.
using ContentWriter = std::function<std::optional<QString>(QIODevice &file)>;

/// How the program's output files are put in place, so that nothing at the path is lost or
/// misused. A regular file is replaced only by a complete new one, written beside it first, so
/// a failed save leaves the earlier file as it was; a FIFO or a device is written straight
/// into; a folder is refused. Failures are PathFileAccess, "Cannot write <path>: <reason>".

/// Writes path, replacing the regular file there (following links to it). Where the folder
/// cannot take a new file but the file itself is writable, the file is rewritten in place.
void saveReplacing(const QString &path, const ContentWriter &write);

/// Writes a new file at path or, when anything at all stands there (a file, a folder, a link,
/// a FIFO), at the first free one of its variants with "-2", "-3"... before the suffix. The
/// name is claimed atomically once the content is written, so two processes saving at once
/// never take the same name and a link is never followed. Returns the path written.
QString saveUnderFreeName(const QString &path, const ContentWriter &write);

/// Writes to the process's standard output as it is: a terminal, a pipe or a file.
void saveToStandardOutput(const ContentWriter &write);
