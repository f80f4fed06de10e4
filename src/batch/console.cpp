#include "console.h"

#include "job/progress.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

/// The errno of the first failed write to stdout: the stream's error flag stays set, but later
/// writes change errno.
int firstStandardOutputError = 0;

} // namespace

void writeText(FILE *stream, const QString &text)
{
    const QByteArray bytes = QString(text).replace(LineBreak, QStringLiteral("\n")).toUtf8();
    const bool written = std::fputs(bytes.constData(), stream) >= 0 && std::fflush(stream) == 0;
    if (!written && stream == stdout && firstStandardOutputError == 0)
        firstStandardOutputError = errno;
}

void writeLine(FILE *stream, const QString &text)
{
    writeText(stream, text + u'\n');
}

void writeError(const QString &text)
{
    writeLine(stderr, ProgramName + QStringLiteral(": ") + text);
}

std::optional<QString> standardOutputError()
{
    if (std::fflush(stdout) != 0 && firstStandardOutputError == 0)
        firstStandardOutputError = errno;
    if (!std::ferror(stdout))
        return std::nullopt;
    return QString::fromLocal8Bit(std::strerror(firstStandardOutputError));
}

bool isTerminal(FILE *stream)
{
    return isatty(fileno(stream)) == 1;
}

bool canRedraw(FILE *stream)
{
    const QByteArray term = qgetenv("TERM");
    return isTerminal(stream) && !term.isEmpty() && term != "dumb";
}

int terminalWidth(FILE *stream)
{
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::optional<QString> readLine()
{
    std::string line;
    if (!std::getline(std::cin, line))
        return std::nullopt;
    return QString::fromStdString(line);
}
