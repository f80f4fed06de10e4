// mosark-mosaicquality: how close mosaics come to their main picture and how often a tile sits
// next to its twin, set side by side on one sheet. For each mosaic the main picture is
// stretched to the mosaic's size and both are cut into tile-sized cells from the top left
// (whole cells only); the figures are the mean CIEDE2000 difference between the cells' mean
// colours, and the number of pairs of cells side by side or one above the other that hold the
// same tile: the same picture the same way round by a tiles CSV of mosark-batch, or else the
// same pixels (for a mosaic drawn without blending).
//
//   mosark-mosaicquality --main MAIN --tile 40x40 [--sheet SHEET.png] LABEL=MOSAIC[,CSV]...

#include "imaging/stretch.h"
#include "imaging/surface.h"

#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

// A CIELAB colour relative to the D65 white: l runs from 0 for black to 100 for white, and a and b
// are both about 0 for greys.
struct Lab
{
    double l, a, b;
};

// Undoes the sRGB transfer curve, turning a channel from 0 to 255 into linear light from 0 to 1.
// The channel may be fractional, since cell means come in here. A channel of 10 gives v = 0.0392,
// which lies on the straight part and becomes 0.0030.
double linear(double channel)
{
    const double v = channel / 255;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Goes from sRGB through linear light and XYZ to CIELAB. The divisors are the D65 white's X and Z
// (its Y is 1), so that white has x, y and z of about 1 and comes out as l = 100, a = b = 0.
Lab labOf(double red, double green, double blue)
{
    const double r = linear(red), g = linear(green), b = linear(blue);
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
    // The cube root, with a straight line for very dark values, where the root would be too steep.
    // At 0 the line gives 16 / 116, which makes the l of black exactly 0.
    const auto f = [](double t) {
        return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
    };
    return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

/// CIEDE2000 as Sharma, Wu and Dalal give it, with kL = kC = kH = 1.
double ciede2000(Lab first, Lab second)
{
    constexpr double Pi = 3.14159265358979323846;
    const auto radians = [](double degrees) { return degrees * Pi / 180; };
    const auto degrees = [](double radians) { return radians * 180 / Pi; };
    const double c1 = std::hypot(first.a, first.b), c2 = std::hypot(second.a, second.b);
    const double meanC = (c1 + c2) / 2;
    // Stretches the a axis for colours near grey: at a mean chroma of 0, g is 0.5 and a grows by
    // half; at high chroma g approaches 0 and a stays as it is.
    const double g =
        0.5 * (1 - std::sqrt(std::pow(meanC, 7) / (std::pow(meanC, 7) + std::pow(25.0, 7))));
    const double a1 = (1 + g) * first.a, a2 = (1 + g) * second.a;
    const double cp1 = std::hypot(a1, first.b), cp2 = std::hypot(a2, second.b);
    // The hue angle in degrees from 0 up to 360. A grey has no hue and gets 0, on which the mean
    // hue below relies.
    const auto hue = [&](double b, double a) {
        if (a == 0 && b == 0)
            return 0.0;
        const double h = degrees(std::atan2(b, a));
        return h < 0 ? h + 360 : h;
    };
    const double h1 = hue(first.b, a1), h2 = hue(second.b, a2);
    const double dL = second.l - first.l, dC = cp2 - cp1;
    double dh = 0;
    // The product is 0 when either colour is grey; there is then no hue difference to speak of,
    // and dh stays 0.
    if (cp1 * cp2 != 0) {
        dh = h2 - h1;
        // Takes the shorter way round the circle: from hue 350 to hue 10, dh is -340 and becomes
        // 20.
        if (dh > 180)
            dh -= 360;
        else if (dh < -180)
            dh += 360;
    }
    const double dH = 2 * std::sqrt(cp1 * cp2) * std::sin(radians(dh / 2));
    const double meanL = (first.l + second.l) / 2, meanCp = (cp1 + cp2) / 2;
    // When one colour is grey its hue is 0, so the plain sum is the other colour's hue and needs
    // no halving.
    double meanH = h1 + h2;
    // Hues more than 180 degrees apart are averaged across 0: for 350 and 10 the sum is 360, and
    // (360 - 360) / 2 gives 0 rather than the opposite hue, 180.
    if (cp1 * cp2 != 0) {
        if (std::abs(h1 - h2) <= 180)
            meanH = (h1 + h2) / 2;
        else
            meanH = h1 + h2 < 360 ? (h1 + h2 + 360) / 2 : (h1 + h2 - 360) / 2;
    }
    const double t = 1 - 0.17 * std::cos(radians(meanH - 30)) +
                     0.24 * std::cos(radians(2 * meanH)) + 0.32 * std::cos(radians(3 * meanH + 6)) -
                     0.20 * std::cos(radians(4 * meanH - 63));
    // A bell curve over the mean hue that peaks at 275 degrees, among the blues, and fades quickly
    // on both sides; with rc it limits the rotation term below to saturated blues.
    const double dTheta = 30 * std::exp(-std::pow((meanH - 275) / 25, 2));
    const double rc =
        2 * std::sqrt(std::pow(meanCp, 7) / (std::pow(meanCp, 7) + std::pow(25.0, 7)));
    // The divisors grow with the distance from mid lightness (sl is 1 at 50) and with chroma, so
    // that the same step counts for less in very light, very dark or vivid colours.
    const double sl = 1 + 0.015 * std::pow(meanL - 50, 2) / std::sqrt(20 + std::pow(meanL - 50, 2));
    const double sc = 1 + 0.045 * meanCp, sh = 1 + 0.015 * meanCp * t;
    const double rt = -std::sin(radians(2 * dTheta)) * rc;
    // The last term couples chroma and hue and may be negative, taking away from the three squares
    // before it.
    return std::sqrt(std::pow(dL / sl, 2) + std::pow(dC / sc, 2) + std::pow(dH / sh, 2) +
                     rt * (dC / sc) * (dH / sh));
}

// Averages the channels as stored and converts the one mean colour to Lab, rather than averaging
// Lab values. The cell must lie wholly inside the image, and the image must hold 32-bit pixels,
// since its lines are read as QRgb.
Lab cellMean(const QImage &image, int x0, int y0, QSize tile)
{
    double sums[3] = {};
    for (int y = y0; y < y0 + tile.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = x0; x < x0 + tile.width(); ++x) {
            sums[0] += qRed(line[x]);
            sums[1] += qGreen(line[x]);
            sums[2] += qBlue(line[x]);
        }
    }
    const double pixels = double(tile.width()) * tile.height();
    return labOf(sums[0] / pixels, sums[1] / pixels, sums[2] / pixels);
}

/// What a tiles CSV says is in each cell: the picture and whether it is mirrored.
std::map<std::pair<int, int>, QByteArray> tilesOf(const QString &csvPath)
{
    QFile file(csvPath);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(csvPath));
    std::map<std::pair<int, int>, QByteArray> tiles;
    file.readLine(); // the header
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        const QList<QByteArray> fields = line.split(',');
        // Passes over blank lines and others too short to hold a column, a row, a picture and a
        // difference.
        if (fields.size() < 4)
            continue;
        // The picture's path may hold commas: all but the column, row and difference (and the
        // mirrored mark, when there is one) are the picture.
        const bool mirrored = fields.size() >= 5 && (fields.last() == "0" || fields.last() == "1");
        // Cut from the line itself, so that commas in the path survive. From "3,7,a,b.jpg,1.5" the
        // first four characters go, then the last four, which leaves "a,b.jpg". From
        // "3,7,a.jpg,1.5,1" the last six go, the mark and the difference, which leaves "a.jpg".
        QByteArray picture = line.mid(fields[0].size() + fields[1].size() + 2);
        picture.chop(fields.last().size() + 1 +
                     (mirrored ? fields[fields.size() - 2].size() + 1 : 0));
        // The mirrored mark becomes part of the value, so that a picture and its mirror image
        // compare as different tiles: "a.jpg|0" is not "a.jpg|1".
        tiles[{fields[0].toInt(), fields[1].toInt()}] =
            picture + (mirrored ? "|" + fields.last() : "");
    }
    return tiles;
}

