#pragma once

#include "colourmetric.h"
#include "imaging/tileloader.h"
#include "platform/randomsource.h"
#include "platform/services.h"
#include "selection.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

class JobError;

/// The window's inputs and the controls that a job locks, by their form names.
enum class Control {
    Text1,       // main picture
    Text2,       // source folder
    Text3,       // tile width
    Text4,       // tile height
    Text5,       // output size factor
    Text6,       // typed cheat factor
    Text7,       // output folder
    Text8,       // difference limit
    Text9,       // sub-grid factor
    Check1,      // automatic cheat factor
    Check2,      // deterministic
    Check3,      // difference limit applies
    Check4,      // idle priority
    Option1,     // soft
    Option2,     // normal
    Option3,     // hard
    HScroll1,    // randomness
    Command1,    // START
    DefaultMenu, // the "Defaults" menu command
};

inline constexpr int ControlCount = int(Control::DefaultMenu) + 1;

/// The control's name as the form calls it ("Text1", "Check2", "DefaultMenu").
QString controlName(Control control);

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

/// What a job can be asked beyond the window's inputs, by mosark-batch's options. The window
/// asks none of it: every member's initial value leaves the job as the window runs it.
struct JobOptions
{
    /// A seed that the start sequence takes instead of the clock's, for a run that can be
    /// repeated (--seed).
    std::optional<float> fixedSeed;
    /// A path that the mosaic is saved to instead of the output folder's dated name, in the
    /// format its suffix names; StandardOutputName for the standard output (--output-file).
    std::optional<QString> outputFile;
    /// The quality of a lossy output file, 0 to 100 (--quality): of a JPEG, whose default it
    /// replaces, of a Deep Zoom pyramid's tiles, and of a WebP, which it makes lossy.
    std::optional<int> quality;
    /// How often a picture may be placed and how near its twins (--max-repeats,
    /// --min-distance).
    RepetitionRules repetition;
    /// The space in which cells and pictures are compared (--metric).
    ColourMetric metric = ColourMetric::Rgb;
    /// Whether every picture may also be placed mirrored left to right (--flip).
    bool mirroredTiles = false;
    /// Whether the last column and row that no whole tile fits get tiles cut to what fits
    /// (--fill-edges).
    bool fillEdges = false;
    /// How source pictures are fitted to the tile's shape: squeezed whole, or cut to it around
    /// their centre first (--crop).
    Framing tileFraming = Framing::Whole;
    /// The extensions of the names the scan takes as pictures, without the dot, in any letter
    /// case (--extensions).
    QStringList pictureExtensions{QStringLiteral("bmp"), QStringLiteral("jpg"),
                                  QStringLiteral("gif")};
    /// Whether source pictures are taken from the tile library and kept there; off for a run
    /// that must neither read nor write it (--no-cache).
    bool useTileLibrary = true;
};

/// The output file name that stands for the standard output.
inline const QString StandardOutputName = QStringLiteral("-");

/// Everything the mosaic job needs of its surroundings. The window implements it over its
/// widgets, mosark-batch over its options and the terminal, the tests over a scripted fake.
class JobHost
{
public:
    virtual ~JobHost() = default;

    /// A field's text.
    virtual QString text(Control field) const = 0;
    /// Rewrites a validated field; the field's reaction runs as after a user's change.
    virtual void setText(Control field, const QString &text) = 0;
    /// A check box's value (0, 1 or 2), an option button's state (0 or 1) or the slider's value.
    virtual int value(Control control) const = 0;
    virtual void setValue(Control control, int value) = 0;
    virtual void setEnabled(Control control, bool enabled) = 0;
    /// Runs the reaction of Check1, Check2 or HScroll1.
    virtual void runReaction(Control control) = 0;

    /// A stage of the job begins; nothing is shown of it beyond the status texts that follow.
    virtual void startPhase(JobPhase) {}
    /// Once the source pictures are examined: how many of the count came from the tile library
    /// rather than being loaded from their files.
    virtual void noteTilesFromLibrary(qint32 /*fromLibrary*/, qint32 /*count*/) {}
    virtual void setStatus(const QString &text) = 0;
    /// A step of a phase's progress: the phase text (ending in "... "), the whole percentage
    /// and, while source pictures are examined, the picture's path. Shown through setStatus
    /// as progressText() says unless a host shows progress its own way.
    virtual void setProgress(const QString &phaseText, int percent, const QString &detail);
    /// The scan has found found pictures so far and lists folder next. Shown through setStatus
    /// unless a host shows it its own way.
    virtual void setScanProgress(qint32 found, const QString &folder);
    /// The scan could not take count names (folders, and files named as pictures) because they
    /// are not valid UTF-8 or their paths are too long to open. The window says nothing of it.
    virtual void reportLeftOutNames(qint32 /*count*/) {}
    /// The scan found no picture, but files whose suffixes (in lower case, without the dot)
    /// name picture formats that the extensions leave out. The window says nothing of it.
    virtual void reportOtherPictureSuffixes(const QStringList & /*suffixes*/) {}
    /// The job checks field's text next: a refusal before the next field or the next phase is
    /// that field's. The window says nothing of it.
    virtual void checkingField(Control /*field*/) {}
    /// The report of a job that has saved its mosaic: "Done!", the score and the output file,
    /// one line each. Shown through setStatus as one text unless a host shows it its own way.
    virtual void showReport(const QStringList &lines);
    /// The error that ends a job: shown in a box and on the status line unless a host shows it
    /// its own way.
    virtual void showFailure(const JobError &error);
    /// Lets the surroundings handle pending input and painting, then returns.
    virtual void pumpEvents() = 0;
    virtual MessageAnswer showMessage(const QString &text, const QString &title,
                                      MessageButtons buttons, MessageIcon icon) = 0;
    virtual void beep() = 0;

    virtual Clock &clock() = 0;
    virtual RandomSource &random() = 0;
    /// What the job is asked beyond the inputs; the window asks nothing.
    virtual JobOptions options() const { return {}; }
};
