#pragma once

#include "jobrequest.h"
#include "platform/services.h"

#include <QString>
#include <QStringList>

#include <optional>

class JobError;

/// The stages of a job, in the order they run. Every job starts with Initializing; a failure
/// ends it in whichever stage it has reached.
enum class JobPhase {
    Initializing,       // the start sequence and the checks of the inputs
    LoadingMainPicture, // loading and stretching the main picture
    Scanning,           // listing the source folder and every folder below it
    PlanningTiles,      // the tile grid and the questions about it
    ExaminingSources,   // every source picture loaded and reduced to its signature
    ExaminingCells,     // every cell of the main picture reduced and compared
    Deciding,           // which picture goes into which cell
    Drawing,            // the chosen pictures drawn into the output
    Saving,             // the output file written
};

/// What a running job tells its surroundings and asks of them: the phase it is in, its progress,
/// questions and notices, the fields it rewrites, and how it ended. The window shows all of it
/// over its widgets, mosark-batch on the terminal, the tests record it. The job's inputs come
/// apart from it, in a JobRequest.
class JobHost
{
public:
    virtual ~JobHost() = default;

    /// A stage of the job begins; nothing is shown of it beyond the status texts that follow.
    virtual void startPhase(JobPhase) {}
    virtual void setStatus(const QString &text) = 0;
    /// A step of a phase's progress: the phase text (ending in "... "), the whole percentage
    /// and, while source pictures are examined, the picture's path. Shown through setStatus
    /// as progressText() says unless a host shows progress its own way.
    virtual void setProgress(const QString &phaseText, int percent, const QString &detail);
    /// The scan has found found pictures so far and lists folder next. Shown through setStatus
    /// unless a host shows it its own way.
    virtual void setScanProgress(qint32 found, const QString &folder);
    /// Lets the surroundings handle pending input and painting, then returns.
    virtual void pumpEvents() = 0;
    /// False for a host whose pumpEvents() does nothing, so that nobody sees the job's output
    /// between its pumps: the job may then hold its output back across them.
    virtual bool pumpsEvents() const { return true; }
    /// A question (Yes and No) or a notice (OK); returns the button that answered it.
    virtual MessageAnswer showMessage(const QString &text, const QString &title,
                                      MessageButtons buttons, MessageIcon icon) = 0;
    /// The answer that showMessage() gives with these buttons without waiting for anybody,
    /// when it is known beforehand.
    virtual std::optional<MessageAnswer> presetAnswer(MessageButtons /*buttons*/) const
    {
        return std::nullopt;
    }

    /// The job takes its inputs, after the start sequence's first status and pump and before
    /// anything is checked: the window locks its inputs and reads request from them; a host that
    /// built the request beforehand leaves it as it is.
    virtual void holdInputs(JobRequest & /*request*/) {}
    /// The job is done with its inputs, its failure shown if it failed: the window unlocks them.
    virtual void releaseInputs() {}

    /// The job checks field's text next: a refusal before the next field or the next phase is
    /// that field's. The window says nothing of it.
    virtual void checkingField(JobField /*field*/) {}
    /// The job has accepted field and rewritten its text in the request, in normalised form;
    /// the window shows the new text, and the field's reaction runs as after a user's change.
    virtual void fieldRewritten(JobField /*field*/, const QString & /*text*/) {}

    /// Once the source pictures are examined: how many of the count came from the tile library
    /// rather than being loaded from their files.
    virtual void noteTilesFromLibrary(qint32 /*fromLibrary*/, qint32 /*count*/) {}
    /// The scan could not take count names (folders, and files named as pictures) because they
    /// are not valid UTF-8 or their paths are too long to open. The window says nothing of it.
    virtual void reportLeftOutNames(qint32 /*count*/) {}
    /// The scan found no picture, but files whose suffixes (in lower case, without the dot)
    /// name picture formats that the extensions leave out. The window says nothing of it.
    virtual void reportOtherPictureSuffixes(const QStringList & /*suffixes*/) {}

    /// The report of a job that has saved its mosaic: "Done!", the score and the output file,
    /// one line each. Shown through setStatus as one text unless a host shows it its own way.
    virtual void showReport(const QStringList &lines);
    /// The error that ends a job: shown in a box and on the status line unless a host shows it
    /// its own way.
    virtual void showFailure(const JobError &error);

    /// The time of day, for the seed and the output file's name.
    virtual Clock &clock() = 0;
};
