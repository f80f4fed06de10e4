#pragma once

#include <QString>

#include <cstdio>
#include <optional>

/// Writes a text to a stream as UTF-8, with the job's CR LF line breaks as plain line feeds,
/// and flushes it, so that progress and questions appear at once.
void writeText(FILE *stream, const QString &text);
/// writeText followed by a line feed.
void writeLine(FILE *stream, const QString &text);

bool isTerminal(FILE *stream);
/// The width in columns of the terminal on stream; 80 when it does not say.
int terminalWidth(FILE *stream);

/// One line typed on the standard input, without its line feed; nothing at the end of input.
std::optional<QString> readLine();
