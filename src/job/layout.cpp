/*
 * Works out a mosaic's geometry in steps that fill one Layout. The main picture's size gives the
 * output size, which may be refused before memory is taken for it; the tile grid is then derived
 * from that size, and the user confirms the result. Planning needs the output size, and confirming
 * needs the planned grid. The stretching uses only the sizes the constructor stored, so it can run
 * on another thread while a copy of the layout is filled in.
 */
#include "layout.h"

#include "imaging/surface.h"
#include "imaging/tileloader.h"
#include "jobhost.h"
#include "numbers.h"
#include "parameters.h"
#include "platform/joberror.h"
#include "progress.h"

#include <cmath>
#include <new>

namespace {

/// A 32-bit float as the question shows it: whole numbers without a decimal point.
QString floatText(float value)
{
    // Seven significant digits: 12000000 would appear as 1.2e+07.
    return QString::number(double(value), 'g', 7);
}

constexpr float HugeArea = 3000.0f * 3000.0f;
constexpr qint32 ManyPicturesWork = 50000;

} // namespace

double meanFactor(qint16 subgridFactor, qint32 tileWidth, qint32 tileHeight)
{
    // With factor 5 and 50 x 50 tiles this is 25 x 0.0004 = 0.01, one over the 100 pixels of a 10
    // x 10 sub-grid cell. The examination from the library calls this too, ahead of
    // confirmLayout(), so both must get the same value.
    return double(subgridFactor) * double(subgridFactor) *
           ((1.0 / double(tileWidth)) / double(tileHeight));
}

MainPicture::MainPicture(const JobSettings &settings, const OutputSizeCheck &checkOutput)
    : m_file(std::make_unique<PictureFile>(settings.MainPicturePath)),
      m_path(settings.MainPicturePath)
{
    m_layout.MainWidth = float(m_file->size().width());
    m_layout.MainHeight = float(m_file->size().height());
    // Nothing of the output's size is allocated before its file is known to hold it.
    m_outputSize =
        Surface::wholeSize(float(settings.OutputSizeFactor * double(m_layout.MainWidth)),
                           float(settings.OutputSizeFactor * double(m_layout.MainHeight)));
    // Taken back from the whole-pixel size, so that the grid is planned on the size the picture is
    // stretched to.
    m_layout.OutputWidth = float(m_outputSize.width());
    m_layout.OutputHeight = float(m_outputSize.height());
    // An empty check is skipped, since calling an empty std::function throws.
    if (checkOutput)
        checkOutput(m_layout);
}

// Defined here because the header only forward-declares PictureFile, which unique_ptr must see
// whole to delete.
MainPicture::~MainPicture() = default;

void MainPicture::stretchOver(Surface &outputSurface) const
{
    // Loaded as the tiles are, so that a picture matched against itself is the same image; the
    // earlier output makes room for it first.
    outputSurface.setImage(QImage());
    try {
        outputSurface.setImage(m_file->loaded(m_outputSize, Framing::Whole));
    } catch (const std::bad_alloc &) {
        // The main picture is the output surface's first content: no room for it is no room
        // for the output, which a smaller output size factor mends.
        throw JobError(ErrorCode::SurfaceTooLarge,
                       QStringLiteral("Cannot create a picture surface of %1 x %2 pixels for %3.")
                           .arg(m_outputSize.width())
                           .arg(m_outputSize.height())
                           .arg(m_path));
    }
}

void planTileGrid(const JobSettings &settings, Surface &tileSurface, Layout &layout, bool fillEdges)
{
    layout.TileWidth = settings.TileWidth;
    layout.TileHeight = settings.TileHeight;
    layout.SubgridFactor = settings.SubgridFactor;
    tileSurface.setSize(float(settings.TileWidth), float(settings.TileHeight));

    // An output of 1030 x 770 with 50 x 50 tiles gives 20 across and 15 down, leaving 30 and 20
    // pixels uncovered.
    layout.TilesAcross = toInt32(std::floor(double(layout.OutputWidth) / settings.TileWidth));
    layout.TilesDown = toInt32(std::floor(double(layout.OutputHeight) / settings.TileHeight));
    layout.UncoveredX = toInt32(double(layout.OutputWidth)) % settings.TileWidth;
    layout.UncoveredY = toInt32(double(layout.OutputHeight)) % settings.TileHeight;
    // In that example the grid grows to 21 x 16. A side that divides evenly gains nothing.
    if (fillEdges) {
        layout.TilesAcross += layout.UncoveredX > 0 ? 1 : 0;
        layout.TilesDown += layout.UncoveredY > 0 ? 1 : 0;
        layout.UncoveredX = layout.UncoveredY = 0;
    }
}

void confirmLayout(JobHost &host, qint32 pictureCount, Layout &layout)
{
    const QString dimensions =
        QStringLiteral("Output picture dimensions: ") + floatText(layout.OutputWidth) + u'x' +
        floatText(layout.OutputHeight) + LineBreak + QStringLiteral("There will be ") +
        QString::number(layout.TilesAcross) + QStringLiteral(" horizontal source pictures and ") +
        QString::number(layout.TilesDown) + QStringLiteral(" vertical.") + LineBreak +
        QStringLiteral("There will be ") + QString::number(layout.UncoveredX) +
        QStringLiteral(" horizontal and ") + QString::number(layout.UncoveredY) +
        QStringLiteral(" vertical uncovered pixels.") + LineBreak +
        QStringLiteral("Shall I continue?");
    // Any answer but Yes ends the job here, before MeanFactor is set.
    if (host.showMessage(dimensions, QStringLiteral("Info"), MessageButtons::YesNo,
                         MessageIcon::Information) != MessageAnswer::Yes)
        throw JobError(ErrorCode::LayoutDeclined, QStringLiteral("User is a chicken. ;-)"));

    // Asked only after a Yes to the first question; exactly 3000 x 3000 already counts as huge.
    if (layout.OutputWidth * layout.OutputHeight >= HugeArea &&
        host.showMessage(QStringLiteral("This is a pretty huge picture. Are you sure you want "
                                        "to wait that long? It might take ages..."),
                         QStringLiteral("Info"), MessageButtons::YesNo,
                         MessageIcon::Exclamation) != MessageAnswer::Yes)
        throw JobError(ErrorCode::LayoutDeclined, QStringLiteral("That would be huge..."));

    layout.MeanFactor = meanFactor(layout.SubgridFactor, layout.TileWidth, layout.TileHeight);

    // With factor 5, 10000 pictures make 50000 and pass silently, 10001 bring the notice. Its
    // answer is ignored.
    if (toInt32(double(layout.SubgridFactor) * double(pictureCount)) > ManyPicturesWork)
        host.showMessage(
            QStringLiteral("When Mosark is working with many source pictures it would "
                           "be better not to use any other programs at the same time."),
            QStringLiteral("Warning"), MessageButtons::Ok, MessageIcon::Exclamation);
}
