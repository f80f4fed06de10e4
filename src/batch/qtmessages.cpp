#include "qtmessages.h"

#include "console.h"
#include "imaging/decodingscope.h"

#include <QtGlobal>

#include <mutex>
#include <set>

using namespace Qt::Literals::StringLiterals;

namespace {

bool quietMessages = false;
QtMessageHandler qtHandler = nullptr;

/// Pictures are decoded on several threads at once.
std::mutex warnedMutex;
std::set<QString> warnedPictures;

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool complaint = type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg;
    if (!complaint) {
        qtHandler(type, context, message);
        return;
    }
    if (quietMessages)
        return;
    const QString picture = DecodingScope::currentPicture();
    if (picture.isEmpty()) {
        qtHandler(type, context, message);
        return;
    }
    {
        const std::lock_guard lock(warnedMutex);
        if (!warnedPictures.insert(picture).second)
            return;
    }
    // A progress line redrawn on the terminal is cleared first; the next step draws it again.
    writeText(stderr, (canRedraw(stderr) ? u"\r\x1b[K"_s : QString()) + ProgramName +
                          u": warning: "_s + picture + u": "_s + message + u'\n');
}

} // namespace

void routeQtMessages(bool quiet)
{
    quietMessages = quiet;
    qtHandler = qInstallMessageHandler(handleMessage);
}
