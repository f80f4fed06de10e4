#include "statusline.h"
#include "support/sanitizers.h"
#include "windowchild.h"
#include "windowfixture.h"

#include "support/processlimits.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHelpEvent>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolTip>
#include <QUrl>

#include <optional>

namespace {

const QString TooLargeScenario = QStringLiteral("start-on-a-picture-too-large");

/// What the window may take beyond what it holds once open: room for an 8000 x 6000 picture
/// as loaded, 192 MB, but not for its output as well.
constexpr qint64 AddressSpace = qint64(300) << 20;

/// The names of the inputs that are locked now.
QStringList lockedInputs(const WindowFixture &w)
{
    static const QRegularExpression input(
        QStringLiteral("^(Text|Check|Option|HScroll|Command)\\d$"));
    QStringList locked;
    for (const QWidget *control : w.window->findChildren<QWidget *>(input))
        if (!control->isEnabled())
            locked << control->objectName();
    if (!w.action("default")->isEnabled())
        locked << QStringLiteral("default");
    locked.sort();
    return locked;
}

/// Arguments: a JobPictures folder that also holds large.jpg. Limits the window's address
/// space, then STARTs on large.jpg and afterwards on main.bmp; reports every box, the status
/// line after each job and the locked inputs before and after the first, or "refused" when the
/// limit cannot be set.
int startOnAPictureTooLarge(const QStringList &arguments)
{
    const QDir folder(arguments.at(0));
    WindowFixture w;
    w.open();
    fillInJob(w, folder.path());
    w.field("Text1")->setText(folder.filePath(QStringLiteral("large.jpg")));
    reportToTest(QStringLiteral("lockedBefore"), lockedInputs(w).join(u' '));
    w.boxes.whileShown = [](const ShownMessage &box) {
        reportToTest(QStringLiteral("box"), box.title + QStringLiteral(": ") + box.text);
    };
    if (!limitAddressSpace(AddressSpace)) {
        reportToTest(QStringLiteral("refused"), {});
        return 0;
    }
    auto *start = w.control<QPushButton>("Command1");
    QTest::mouseClick(start, Qt::LeftButton);
    reportToTest(QStringLiteral("status"), w.label("Label12")->text());
    reportToTest(QStringLiteral("lockedAfter"), lockedInputs(w).join(u' '));

    w.field("Text1")->setText(folder.filePath(QStringLiteral("main.bmp")));
    QTest::mouseClick(start, Qt::LeftButton);
    reportToTest(QStringLiteral("status"), w.label("Label12")->text());
    return 0;
}

/// Stands in for the desktop: records every file it is asked to open.
class DesktopStandIn : public QObject
{
    Q_OBJECT

public:
    DesktopStandIn() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    ~DesktopStandIn() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened << url; }
};

/// Double-clicks the status line, and reports what the desktop was asked to open then.
QList<QUrl> doubleClickStatusLine(const WindowFixture &w, DesktopStandIn &desktop)
{
    desktop.opened.clear();
    QTest::mouseDClick(w.label("Label12"), Qt::LeftButton);
    return desktop.opened;
}

/// The file that the status line reports saved.
QUrl reportedOutput(const WindowFixture &w)
{
    const QString status = w.label("Label12")->text();
    const QString marker = QStringLiteral("Output file: ");
    return QUrl::fromLocalFile(status.mid(status.indexOf(marker) + marker.size()));
}

} // namespace

