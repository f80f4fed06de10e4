#include "windowfixture.h"

#include <QLocale>
#include <QPushButton>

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
                    : x < 20                             ? main.pixel(x, y)
                                                         : qRgb(0, 0, 228);
                QCOMPARE(mosaic.pixel(x, y), expected);
            }
        }
        QVERIFY(w.control<QPushButton>("Command1")->isEnabled());
    }
};

QTEST_MAIN(TstWindowJob)
#include "tst_windowjob.moc"
