#pragma once

#include <QString>

#include <cstdio>
#include <optional>

/// Writes a text to a stream as UTF-8, with the job's CR LF line breaks as plain line feeds,
/// and flushes it, so that progress and questions appear at once.
void writeText(FILE *stream, const QString &text);
/// writeText followed by a line feed.
void writeLine(FILE *stream, const QString &text);

/// The program's name, which starts every error line.
inline const QString ProgramName = QStringLiteral("mosark-batch");

/// Writes "mosark-batch: " and text as a line to stderr.
void writeError(const QString &text);

/// Why some text written to stdout did not go out, as the system said it at the first failed
/// write; nothing when all of it did.
std::optional<QString> standardOutputError();

bool isTerminal(FILE *stream);
/// Whether stream is a terminal that takes the escape codes of a redrawn line: one whose TERM
/// is set and not "dumb".
bool canRedraw(FILE *stream);
/// The width in columns of the terminal on stream; 80 when it does not say.
int terminalWidth(FILE *stream);

/// Asks question on the process's controlling terminal, whatever its standard streams are, and
/// gives the line typed there, without its line feed; an empty line at the end of input.
/// Nothing when the process has no controlling terminal.
std::optional<QString> askOnTerminal(const QString &question);
