#pragma once

#include "colourmetric.h"
#include "imaging/tileloader.h"
#include "selection.h"

#include <QString>
#include <QStringList>

#include <array>
#include <optional>

enum class CheatLevel { Soft, Normal, Hard };

/// The texts of a request that the job validates, or takes as they are (the three paths).
enum class JobField {
    MainPicture,
    SourceFolder,
    OutputFolder,
    TileWidth,
    TileHeight,
    SubgridFactor,
    CheatFactor,
    DifferenceLimit,
    OutputSizeFactor,
};

inline constexpr int JobFieldCount = int(JobField::OutputSizeFactor) + 1;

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

/// Everything one job is asked to do, read once when it starts: the window's inputs as texts
/// and values, and what mosark-batch asks beyond them. A request made with no changes holds the
/// inputs of a window's first start. The job rewrites the texts it validates in place, so that
/// the request ends holding the texts the job worked with.
struct JobRequest
{
    const QString &text(JobField field) const { return texts[std::size_t(field)]; }
    QString &text(JobField field) { return texts[std::size_t(field)]; }

    /// By JobField.
    std::array<QString, JobFieldCount> texts = {
        QStringLiteral("./main.bmp"), QStringLiteral("./source_pictures/"), QStringLiteral("./"),
        QStringLiteral("50"), // tile width
        QStringLiteral("50"), // tile height
        QStringLiteral("5"),  // sub-grid factor
        QStringLiteral("0"),  // typed cheat factor
        QStringLiteral("15"), // difference limit
        QStringLiteral("2"),  // output size factor
    };
    /// The cheat factor follows each tile's difference at cheatLevel, rather than the typed one.
    bool autoCheat = true;
    CheatLevel cheatLevel = CheatLevel::Normal;
    /// Always the best picture, rather than a random one of the nearly best.
    bool deterministic = false;
    /// No picture beyond the difference limit is taken, unless a cell has no other.
    bool limitDifferences = true;
    /// 2 to 60: higher is less random.
    int randomness = 6;
    JobOptions options;
};
