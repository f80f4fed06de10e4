/*
 * Installs a message handler that ties Qt's complaints to the picture being decoded on the calling
 * thread. The first complaint about each picture is written or held, and later ones are dropped.
 * Messages outside decoding, and critical or fatal ones, go on to the handler that was there
 * before.
 */
#include "qtmessages.h"

#include "console.h"
#include "imaging/decodingscope.h"

#include <QtGlobal>

#include <mutex>
#include <set>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

bool quietMessages = false;
QtMessageHandler qtHandler = nullptr;

QString mainPicture;

/// Pictures are decoded on several threads at once.
std::mutex warnedMutex;
std::set<QString> warnedPictures;
bool warningsHeld = true;
std::vector<QString> heldWarnings;

void writeWarning(const QString &warning)
{
    // A progress line redrawn on the terminal is cleared first; the next step draws it again.
    writeText(stderr, (canRedraw(stderr) ? u"\r\x1b[K"_s : QString()) + warning);
}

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
    const QString warning = ProgramName + u": warning: "_s + picture + u": "_s + message + u'\n';
    // Held through the writing too, so warnings from several threads come out one after another.
    const std::lock_guard lock(warnedMutex);
    // A picture counts as warned even while its warning is only held, so releasing cannot bring a
    // second one.
    if (!warnedPictures.insert(picture).second)
        return;
    if (warningsHeld && picture != mainPicture)
        heldWarnings.push_back(warning);
    else
        writeWarning(warning);
}

} // namespace

void routeQtMessages(bool quiet, const QString &mainPicturePath)
{
    // Both are set before the handler is installed, because it reads them without the lock.
    quietMessages = quiet;
    mainPicture = mainPicturePath;
    qtHandler = qInstallMessageHandler(handleMessage);
}

void releasePictureWarnings()
{
    const std::lock_guard lock(warnedMutex);
    if (!warningsHeld)
        return;
    // Changed under the lock that handleMessage takes, so no warning can be added to the list
    // after it has been written out.
    warningsHeld = false;
    for (const QString &warning : heldWarnings)
        writeWarning(warning);
    heldWarnings = {};
}
