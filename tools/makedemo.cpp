// Draws the demo set: a main picture of a landscape and a few hundred source pictures of
// colours and patterns, so that a mosaic can be made without fetching any picture. With
// --bench N it draws a benchmark corpus instead: a main photo and N photo-like JPEGs whose
// decoding costs what a camera's pictures cost; with --camera as well, photos of a camera's
// own size, some 10 Mpixel; with --small, an eighth of the usual sides; with --mixed, a real
// folder's mix of those with large PNGs, WebPs, TIFFs and HEICs. Every picture is drawn from
// formulas and its own seed alone, so a set is the same on every run and machine, however the work
// is shared.

#include <QColor>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <libheif/heif.h>

namespace {

constexpr int PicturesPerKind = 75;
const QString CompleteMarker = QStringLiteral(".complete");
const QString DrawingMarker = QStringLiteral(".drawing");
constexpr double GoldenRatioStep = 0.6180339887498949;

/// Hues spread evenly however many are taken, brightness and saturation cycling against them.
QColor demoColour(int index, int shift = 0)
{
    const double hue = std::fmod((index + shift) * GoldenRatioStep, 1.0);
    const double saturation = 0.35 + 0.65 * ((index * 7 + shift) % 5) / 4.0;
    const double value = 0.25 + 0.75 * ((index * 3 + shift) % 4) / 3.0;
    return QColor::fromHsvF(float(hue), float(saturation), float(value));
}

QSize demoSize(int index)
{
    static const QSize sizes[] = {{64, 64}, {80, 60}, {60, 80}, {100, 75}};
    return sizes[index % 4];
}

/// image as a HEIC file at quality 90, as a phone saves it; Qt has no writer for it.
bool saveHeic(const QImage &image, const QString &path)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    heif_context *context = heif_context_alloc();
    heif_image *picture = nullptr;
    heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                      &picture);
    heif_image_add_plane(picture, heif_channel_interleaved, rgb.width(), rgb.height(), 8);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(plane + y * stride, rgb.constScanLine(y), std::size_t(3 * rgb.width()));
    heif_encoder *encoder = nullptr;
    heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
    heif_encoder_set_lossy_quality(encoder, 90);
    const bool ok = heif_context_encode_image(context, picture, encoder, nullptr, nullptr).code ==
                        heif_error_Ok &&
                    heif_context_write_to_file(context, QFile::encodeName(path).constData()).code ==
                        heif_error_Ok;
    heif_encoder_release(encoder);
    heif_image_release(picture);
    heif_context_free(context);
    if (!ok)
        std::fprintf(stderr, "Cannot write %s\n", qPrintable(path));
    return ok;
}

bool save(const QImage &image, const QString &path)
{
    if (path.endsWith(QStringLiteral(".heic")))
        return saveHeic(image, path);
    QImageWriter writer(path);
    writer.setQuality(90);
    if (writer.write(image))
        return true;
    std::fprintf(stderr, "Cannot write %s: %s\n", qPrintable(path),
                 qPrintable(writer.errorString()));
    return false;
}