// The result for one mosaic; across and down tell how many whole cells the other two figures are
// taken from.
struct Figures
{
    double meanDeltaE = 0;
    // Counts pairs, not cells: a cell that matches both its right and its lower neighbour adds
    // two.
    int identicalNeighbours = 0;
    int across = 0, down = 0;
};

// Both pictures must have the same size, because one set of cell positions is used for both. The
// path of the CSV decides how twins are found: by its entries when it is given, by comparing
// pixels when it is empty.
Figures measure(const QImage &mosaic, const QImage &main, QSize tile, const QString &csvPath)
{
    Figures figures;
    // The division drops what no whole tile fills: a width of 1010 with tiles of 40 gives 25 cells
    // and leaves 10 pixels out.
    figures.across = mosaic.width() / tile.width();
    figures.down = mosaic.height() / tile.height();
    double sum = 0;
    for (int tx = 0; tx < figures.across; ++tx)
        for (int ty = 0; ty < figures.down; ++ty) {
            const int x = tx * tile.width(), y = ty * tile.height();
            sum += ciede2000(cellMean(main, x, y, tile), cellMean(mosaic, x, y, tile));
        }
    figures.meanDeltaE = sum / (double(figures.across) * figures.down);

    std::map<std::pair<int, int>, QByteArray> tiles;
    if (!csvPath.isEmpty())
        tiles = tilesOf(csvPath);
    const auto same = [&](int ax, int ay, int bx, int by) {
        if (!csvPath.isEmpty())
            return tiles[{ax, ay}] == tiles[{bx, by}];
        // Row by row, ending at the first row that differs. The pixels must match exactly, so
        // tiles of the same picture that were blended differently do not count as twins.
        for (int y = 0; y < tile.height(); ++y) {
            const auto *a =
                reinterpret_cast<const QRgb *>(mosaic.constScanLine(ay * tile.height() + y)) +
                ax * tile.width();
            const auto *b =
                reinterpret_cast<const QRgb *>(mosaic.constScanLine(by * tile.height() + y)) +
                bx * tile.width();
            if (!std::equal(a, a + tile.width(), b))
                return false;
        }
        return true;
    };
    for (int tx = 0; tx < figures.across; ++tx)
        for (int ty = 0; ty < figures.down; ++ty) {
            // Looking only right and down meets each pair once: 3 x 2 cells have 4 pairs across
            // and 3 down. The bounds are tested first, so same() is not asked about a cell outside
            // the grid.
            figures.identicalNeighbours += tx + 1 < figures.across && same(tx, ty, tx + 1, ty);
            figures.identicalNeighbours += ty + 1 < figures.down && same(tx, ty, tx, ty + 1);
        }
    return figures;
}

