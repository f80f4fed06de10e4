// Draws the demo set: a main picture of a landscape and a few hundred source pictures of
// colours and patterns, so that a mosaic can be made without fetching any picture. Every
// picture is drawn from formulas alone, so the set is the same on every run and machine.

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

constexpr int PicturesPerKind = 75;
const QString CompleteMarker = QStringLiteral(".complete");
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

bool save(const QImage &image, const QString &path)
{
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

} // namespace

int main(int argc, char *argv[])
{
    const QString target = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("demo");
    const QDir demo(target);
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
    // Written last, so that a run cut short is made again rather than taken as complete.
    QFile complete(demo.filePath(CompleteMarker));
    if (!ok || !complete.open(QIODevice::WriteOnly))
        return 1;
    std::printf("Demo pictures written to %s\n", qPrintable(demo.path()));
    return 0;
}