QImage landscape()
{
    QImage image(640, 480, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    QLinearGradient sky(0, 0, 0, 320);
    sky.setColorAt(0, QColor(25, 60, 150));
    sky.setColorAt(1, QColor(175, 215, 245));
    painter.fillRect(image.rect(), sky);

    QRadialGradient sun(500, 100, 90);
    sun.setColorAt(0, QColor(255, 235, 120));
    sun.setColorAt(0.45, QColor(255, 210, 60));
    sun.setColorAt(0.5, QColor(255, 200, 90, 160));
    sun.setColorAt(1, QColor(255, 200, 90, 0));
    painter.setBrush(sun);
    painter.drawEllipse(QPointF(500, 100), 90, 90);

    const auto hill = [&](double baseline, double height, double waves, double phase, QColor top,
                          QColor bottom) {
        QPainterPath path(QPointF(0, 480));
        for (int x = 0; x <= 640; x += 8)
            path.lineTo(x, baseline - height * std::sin(x / 640.0 * waves * M_PI + phase));
        path.lineTo(640, 480);
        path.closeSubpath();
        QLinearGradient shade(0, baseline - height, 0, 480);
        shade.setColorAt(0, top);
        shade.setColorAt(1, bottom);
        painter.setBrush(shade);
        painter.drawPath(path);
    };
    hill(300, 40, 3, 0.5, QColor(110, 160, 110), QColor(60, 110, 70));
    hill(360, 50, 2, 2.0, QColor(90, 175, 60), QColor(30, 90, 30));

    painter.setBrush(QColor(205, 85, 60));
    painter.drawRect(150, 250, 140, 110);
    painter.setBrush(QColor(90, 40, 30));
    painter.drawPolygon(QPolygonF({QPointF(135, 252), QPointF(220, 185), QPointF(305, 252)}));
    painter.setBrush(QColor(80, 50, 30));
    painter.drawRect(205, 300, 30, 60);
    for (int left : {165, 250}) {
        painter.setBrush(QColor(245, 230, 140));
        painter.drawRect(left, 270, 28, 24);
        painter.setBrush(QColor(60, 40, 30));
        painter.drawRect(left + 12, 270, 4, 24);
        painter.drawRect(left, 280, 28, 4);
    }

    painter.setBrush(QColor(100, 70, 40));
    painter.drawRect(420, 300, 14, 70);
    painter.setBrush(QColor(40, 120, 45));
    painter.drawEllipse(QPointF(427, 285), 45, 50);

    QLinearGradient path(0, 360, 0, 480);
    path.setColorAt(0, QColor(200, 180, 130));
    path.setColorAt(1, QColor(150, 120, 80));
    painter.setBrush(path);
    painter.drawPolygon(
        QPolygonF({QPointF(210, 360), QPointF(230, 360), QPointF(330, 480), QPointF(150, 480)}));
    return image;
}

QImage solid(int index)
{
    QImage image(demoSize(index), QImage::Format_RGB32);
    image.fill(demoColour(index));
    return image;
}

QImage gradient(int index)
{
    QImage image(demoSize(index), QImage::Format_RGB32);
    QPainter painter(&image);
    const QRect area = image.rect();
    QLinearGradient shade(area.topLeft(), index % 2 ? area.bottomLeft() : area.bottomRight());
    shade.setColorAt(0, demoColour(index));
    shade.setColorAt(1, demoColour(index, 2));
    painter.fillRect(area, shade);
    return image;
}

QImage stripes(int index)
{
    QImage image(demoSize(index), QImage::Format_RGB32);
    image.fill(demoColour(index));
    QPainter painter(&image);
    const int width = 4 + index % 9;
    const bool across = index % 3 == 0;
    const int length = across ? image.height() : image.width();
    for (int start = width; start < length; start += 2 * width)
        painter.fillRect(across ? QRect(0, start, image.width(), width)
                                : QRect(start, 0, width, image.height()),
                         demoColour(index).lighter(150));
    return image;
}

QImage circle(int index)
{
    QImage image(demoSize(index), QImage::Format_RGB32);
    image.fill(demoColour(index, 3));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(demoColour(index));
    const double radius = std::min(image.width(), image.height()) * (0.25 + 0.05 * (index % 5));
    painter.drawEllipse(QRectF(image.rect()).center(), radius, radius);
    return image;
}

struct PictureKind
{
    const char *folder;
    std::function<QImage(int)> draw;
};

/// Written last, so that a set cut short is drawn again rather than taken as complete.
bool markComplete(const QDir &target, const QByteArray &content)
{
    QFile marker(target.filePath(CompleteMarker));
    return marker.open(QIODevice::WriteOnly) && marker.write(content) == content.size();
}

bool drawDemoSet(const QDir &demo)
{
    // A set drawn again over an older one is incomplete until it is finished.
    QFile::remove(demo.filePath(CompleteMarker));
    const PictureKind kinds[] = {
        {"solids", solid}, {"gradients", gradient}, {"stripes", stripes}, {"circles", circle}};

    bool ok = demo.mkpath(QStringLiteral(".")) && save(landscape(), demo.filePath("main.bmp"));
    for (const PictureKind &kind : kinds) {
        const QString folder = QStringLiteral("source_pictures/") + QLatin1StringView(kind.folder);
        ok = ok && demo.mkpath(folder);
        for (int index = 0; ok && index < PicturesPerKind; ++index) {
            const QString name =
                QStringLiteral("%1/%2-%3.%4")
                    .arg(folder, QLatin1StringView(kind.folder))
                    .arg(index, 3, 10, QLatin1Char('0'))
                    .arg(index % 2 ? QStringLiteral("bmp") : QStringLiteral("jpg"));
            ok = save(kind.draw(index), demo.filePath(name));
        }
    }
    return ok && markComplete(demo, {});
}

/// splitmix64: the same numbers with every compiler and standard library, unlike the standard
/// distributions.
class Random
{
public:
    explicit Random(quint64 seed) : m_state(seed) {}

    quint64 next()
    {
        quint64 z = (m_state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    /// In [0, 1).
    double unit() { return double(next() >> 11) * 0x1.0p-53; }
    double between(double low, double high) { return low + (high - low) * unit(); }
    int between(int low, int high) { return low + int(unit() * (high - low + 1)); }

private:
    quint64 m_state;
};

QColor randomColour(Random &random, int alpha = 255)
{
    return QColor(random.between(0, 255), random.between(0, 255), random.between(0, 255), alpha);
}

/// How much larger a camera-size corpus's photos are on each side: 10 Mpixel on average.
constexpr double CameraScale = 2.8;
/// Thumbnail-size photos, for folders of 100,000 pictures drawn in minutes.
constexpr double SmallScale = 0.125;

/// A size with a camera's aspect ratio, from 640 x 480 up to 2048 x 1536, times scale.
QSize photoSize(Random &random, double scale)
{
    static const double aspects[] = {4.0 / 3, 4.0 / 3, 4.0 / 3, 3.0 / 2, 16.0 / 9, 1.0, 3.0 / 4};
    const double aspect = aspects[random.between(0, int(std::size(aspects)) - 1)];
    const double width =
        random.between(std::max(640.0, 480 * aspect), std::min(2048.0, 1536 * aspect));
    return {int(width * scale), int(std::clamp(int(width / aspect), 480, 1536) * scale)};
}

/// Fine texture and sensor grain over the whole picture: without them a drawn picture is
/// mostly flat areas that JPEG codes in a fraction of a photo's bits, and decodes as fast.
void addGrain(QImage &image, Random &random)
{
    QImage coarse(std::max(1, image.width() / 3), std::max(1, image.height() / 3),
                  QImage::Format_Grayscale8);
    for (int y = 0; y < coarse.height(); ++y) {
        uchar *row = coarse.scanLine(y);
        for (int x = 0; x < coarse.width(); ++x)
            row[x] = uchar(random.next());
    }
    const QImage texture =
        coarse.scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const int textureStrength = random.between(3, 8); // in 1/64 of the texture's range
    const int grainStrength = random.between(2, 5);
    for (int y = 0; y < image.height(); ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        const uchar *shade = texture.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            const quint64 bits = random.next();
            // The sum of two uniform bytes is a bell-like grain around 0.
            const int grain =
                (int(bits & 0xff) + int((bits >> 8) & 0xff) - 255) * grainStrength / 128;
            const int offset = (shade[x] - 128) * textureStrength / 64 + grain;
            const auto channel = [offset](int value) { return std::clamp(value + offset, 0, 255); };
            row[x] = qRgb(channel(qRed(row[x])), channel(qGreen(row[x])), channel(qBlue(row[x])));
        }
    }
}

/// A photo-like picture: lighting gradients, translucent shapes of every size, a soft glow,
/// then texture and grain.
QImage photo(QSize size, Random &random)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF area = image.rect();

    const double angle = random.between(0.0, 2 * M_PI);
    const QPointF reach(std::cos(angle) * area.width() / 2, std::sin(angle) * area.height() / 2);
    QLinearGradient light(area.center() - reach, area.center() + reach);
    light.setColorAt(0, randomColour(random));
    light.setColorAt(random.between(0.3, 0.7), randomColour(random));
    light.setColorAt(1, randomColour(random));
    painter.fillRect(area, light);

    const int shapes = random.between(8, 24);
    for (int k = 0; k < shapes; ++k) {
        const QRectF bounds(
            random.between(-0.1, 1.0) * area.width(), random.between(-0.1, 1.0) * area.height(),
            random.between(0.03, 0.4) * area.width(), random.between(0.03, 0.4) * area.height());
        QLinearGradient shade(bounds.topLeft(), bounds.bottomRight());
        shade.setColorAt(0, randomColour(random, random.between(80, 230)));
        shade.setColorAt(1, randomColour(random, random.between(80, 230)));
        painter.setBrush(shade);
        switch (random.between(0, 2)) {
        case 0:
            painter.drawEllipse(bounds);
            break;
        case 1:
            painter.drawRect(bounds);
            break;
        default: {
            QPolygonF corners;
            for (int corner = random.between(3, 6); corner > 0; --corner)
                corners << QPointF(bounds.left() + random.unit() * bounds.width(),
                                   bounds.top() + random.unit() * bounds.height());
            painter.drawPolygon(corners);
        }
        }
    }

    const QPointF glowCentre(random.unit() * area.width(), random.unit() * area.height());
    QRadialGradient glow(glowCentre,
                         std::max(area.width(), area.height()) * random.between(0.2, 0.6));
    glow.setColorAt(0, QColor(255, 250, 235, random.between(40, 140)));
    glow.setColorAt(1, QColor(255, 250, 235, 0));
    painter.fillRect(area, glow);
    painter.end();

    addGrain(image, random);
    return image;
}

/// One picture of the benchmark corpus: where it goes, how large it is and its seed.
struct CorpusPicture
{
    QString path;
    QSize size;
    quint64 seed;
};

/// What a mixed corpus holds besides camera-size JPEGs: the large pictures of a real folder,
/// each in its turn.
struct MixedPicture
{
    const char *suffix;
    QSize size;
};
const MixedPicture MixedPictures[] = {
    {"png", QSize(5120, 2880)},  // a wallpaper
    {"webp", QSize(3840, 2160)}, // a browser's download
    {"tif", QSize(3000, 2000)},  // a scan
    {"heic", QSize(4032, 3024)}, // a phone's photo
};

/// The corpus's pictures: main.jpg, then count JPEGs and a few BMPs spread over nested folders
/// below source/, one with a space in its name; every eighth JPEG's name is in upper case. The
/// source photos' sides are times scale. A mixed corpus has every second source picture in one
/// of MixedPictures' formats and sizes in turn, the others camera-size JPEGs.
std::vector<CorpusPicture> corpusPictures(int count, double scale, bool mixed)
{
    static const char *const folders[] = {
        "",       "trips",       "trips/mountains", "trips/mountains/first week",
        "garden", "garden/2021", "archive/scans"};
    constexpr int BmpCount = 4;
    constexpr quint64 MainSeed = 0x6d61696e;
    constexpr quint64 BmpSeeds = quint64(1) << 32;
    const auto folderOf = [](int index) {
        const QString folder = QLatin1StringView(folders[index % std::size(folders)]);
        return folder.isEmpty() ? QStringLiteral("source/")
                                : QStringLiteral("source/%1/").arg(folder);
    };

    std::vector<CorpusPicture> pictures;
    pictures.push_back({QStringLiteral("main.jpg"), QSize(1600, 1200), MainSeed});
    for (int index = 0; index < count; ++index) {
        Random random(index);
        const QString name =
            index % 8 == 7 ? QStringLiteral("IMG_%1.JPG") : QStringLiteral("photo-%1.jpg");
        QString path = folderOf(index) + name.arg(index, 5, 10, QLatin1Char('0'));
        QSize size = photoSize(random, mixed ? CameraScale : scale);
        if (mixed && index % 2 == 1) {
            const MixedPicture &kind = MixedPictures[(index / 2) % std::size(MixedPictures)];
            path = QFileInfo(path).path() + QStringLiteral("/picture-%1.%2")
                                                .arg(index, 5, 10, QLatin1Char('0'))
                                                .arg(QLatin1StringView(kind.suffix));
            size = kind.size;
        }
        pictures.push_back({path, size, random.next()});
    }
    for (int index = 0; index < BmpCount; ++index) {
        Random random(BmpSeeds + index);
        const QString name =
            index == BmpCount - 1 ? QStringLiteral("SCAN-%1.BMP") : QStringLiteral("scan-%1.bmp");
        pictures.push_back({folderOf(3 * index + 1) + name.arg(index + 1), photoSize(random, scale),
                            random.next()});
    }
    return pictures;
}

/// A new or empty folder, one that a run cut short left, or the same corpus (its marker says
/// how many photos and of which size), which comes out the same again. Anything else may hold
/// someone's pictures under the same names.
bool mayDrawCorpusInto(const QDir &corpus, const QByteArray &completeMarker)
{
    if (corpus.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System) ||
        QFile::exists(corpus.filePath(DrawingMarker)))
        return true;
    QFile marker(corpus.filePath(CompleteMarker));
    return marker.open(QIODevice::ReadOnly) && marker.readAll() == completeMarker;
}

