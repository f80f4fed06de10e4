#include "console.h"

#include "job/progress.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

/// The errno of the first failed write to stdout: the stream's error flag stays set, but later
/// writes change errno.
int firstStandardOutputError = 0;

bool writeAll(int descriptor, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t written =
            ::write(descriptor, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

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

std::optional<QString> askOnTerminal(const QString &question)
{
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return std::nullopt;
    QByteArray line;
    if (writeAll(terminal, question.toUtf8())) {
        // A byte at a time, so that nothing typed after the line is taken from the terminal.
        char byte = 0;
        ssize_t got = 0;
        while ((got = ::read(terminal, &byte, 1)) == 1 && byte != '\n')
            line += byte;
        if (got != 1) // the end of input leaves the cursor after the question
            writeAll(terminal, "\n");
    }
    ::close(terminal);
    return QString::fromUtf8(line);
}
