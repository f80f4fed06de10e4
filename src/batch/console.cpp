#include "console.h"

#include "job/progress.h"

#include <iostream>
#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

void writeText(FILE *stream, const QString &text)
{
    std::fputs(QString(text).replace(LineBreak, QStringLiteral("\n")).toUtf8().constData(), stream);
    std::fflush(stream);
}

void writeLine(FILE *stream, const QString &text)
{
    writeText(stream, text + u'\n');
}

bool isTerminal(FILE *stream)
{
    return isatty(fileno(stream)) == 1;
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