bool drawBenchCorpus(const QDir &corpus, int count, bool camera, bool small, bool mixed)
{
    const QByteArray completeMarker = QByteArray::number(count) + (camera ? " camera" : "") +
                                      (small ? " small" : "") + (mixed ? " mixed\n" : "\n");
    if (!mayDrawCorpusInto(corpus, completeMarker)) {
        std::fprintf(stderr,
                     "%s holds other files than a corpus of %d photos: choose a new or "
                     "empty folder\n",
                     qPrintable(corpus.path()), count);
        return false;
    }
    // Until the corpus is complete, this marker lets a later run draw over what this one left.
    QFile drawing(corpus.filePath(DrawingMarker));
    if (!drawing.open(QIODevice::WriteOnly))
        return false;
    QFile::remove(corpus.filePath(CompleteMarker));

    const std::vector<CorpusPicture> pictures = corpusPictures(count,
                                                               camera  ? CameraScale
                                                               : small ? SmallScale
                                                                       : 1,
                                                               mixed);
    for (const CorpusPicture &picture : pictures) {
        if (!corpus.mkpath(QFileInfo(picture.path).path()))
            return false;
    }
    // Every picture is drawn on a worker, none on this thread: here Qt's raster engine would
    // share large fills among threads of its own, which shifts the rounding of gradients, and
    // the corpus would then depend on which thread drew what.
    QThreadPool workers;
    std::atomic<bool> ok = true;
    for (const CorpusPicture &picture : pictures) {
        workers.start([&corpus, &ok, &picture] {
            Random random(picture.seed);
            if (ok && !save(photo(picture.size, random), corpus.filePath(picture.path)))
                ok = false;
        });
    }
    workers.waitForDone();
    return ok && markComplete(corpus, completeMarker) && drawing.remove();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Draws the demo pictures, or with --bench a benchmark corpus."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("bench"),
                      QStringLiteral("Draw a benchmark corpus of N source photos instead."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("camera"),
                      QStringLiteral("With --bench: photos of a camera's size, some 10 Mpixel.")});
    parser.addOption({QStringLiteral("small"),
                      QStringLiteral("With --bench: photos of an eighth the usual sides.")});
    parser.addOption({QStringLiteral("mixed"),
                      QStringLiteral("With --bench: a real folder's mix, camera-size JPEGs with "
                                     "large PNGs, WebPs, TIFFs and HEICs.")});
    parser.addPositionalArgument(QStringLiteral("dir"),
                                 QStringLiteral("Where to draw them (default demo)."));
    parser.process(application);

    const QStringList positional = parser.positionalArguments();
    const QDir target(positional.isEmpty() ? QStringLiteral("demo") : positional.first());
    if (!target.mkpath(QStringLiteral(".")))
        return 1;

    bool ok = false;
    if (parser.isSet(QStringLiteral("bench"))) {
        const int count = parser.value(QStringLiteral("bench")).toInt(&ok);
        if (!ok || count < 1) {
            std::fprintf(stderr, "--bench needs a positive number of pictures\n");
            return 2;
        }
        ok = drawBenchCorpus(target, count, parser.isSet(QStringLiteral("camera")),
                             parser.isSet(QStringLiteral("small")),
                             parser.isSet(QStringLiteral("mixed")));
    } else {
        ok = drawDemoSet(target);
    }
    if (!ok)
        return 1;
    std::printf("Pictures written to %s\n", qPrintable(target.path()));
    return 0;
}