/// A whole job through the window, on pictures whose mosaic is worked out by hand: output size
/// 1 and tile-sized source pictures, so every stretch is the identity.
class TstWindowJob : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void startMakesTheMosaicWorkedOutByHand()
    {
        // The main picture: three 10 × 10 cells (red; green left half and white right half;
        // dark blue) and a grey margin of 3 columns and 2 rows that no tile covers.
        const QRgb red = qRgb(255, 0, 0), green = qRgb(0, 255, 0), white = qRgb(255, 255, 255),
                   blue = qRgb(0, 0, 255), darkBlue = qRgb(0, 0, 200), grey = qRgb(128, 128, 128);
        QImage main = solidImage(33, 12, QColor(grey));
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 30; ++x)
                main.setPixel(x, y, x < 10 ? red : x < 15 ? green : x < 20 ? white : darkBlue);
        QImage halves = solidImage(10, 10, Qt::white);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 5; ++x)
                halves.setPixel(x, y, green);

        QTemporaryDir dir;
        writeImage(main, dir.filePath(QStringLiteral("main.bmp")));
        writeSolidPicture(dir.filePath(QStringLiteral("sources/a-red.bmp")), 10, 10, QColor(red));
        writeSolidPicture(dir.filePath(QStringLiteral("sources/b-blue.bmp")), 10, 10, QColor(blue));
        writeImage(halves, dir.filePath(QStringLiteral("sources/c-halves.bmp")));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("out")));

        WindowFixture w;
        w.open();
        w.field("Text1")->setText(dir.filePath(QStringLiteral("main.bmp")));
        w.field("Text2")->setText(dir.filePath(QStringLiteral("sources/")));
        w.field("Text7")->setText(dir.filePath(QStringLiteral("out/")));
        w.field("Text3")->setText(QStringLiteral("10"));
        w.field("Text4")->setText(QStringLiteral("10"));
        w.field("Text9")->setText(QStringLiteral("2"));
        w.field("Text5")->setText(QStringLiteral("1"));
        setCheckValue(w.box("Check1"), 0);
        w.field("Text6")->setText(QStringLiteral("0.5"));
        setCheckValue(w.box("Check2"), 1);

        QTest::mouseClick(w.control<QPushButton>("Command1"), Qt::LeftButton);

        QCOMPARE(w.boxes.titles(), QStringList{QStringLiteral("Info")});
        QCOMPARE(w.boxes.shown.front().text,
                 QStringLiteral("Output picture dimensions: 33x12\r\nThere will be 3 horizontal "
                                "source pictures and 1 vertical.\r\nThere will be 3 horizontal "
                                "and 2 vertical uncovered pixels.\r\nShall I continue?"));
        // Red and the halves match their cells exactly; dark blue is nearest to blue, 55 / 3
        // away in blue only: the score is 100 - (55 / 3) / 3 = 93.9.
        const QString path = dir.filePath(QStringLiteral("out/200835749.bmp"));
        QCOMPARE(w.label("Label12")->text(),
                 QStringLiteral("Done!\r\nScore: 93.9%\r\nOutput file: ") + path);

        const QImage mosaic(path);
        QCOMPARE(mosaic.size(), QSize(33, 12));
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 33; ++x) {
                // Cheat 0.5: the blue tile over dark blue gives (255 + 200) / 2 = 227.5 -> 228.
                const QRgb expected = y >= 10 || x >= 30 ? grey
                                      : x < 20           ? main.pixel(x, y)
                                                         : qRgb(0, 0, 228);
                QCOMPARE(mosaic.pixel(x, y), expected);
            }
        }
        QVERIFY(w.control<QPushButton>("Command1")->isEnabled());
    }

    void statusLineOpensTheMosaicOnceSaved()
    {
        JobPictures pictures;
        DesktopStandIn desktop;
        WindowFixture w;
        w.open();
        QLabel *status = w.label("Label12");
        auto *start = w.control<QPushButton>("Command1");
        QCOMPARE(doubleClickStatusLine(w, desktop), QList<QUrl>());
        QCOMPARE(status->toolTip(), QString());

        fillInJob(w, pictures.dir.path());
        w.field("Text1")->setText(pictures.path(QStringLiteral("missing.bmp")));
        QTest::mouseClick(start, Qt::LeftButton);
        QCOMPARE(doubleClickStatusLine(w, desktop), QList<QUrl>());
        QCOMPARE(status->toolTip(), QString());

        w.field("Text1")->setText(pictures.path(QStringLiteral("main.bmp")));
        QTest::mouseClick(start, Qt::LeftButton);
        const QUrl first = reportedOutput(w);
        QVERIFY(QFileInfo::exists(first.toLocalFile()));
        QCOMPARE(doubleClickStatusLine(w, desktop), QList<QUrl>{first});
        QCOMPARE(status->toolTip(),
                 QStringLiteral("Double-click to open the mosaic in your picture viewer."));

        // While the next job runs, its question up, the status line opens nothing.
        std::optional<QList<QUrl>> openedDuringJob;
        w.boxes.whileShown = [&](const ShownMessage &) {
            openedDuringJob = doubleClickStatusLine(w, desktop);
            QCOMPARE(status->toolTip(), QString());
        };
        QTest::mouseClick(start, Qt::LeftButton);
        QCOMPARE(openedDuringJob, QList<QUrl>());
        const QUrl second = reportedOutput(w);
        QVERIFY(second != first);
        QCOMPARE(doubleClickStatusLine(w, desktop), QList<QUrl>{second});
    }

    void statusLineSaysWhenNoViewerOpensTheMosaic()
    {
        JobPictures pictures;
        WindowFixture w;
        w.open();
        fillInJob(w, pictures.dir.path());
        QTest::mouseClick(w.control<QPushButton>("Command1"), Qt::LeftButton);
        const QString path = reportedOutput(w).toLocalFile();
        // No desktop and no program on the path to open anything with (the offscreen platform of
        // the tests opens nothing anyway).
        const QTemporaryDir emptyFolder;
        const QByteArray searchPath = qgetenv("PATH"), desktop = qgetenv("XDG_CURRENT_DESKTOP");
        qputenv("PATH", emptyFolder.path().toLocal8Bit());
        qunsetenv("XDG_CURRENT_DESKTOP");

        QTest::mouseDClick(w.label("Label12"), Qt::LeftButton);

        qputenv("PATH", searchPath);
        qputenv("XDG_CURRENT_DESKTOP", desktop);
        QCOMPARE(w.boxes.titles(), QStringList({"Info", "Mosaic"}));
        QCOMPARE(w.boxes.shown.back().text,
                 QStringLiteral("There is no picture viewer on this system to open ") + path);
    }

    /// A report naming a deep output folder shows in the line's three rows, its path shortened
    /// in the middle, and whole in the tooltip; the text itself stays whole.
    void longReportIsShortenedInTheMiddle()
    {
        JobPictures pictures;
        const QString deep = pictures.path(
            QStringLiteral("out/") + QStringLiteral("a-rather-long-folder-name/").repeated(6));
        QVERIFY(QDir().mkpath(deep));
        WindowFixture w;
        w.open();
        fillInJob(w, pictures.dir.path());
        w.field("Text7")->setText(deep);

        QTest::mouseClick(w.control<QPushButton>("Command1"), Qt::LeftButton);

        auto *status = qobject_cast<StatusLine *>(w.label("Label12"));
        QVERIFY(status);
        const QString report = status->text();
        QVERIFY2(report.startsWith(QStringLiteral("Done!")) && report.contains(deep),
                 qPrintable(report));
        const QStringList shown = status->shownText().split(u'\n');
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown.first(), QStringLiteral("Done!"));
        const QString &pathLine = shown.last();
        QVERIFY2(pathLine.startsWith(QStringLiteral("Output file: ")) &&
                     pathLine.contains(QChar(0x2026)) && pathLine.endsWith(QStringLiteral(".bmp")),
                 qPrintable(pathLine));
        QVERIFY(QFontMetrics(status->font()).horizontalAdvance(pathLine) <=
                status->contentsRect().width());

        QHelpEvent hover(QEvent::ToolTip, QPoint(5, 5), status->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(status, &hover);
        QCOMPARE(QToolTip::text(),
                 QString(report).replace(QStringLiteral("\r\n"), QStringLiteral("\n")) +
                     QStringLiteral("\n\n") + status->toolTip());
    }

    /// A main picture too large for memory ends the job with its box; the inputs come back as
    /// they were and the next START makes its mosaic.
    void pictureTooLargeForMemoryLeavesTheWindowUsable()
    {
        if (UnderAddressSanitizer)
            QSKIP("AddressSanitizer cannot run under an address-space limit");
        JobPictures pictures;
        writeImage(solidImage(8000, 6000, Qt::darkCyan),
                   pictures.path(QStringLiteral("large.jpg")));

        const WindowChildRun run = runWindowChild(TooLargeScenario, {pictures.dir.path()});

        QVERIFY2(run.endedNormally && run.exitCode == 0, qPrintable(run.errorOutput));
        if (!run.reported(QStringLiteral("refused")).isEmpty())
            QSKIP("the address space cannot be limited here");
        const QStringList boxes = run.reported(QStringLiteral("box"));
        QCOMPARE(boxes.value(0), QStringLiteral("Error: ") + SurfaceTooLargeMessage);
        const QStringList statuses = run.reported(QStringLiteral("status"));
        QCOMPARE(statuses.size(), 2);
        QVERIFY2(statuses[0].startsWith(QStringLiteral("Error: ")), qPrintable(statuses[0]));
        QCOMPARE(run.reported(QStringLiteral("lockedAfter")),
                 run.reported(QStringLiteral("lockedBefore")));
        QVERIFY2(statuses[1].startsWith(QStringLiteral("Done!")), qPrintable(statuses[1]));
        QCOMPARE(pictures.outputFiles().size(), 1);
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (const std::optional<WindowChildRequest> child = windowChildRequest(app.arguments())) {
        if (child->scenario == TooLargeScenario)
            return startOnAPictureTooLarge(child->arguments);
        qFatal("no scenario %s", qPrintable(child->scenario));
    }
    TstWindowJob test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_windowjob.moc"
