#include "mosaicjob.h"

#include "drawing.h"
#include "jobhost.h"
#include "layout.h"
#include "output.h"
#include "parameters.h"
#include "platform/joberror.h"
#include "platform/memory.h"
#include "platform/parallel.h"
#include "tilecache.h"
#include "tilelibrary/tilelibrary.h"
#include "tileprefetcher.h"

#include <cmath>

namespace {

/// Locked in this order when a job starts; the option buttons follow, then Text6.
constexpr Control LockedInputs[] = {
    Control::Command1, Control::DefaultMenu, Control::Text1,  Control::Text2,    Control::Text3,
    Control::Text4,    Control::Text5,       Control::Text7,  Control::Text8,    Control::Text9,
    Control::Check1,   Control::Check2,      Control::Check3, Control::HScroll1,
};

/// Unlocked in this order when a job ends.
constexpr Control UnlockedInputs[] = {
    Control::Command1, Control::DefaultMenu, Control::Text1,  Control::Text2,  Control::Text3,
    Control::Text4,    Control::Text5,       Control::Text6,  Control::Text7,  Control::Text8,
    Control::Text9,    Control::Check1,      Control::Check2, Control::Check3, Control::Option1,
    Control::Option2,  Control::Option3,
};

constexpr Control CheatOptions[] = {Control::Option1, Control::Option2, Control::Option3};

struct SavedCheatLevel
{
    int values[3] = {};
};

void reseed(JobHost &host)
{
    const float t = host.clock().secondsSinceMidnight();
    const float r = host.random().nextFloat();
    host.random().reseed(host.options().fixedSeed.value_or(r * t));
}

SavedCheatLevel lockInputs(JobHost &host)
{
    for (Control control : LockedInputs)
        host.setEnabled(control, false);
    SavedCheatLevel saved;
    for (int k = 0; k < 3; ++k)
        saved.values[k] = host.value(CheatOptions[k]);
    for (Control option : CheatOptions)
        host.setEnabled(option, false);
    for (int k = 0; k < 3; ++k)
        host.setValue(CheatOptions[k], saved.values[k]);
    host.runReaction(Control::Check1);
    host.setEnabled(Control::Text6, false);
    return saved;
}

void unlockInputs(JobHost &host, const SavedCheatLevel &saved)
{
    for (Control control : UnlockedInputs)
        host.setEnabled(control, true);
    for (int k = 0; k < 3; ++k)
        host.setValue(CheatOptions[k], saved.values[k]);
    host.runReaction(Control::Check1);
    host.runReaction(Control::HScroll1);
    host.runReaction(Control::Check2);
}

void maybeShowTheRareMessage(JobHost &host)
{
    if (std::floor(host.random().next() * 1000000.0) == 0)
        host.showMessage(QStringLiteral("WOW!!! THIS MESSAGEBOX SHOWS ONLY ONCE IN A MILLION! YOU "
                                        "ARE REALLY LUCKY! ;-)"),
                         QStringLiteral("This is so impossible..."), MessageButtons::Ok,
                         MessageIcon::Exclamation);
}

/// How much memory the tiles kept from the examination for the drawing may take; beyond it,
/// the drawing loads pictures again.
constexpr qint64 TileCacheBudget = qint64(512) << 20;

/// The phases after the start sequence, each a function of what the one before produced.
JobOutcome runPhases(JobHost &host, JobWorkspace &workspace, JobSettings &settings)
{
    validateParameters(host, settings);

    host.startPhase(JobPhase::LoadingMainPicture);
    Layout layout = loadMainPicture(settings, workspace.Picture1, [&host](const Layout &sized) {
        checkOutputFits(host.options(), sized);
    });

    host.startPhase(JobPhase::Scanning);
    workspace.signatures.reset(settings.SubgridFactor, 1);
    scanSourceFolder(host, settings.SourceFolder, workspace.folders, workspace.sources);
    const qint32 count = workspace.sources.count();

    host.startPhase(JobPhase::PlanningTiles);
    const JobOptions options = host.options();
    workspace.signatures.reset(settings.SubgridFactor, count + 1, options.mirroredTiles);
    planTileGrid(settings, workspace.Picture2, layout, options.fillEdges);
    const QSize tileSize(layout.TileWidth, layout.TileHeight);
    const Framing framing = host.options().tileFraming;
    std::optional<TileLibrary> library;
    if (host.options().useTileLibrary)
        library.emplace(TileLibrary::defaultPath());
    TileLibrary *const libraryInUse = library ? &*library : nullptr;
    // The pictures start loading while the layout questions wait for their answers; a No ends
    // the loading with the job.
    std::optional<TilePrefetcher> prefetcher(
        std::in_place, workspace.sources.paths(), tileSize, workerThreadCount(),
        TilePrefetcher::stampedTiles(tileSize, framing, libraryInUse));
    confirmLayout(host, count, layout);

    host.startPhase(JobPhase::ExaminingSources);
    TileCache tiles(workspace.sources, tileSize, framing, TileCacheBudget, libraryInUse);
    const qint32 corruptCount = examineSources(host, layout, workspace.sources, *prefetcher,
                                               workspace.Picture2, workspace.signatures, tiles);
    prefetcher.reset();
    if (library) {
        library->flush(); // the tiles are safe even should the job end before its end
        library->checkpointInBackground(); // while the cells are examined and drawn
    }
    host.noteTilesFromLibrary(library ? qint32(library->foundCount()) : 0, count);
    host.startPhase(JobPhase::ExaminingCells);
    const PictureComparer comparer(workspace.signatures, options.metric);
    PlacementDecider decider(settings, layout, host.random(), comparer, options.repetition);
    examineCells(host, layout, workspace.Picture1, comparer,
                 [&decider](const ExaminedCell &cell) { decider.decide(cell); });

    host.startPhase(JobPhase::Deciding);
    SelectionResult selection = reportPlacements(host, layout, decider.finish());
    selection.RuleBreakingCells = decider.ruleBreakingCells();
    host.startPhase(JobPhase::Drawing);
    renderMosaic(host, settings, layout, selection.placement, tiles, workspace.Picture1);
    host.startPhase(JobPhase::Saving);
    const QString path = saveAndReport(host, settings.OutputFolder, workspace.Picture1, selection);
    return {.outputPath = path,
            .placement = std::move(selection.placement),
            .score = scoreOf(selection),
            .pictureCount = count,
            .corruptCount = corruptCount,
            .ruleBreakingCells = selection.RuleBreakingCells};
}

/// Runs the phases; the error that ends them, whatever was thrown, as a JobError.
JobResult runGuarded(JobHost &host, JobWorkspace &workspace, JobSettings &settings)
{
    try {
        return runPhases(host, workspace, settings);
    } catch (const JobError &error) {
        return error;
    } catch (const std::bad_alloc &) {
        return JobError(ErrorCode::OutOfMemory, QStringLiteral("Out of memory."));
    } catch (const std::exception &failure) {
        // Nothing else is expected to throw; should anything, the job still ends through the
        // handler and the controls come back.
        return JobError(
            ErrorCode::InternalError,
            QStringLiteral("Internal error: %1").arg(QString::fromLocal8Bit(failure.what())));
    }
}

} // namespace

QString failureMessage(const JobError &error)
{
    return error.code() == ErrorCode::SurfaceTooLarge ? SurfaceTooLargeMessage
                                                      : error.description();
}

JobResult runMosaicJob(JobHost &host, JobWorkspace &workspace)
{
    keepPictureSizedBlocksInTheHeap();
    host.startPhase(JobPhase::Initializing);
    host.setStatus(QStringLiteral("Initializing..."));
    host.pumpEvents();
    reseed(host);

    JobSettings settings;
    settings.Level =
        cheatLevelFromOptions(host.value(Control::Option1) == 1, host.value(Control::Option2) == 1);
    settings.CheatExponent = cheatExponentFor(settings.Level);
    const SavedCheatLevel saved = lockInputs(host);

    JobResult result = runGuarded(host, workspace, settings);
    if (!result)
        host.showFailure(result.error());
    unlockInputs(host, saved);
    maybeShowTheRareMessage(host);
    return result;
}
