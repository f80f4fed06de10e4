#pragma once

#include <QString>

/// name as it is shown in a line of text: each control character, line separator or paragraph
/// separator written as an escape ("\n", "\t", "\x1b", "\u2028"), so that a name can neither
/// break the line it is shown in nor reach the terminal as a command. Any other name is shown as
/// it is.
QString printableName(const QString &name);
