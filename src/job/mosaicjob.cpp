#include "mosaicjob.h"

#include "drawing.h"
#include "holdinghost.h"
#include "jobhost.h"
#include "jobrequest.h"
#include "layout.h"
#include "librarysources.h"
#include "output.h"
#include "parameters.h"
#include "platform/backgroundwork.h"
#include "platform/joberror.h"
#include "platform/memory.h"
#include "platform/parallel.h"
#include "tilecache.h"
#include "tilelibrary/tilelibrary.h"
#include "tileprefetcher.h"

#include <cmath>
#include <new>

namespace {

void reseed(RandomSource &random, Clock &clock, std::optional<float> fixedSeed)
{
    const float t = clock.secondsSinceMidnight();
    const float r = random.nextFloat();
    random.reseed(fixedSeed.value_or(r * t));
}

void maybeShowTheRareMessage(JobHost &host, RandomSource &random)
{
    if (std::floor(random.next() * 1000000.0) == 0)
        host.showMessage(QStringLiteral("WOW!!! THIS MESSAGEBOX SHOWS ONLY ONCE IN A MILLION! YOU "
                                        "ARE REALLY LUCKY! ;-)"),
                         QStringLiteral("This is so impossible..."), MessageButtons::Ok,
                         MessageIcon::Exclamation);
}

/// How much memory the tiles kept for the drawing may take: the examination's tiles while they
/// all fit, otherwise those of pictures that the drawing places again.
constexpr qint64 TileCacheBudget = qint64(64) << 20;

/// How many cell differences the columns examined ahead may hold (64 MiB): a few columns
/// rather than two, so that a thread held up on a column's last cell seldom keeps the others
/// waiting for the next column.
constexpr qint64 CellDifferencesInFlight = qint64(8) << 20;

/// Frees what reading pictures kept, not wanted again before the drawing if at all, on a worker:
/// unmapping it takes a few milliseconds that the cells need not wait for. Freed here should
/// there be no memory to hand it over.
void freeReadBlocksAside()
{
    try {
        startOnWorkerThread(&ReusedBlock::freeKeptBlocks);
    } catch (const std::bad_alloc &) {
        ReusedBlock::freeKeptBlocks();
    }
}

/// The phases after the start sequence, each a function of what the one before produced.
JobOutcome runPhases(JobRequest &request, JobHost &host, JobWorkspace &workspace)
{
    const JobSettings settings = validateParameters(request, host);
    const JobOptions &options = request.options;

    // What reading pictures kept for the next one is freed when the job has read its last.
    const auto freeReadBlocks = qScopeGuard(&ReusedBlock::freeKeptBlocks);
    host.startPhase(JobPhase::LoadingMainPicture);
    const MainPicture mainPicture(
        settings, [&options](const Layout &sized) { checkOutputFits(options, sized); });
    Layout layout = mainPicture.layout();
    // Stretched on a worker while the folder is scanned and the sources examined; until it is
    // done, what the job says is held back, so that its failure still comes first.
    BackgroundWork stretching([&] { mainPicture.stretchOver(workspace.Picture1); });
    HoldingHost held(host, stretching);
    std::optional<TileLibrary> library;
    std::optional<TileCache> tiles;
    qint32 count = 0;
    qint32 corruptCount = 0;
    try {
        // The library opens, and on a first run is made, on a worker while the folder is
        // scanned; what it has to say waits until the job comes to it.
        std::optional<BackgroundWork> opening;
        if (options.useTileLibrary)
            opening.emplace([&library] {
                library.emplace(TileLibrary::defaultPath(), TileLibraryLimits{},
                                LibraryMessages::HeldBack);
            });
        held.startPhase(JobPhase::Scanning);
        workspace.signatures.reset(settings.SubgridFactor, 1);
        scanSourceFolder(held, settings.SourceFolder, options.pictureExtensions, workspace.folders,
                         workspace.sources);
        count = workspace.sources.count();

        held.startPhase(JobPhase::PlanningTiles);
        workspace.signatures.reset(settings.SubgridFactor, count + 1, options.mirroredTiles);
        planTileGrid(settings, workspace.Picture2, layout, options.fillEdges);
        const QSize tileSize(layout.TileWidth, layout.TileHeight);
        const Framing framing = options.tileFraming;
        if (opening) {
            opening->finish();
            library->releaseMessages();
        }
        TileLibrary *const libraryInUse = library ? &*library : nullptr;
        tiles.emplace(workspace.sources, tileSize, framing, TileCacheBudget, libraryInUse);
        // What the library holds is read first, measured as the answers to the layout questions
        // will have it; the pictures left start loading while the questions wait for their
        // answers, and a No ends the loading with the job.
        ExaminedSources fromLibrary;
        if (library) {
            Layout measured = layout;
            measured.MeanFactor =
                meanFactor(layout.SubgridFactor, tileSize.width(), tileSize.height());
            fromLibrary = examineFromLibrary(held, *library, measured, framing, workspace.sources,
                                             workspace.signatures, *tiles);
        }
        QStringList pathsLeft;
        std::vector<qint64> costsLeft;
        for (qint32 j = 1; j <= count; ++j) {
            if (fromLibrary.written.empty() || !fromLibrary.written[std::size_t(j - 1)]) {
                pathsLeft.append(workspace.sources.at(j));
                costsLeft.push_back(workspace.sources.fileSizes()[std::size_t(j - 1)]);
            }
        }
        std::optional<TilePrefetcher> prefetcher(
            std::in_place, std::move(pathsLeft), tileSize, workerThreadCount(),
            TilePrefetcher::stampedTiles(tileSize, framing, libraryInUse), costsLeft);
        confirmLayout(held, count, layout);

        held.startPhase(JobPhase::ExaminingSources);
        corruptCount = examineSources(held, layout, workspace.sources, *prefetcher,
                                      workspace.signatures, *tiles, fromLibrary);
        prefetcher.reset();
        freeReadBlocksAside();
        held.noteTilesFromLibrary(library ? qint32(library->foundCount()) : 0, count);
        held.settle();
    } catch (...) {
        held.settle(); // a failure of the main picture comes before this one
        throw;
    }
    // What the examination kept is written while the cells are examined, and the log is then
    // copied into the library while the mosaic is drawn and saved. A failure to write is told
    // once the cells are decided, not among their progress lines.
    std::optional<BackgroundWork> storing;
    if (library) {
        library->holdMessages();
        storing.emplace([&library] {
            library->flush();
            library->checkpointInBackground();
        });
    }
    host.startPhase(JobPhase::ExaminingCells);
    const PictureComparer comparer(workspace.signatures, options.metric);
    PlacementDecider decider(settings, layout, workspace.random, comparer, options.repetition);
    examineCells(host, layout, workspace.Picture1, comparer, decider, CellDifferencesInFlight);

    host.startPhase(JobPhase::Deciding);
    SelectionResult selection = reportPlacements(host, layout, decider.finish());
    selection.RuleBreakingCells = decider.ruleBreakingCells();
    if (storing) {
        storing->finish(); // before the drawing reads tiles from the library
        library->releaseMessages();
    }
    host.startPhase(JobPhase::Drawing);
    renderMosaic(host, settings, layout, selection.placement, *tiles, workspace.Picture1);
    host.startPhase(JobPhase::Saving);
    // The drawing was the last to take tiles: what held them is let go, and the library made
    // ready to close, on a worker while the mosaic is saved. What the library has to say then
    // waits until the mosaic is saved, as it did when the library closed after it.
    if (library)
        library->holdMessages();
    BackgroundWork lettingGo([&tiles, &library] {
        tiles.reset();
        if (library)
            library->prepareToClose();
    });
    const auto released = qScopeGuard([&] {
        lettingGo.finish();
        if (library)
            library->releaseMessages();
    });
    const QString path =
        saveAndReport(host, options, settings.OutputFolder, workspace.Picture1, selection);
    return {.outputPath = path,
            .placement = std::move(selection.placement),
            .score = scoreOf(selection),
            .pictureCount = count,
            .corruptCount = corruptCount,
            .ruleBreakingCells = selection.RuleBreakingCells};
}

/// Runs the phases; the error that ends them, whatever was thrown, as a JobError.
JobResult runGuarded(JobRequest &request, JobHost &host, JobWorkspace &workspace)
{
    try {
        return runPhases(request, host, workspace);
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

JobResult runMosaicJob(JobRequest &request, JobHost &host, JobWorkspace &workspace)
{
    host.startPhase(JobPhase::Initializing);
    host.setStatus(QStringLiteral("Initializing..."));
    host.pumpEvents();
    host.holdInputs(request);
    reseed(workspace.random, host.clock(), request.options.fixedSeed);

    JobResult result = runGuarded(request, host, workspace);
    if (!result)
        host.showFailure(result.error());
    host.releaseInputs();
    maybeShowTheRareMessage(host, workspace.random);
    return result;
}