/// The mosaics in a grid of three, each with its label and figures under it.
QImage sheetOf(const std::vector<std::pair<QString, QImage>> &panels)
{
    // Needs at least one panel, because the first one sets the shape of every picture on the
    // sheet; a panel of another shape is stretched to it.
    constexpr int Width = 640, Columns = 3, TextHeight = 50;
    const double aspect = double(panels.front().second.height()) / panels.front().second.width();
    const int height = int(Width * aspect);
    // Rounded up, so that a last row that is not full still gets its space: 4 panels make (4 + 2)
    // / 3 = 2 rows.
    const int rows = int((panels.size() + Columns - 1) / Columns);
    QImage sheet(Columns * Width, rows * (height + TextHeight), QImage::Format_RGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QFont font = painter.font();
    font.setPixelSize(17);
    painter.setFont(font);
    for (std::size_t k = 0; k < panels.size(); ++k) {
        // Fills the rows from left to right: panel 4 has column 1 and row 1, so it starts at x =
        // 640, below panel 1 and its text.
        const int x = int(k % Columns) * Width, y = int(k / Columns) * (height + TextHeight);
        painter.drawImage(QRect(x, y, Width, height), panels[k].second);
        painter.drawText(QRect(x + 6, y + height, Width - 12, TextHeight),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, panels[k].first);
    }
    return sheet;
}

// Ends the program when the picture cannot be read, so callers need not test for a null image.
QImage loaded(const QString &path)
{
    const QImage image = loadPicture(path);
    if (image.isNull())
        qFatal("cannot read %s", qPrintable(path));
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    // Must be set before the application object is made, which is when Qt chooses its platform.
    // Drawing text needs a QGuiApplication, and the offscreen platform provides one without a
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption(
        {QStringLiteral("main"), QStringLiteral("The main picture."), QStringLiteral("PATH")});
    parser.addOption(
        {QStringLiteral("tile"), QStringLiteral("The tile size, WxH."), QStringLiteral("SIZE")});
    parser.addOption({QStringLiteral("sheet"),
                      QStringLiteral("Also draw the mosaics side by side into PATH."),
                      QStringLiteral("PATH")});
    parser.addPositionalArgument(QStringLiteral("entries"),
                                 QStringLiteral("LABEL=MOSAIC[,CSV]..."));
    parser.process(app);
    const QStringList size = parser.value(QStringLiteral("tile")).split(u'x');
    if (size.size() != 2 || !parser.isSet(QStringLiteral("main")))
        parser.showHelp(2);
    const QSize tile(size[0].toInt(), size[1].toInt());
    const QImage main = loaded(parser.value(QStringLiteral("main")));

    // The main picture comes first and thereby sets the shape of the sheet's panels.
    std::vector<std::pair<QString, QImage>> panels{{QStringLiteral("Main picture"), main}};
    for (const QString &entry : parser.positionalArguments()) {
        // The first equals sign ends the label, so the paths may hold more of them:
        // "A=x.png,t.csv" gives the label A, the mosaic x.png and the CSV t.csv.
        const qsizetype equals = entry.indexOf(u'=');
        const QString label = entry.left(equals);
        const QStringList paths = entry.mid(equals + 1).split(u',');
        const QImage mosaic = loaded(paths[0]);
        // Each mosaic gets its own stretched copy, so that mosaics of different sizes can be
        // compared in one call.
        const Figures figures = measure(mosaic, stretched(main, mosaic.size()), tile,
                                        paths.size() > 1 ? paths[1] : QString());
        std::printf("%-44s  mean CIEDE2000 %6.2f  identical neighbours %5d  (%d x %d cells)\n",
                    qPrintable(label), figures.meanDeltaE, figures.identicalNeighbours,
                    figures.across, figures.down);
        panels.push_back({QStringLiteral("%1\nmean CIEDE2000 %2, identical neighbours %3")
                              .arg(label)
                              .arg(figures.meanDeltaE, 0, 'f', 2)
                              .arg(figures.identicalNeighbours),
                          mosaic});
    }
    if (parser.isSet(QStringLiteral("sheet")) &&
        !sheetOf(panels).save(parser.value(QStringLiteral("sheet"))))
        qFatal("cannot write the sheet");
    return 0;
}
