/*
 * Tests how a job works out its output size and tile grid, and what it asks the user before going
 * on. Some tests call the steps directly: MainPicture supplies the main and output sizes,
 * planTileGrid adds the grid, and confirmLayout puts the questions to a FakeHost that records each
 * box. Others run a whole job through JobFixture, to see that a refusal, a missing picture or an
 * impossible surface ends it with the right message, and that a grid without cells does not. The
 * last test turns to the signature tables and their failed allocations.
 */
#include "imaging/surface.h"
#include "job/layout.h"
#include "job/parameters.h"
#include "job/signatures.h"
#include "support/fakehost.h"
#include "support/fixtures.h"
#include "support/jobfixture.h"
#include "support/sanitizers.h"

#include <QTest>

#include <functional>
#include <limits>

namespace {

/// The layout after the scan of a job with the default tiles (50 × 50, factor 5).
Layout plannedLayout(float outputWidth, float outputHeight, qint16 subgridFactor = 5)
{
    // Only the output size, tile size and factor are filled in. That is enough for confirmLayout
    // to be called without any picture files or surfaces.
    Layout layout;
    layout.OutputWidth = outputWidth;
    layout.OutputHeight = outputHeight;
    layout.TileWidth = 50;
    layout.TileHeight = 50;
    layout.SubgridFactor = subgridFactor;
    return layout;
}

// A failed QCOMPARE returns from this helper only, so the calling test carries on with its next
// line although it is already marked as failed.
void checkBox(const ShownMessage &box, const QString &text, const QString &title,
              MessageButtons buttons, MessageIcon icon)
{
    QCOMPARE(box.text, text);
    QCOMPARE(box.title, title);
    QCOMPARE(box.buttons, buttons);
    QCOMPARE(box.icon, icon);
}

const QString HugeQuestion = QStringLiteral("This is a pretty huge picture. Are you sure you want "
                                            "to wait that long? It might take ages...");

/// A job with one source picture and a solid main picture of the given size.
void prepareJob(JobFixture &job, int mainWidth, int mainHeight, const QString &outputSizeFactor)
{
    // The main picture's green and the source's blue differ, so a pixel of the saved output tells
    // which of the two it came from.
    writeSolidPicture(job.path(QStringLiteral("main.bmp")), mainWidth, mainHeight,
                      QColor(10, 200, 30));
    writeSolidPicture(job.path(QStringLiteral("sources/a.bmp")), 50, 50, QColor(0, 0, 255));
    job.set(JobField::OutputSizeFactor, outputSizeFactor);
}

} // namespace

class TstLayout : public QObject
{
    Q_OBJECT

private slots:
    void asksAboutTheDimensions_data()
    {
        QTest::addColumn<QSize>("main");
        QTest::addColumn<double>("outputSizeFactor");
        QTest::addColumn<QSize>("tile");
        QTest::addColumn<QString>("question");

        // 80 x 60 doubled is 160 x 120, and 160 / 20 = 8 and 120 / 20 = 6 leave no remainder.
        QTest::newRow("80 x 60 at factor 2 with 20 x 20 tiles")
            << QSize(80, 60) << 2.0 << QSize(20, 20)
            << "Output picture dimensions: 160x120\r\n"
               "There will be 8 horizontal source pictures and 6 vertical.\r\n"
               "There will be 0 horizontal and 0 vertical uncovered pixels.\r\n"
               "Shall I continue?";
        // Three tiles cover 90 of the 110 pixels, and the remaining 20 are too few for a fourth.
        QTest::newRow("110 wide with 30-wide tiles: 3 across, 20 uncovered")
            << QSize(110, 30) << 1.0 << QSize(30, 30)
            << "Output picture dimensions: 110x30\r\n"
               "There will be 3 horizontal source pictures and 1 vertical.\r\n"
               "There will be 20 horizontal and 0 vertical uncovered pixels.\r\n"
               "Shall I continue?";
        // 10 x 1.25 = 12.5 and 30 x 1.25 = 37.5. Rounding halves upwards would give 13 instead of
        // 12. The grid is counted from the rounded size: 12 holds two tiles of 5 with 2 left over,
        // 38 holds seven with 3 left over.
        QTest::newRow("half pixels round to even: 12.5 to 12, 37.5 to 38")
            << QSize(10, 30) << 1.25 << QSize(5, 5)
            << "Output picture dimensions: 12x38\r\n"
               "There will be 2 horizontal source pictures and 7 vertical.\r\n"
               "There will be 2 horizontal and 3 vertical uncovered pixels.\r\n"
               "Shall I continue?";
        // A tile larger than the picture is no error at this point: the counts are 0 and the whole
        // picture is uncovered.
        QTest::newRow("no whole tile fits")
            << QSize(40, 30) << 1.0 << QSize(50, 50)
            << "Output picture dimensions: 40x30\r\n"
               "There will be 0 horizontal source pictures and 0 vertical.\r\n"
               "There will be 40 horizontal and 30 vertical uncovered pixels.\r\n"
               "Shall I continue?";
    }

    void asksAboutTheDimensions()
    {
        QFETCH(QSize, main);
        QFETCH(double, outputSizeFactor);
        QFETCH(QSize, tile);
        QFETCH(QString, question);
        QTemporaryDir dir;
        JobSettings settings;
        settings.MainPicturePath = dir.filePath(QStringLiteral("main.bmp"));
        writeSolidPicture(settings.MainPicturePath, main.width(), main.height(), Qt::red);
        settings.OutputSizeFactor = outputSizeFactor;
        settings.TileWidth = tile.width();
        settings.TileHeight = tile.height();
        settings.SubgridFactor = 5;

        Surface outputSurface;
        Surface tileSurface;
        const MainPicture mainPicture(settings);
        mainPicture.stretchOver(outputSurface);
        Layout layout = mainPicture.layout();
        planTileGrid(settings, tileSurface, layout);
        FakeHost host;
        // With one source picture and small outputs neither the huge picture question nor the many
        // pictures warning is due, so exactly one box is expected below.
        confirmLayout(host, 1, layout);

        QCOMPARE(host.messages.size(), std::size_t(1));
        checkBox(host.messages.front(), question, QStringLiteral("Info"), MessageButtons::YesNo,
                 MessageIcon::Information);
        QCOMPARE(QSizeF(layout.MainWidth, layout.MainHeight), QSizeF(main));
        // Every later step works with the sizes the surfaces report.
        QCOMPARE(layout.OutputWidth, outputSurface.width());
        QCOMPARE(layout.OutputHeight, outputSurface.height());
        // The bottom right pixel is the last one the stretch reaches, so its red shows that the
        // picture fills the surface to the edge.
        QCOMPARE(
            outputSurface.image().pixel(int(layout.OutputWidth) - 1, int(layout.OutputHeight) - 1),
            qRgb(255, 0, 0));
        QCOMPARE(QSizeF(tileSurface.width(), tileSurface.height()), QSizeF(tile));
    }

    void asksAboutHugeOutputs_data()
    {
        QTest::addColumn<float>("width");
        QTest::addColumn<float>("height");
        QTest::addColumn<bool>("asked");
        // The question depends on the area: 3000 x 3000 and 4000 x 2250 are both 9 000 000 pixels
        // and ask, while 3000 x 2999 is 8 997 000 and does not.
        QTest::newRow("3000 x 3000 asks") << 3000.0f << 3000.0f << true;
        QTest::newRow("one row fewer does not") << 3000.0f << 2999.0f << false;
        QTest::newRow("the same area in another shape asks") << 4000.0f << 2250.0f << true;
    }

    void asksAboutHugeOutputs()
    {
        QFETCH(float, width);
        QFETCH(float, height);
        QFETCH(bool, asked);
        Layout layout = plannedLayout(width, height);
        FakeHost host;
        confirmLayout(host, 1, layout);
        // The dimensions question always comes first, so the huge picture question, if put, is the
        // second and last box.
        QCOMPARE(host.messages.size(), std::size_t(asked ? 2 : 1));
        if (asked)
            checkBox(host.messages.back(), HugeQuestion, QStringLiteral("Info"),
                     MessageButtons::YesNo, MessageIcon::Exclamation);
        // The mean factor is 0.01 in each row, whether or not the second question was put.
        QCOMPARE(layout.MeanFactor, 0.01);
    }

    void warnsAboutManyPictures_data()
    {
        QTest::addColumn<int>("subgridFactor");
        QTest::addColumn<int>("pictureCount");
        QTest::addColumn<bool>("warns");
        // What counts is the subgrid factor times the number of pictures, and the warning starts
        // above 50 000: 5 x 10000 is exactly that and stays silent, 5 x 10001 = 50 005 warns.
        QTest::newRow("1 x 50000 does not warn") << 1 << 50000 << false;
        QTest::newRow("1 x 50001 warns") << 1 << 50001 << true;
        QTest::newRow("5 x 10000 does not warn") << 5 << 10000 << false;
        QTest::newRow("5 x 10001 warns") << 5 << 10001 << true;
    }

    void warnsAboutManyPictures()
    {
        QFETCH(int, subgridFactor);
        QFETCH(int, pictureCount);
        QFETCH(bool, warns);
        // A 100 x 100 output is far below the huge area, so a second box can only be the warning.
        Layout layout = plannedLayout(100, 100, qint16(subgridFactor));
        FakeHost host;
        confirmLayout(host, pictureCount, layout);
        QCOMPARE(host.messages.size(), std::size_t(warns ? 2 : 1));
        if (warns)
            checkBox(host.messages.back(),
                     QStringLiteral("When Mosark is working with many source pictures it would be "
                                    "better not to use any other programs at the same time."),
                     QStringLiteral("Warning"), MessageButtons::Ok, MessageIcon::Exclamation);
    }

    void manyPicturesProductOverflows()
    {
        // 32767 x 65540 = 2 147 549 180, which is above the 32-bit maximum of 2 147 483 647. The
        // job must end with Overflow; a wrapped product would be negative and pass for a small
        // number of pictures.
        Layout layout = plannedLayout(100, 100, 32767);
        FakeHost host;
        const std::optional<JobError> error =
            thrownJobError([&] { confirmLayout(host, 65540, layout); });
        QVERIFY(error);
        QCOMPARE(error->code(), ErrorCode::Overflow);
    }

    void declinedQuestionEndsTheJob_data()
    {
        QTest::addColumn<QString>("outputSizeFactor");
        QTest::addColumn<int>("yesAnswers");
        QTest::addColumn<QString>("description");
        // The 30 x 30 main picture stays small at factor 1, so only the dimensions are asked
        // about. Factor 100 makes it 3000 x 3000, just enough for the huge picture question, which
        // is reached only after a Yes to the first.
        QTest::newRow("No to the dimensions") << "1" << 0 << "User is a chicken. ;-)";
        QTest::newRow("No to the huge picture") << "100" << 1 << "That would be huge...";
    }

    void declinedQuestionEndsTheJob()
    {
        QFETCH(QString, outputSizeFactor);
        QFETCH(int, yesAnswers);
        QFETCH(QString, description);
        JobFixture job;
        prepareJob(job, 30, 30, outputSizeFactor);
        // The answers are used up in order: first the Yes for each question to be passed, then the
        // No that ends the job.
        job.host.answers.assign(std::size_t(yesAnswers), MessageAnswer::Yes);
        job.host.answers.push_back(MessageAnswer::No);

        QVERIFY(!job.run());
        // The boxes are the questions answered Yes, the one answered No and the closing error box.
        // For the huge picture that makes 1 + 2 = 3.
        QCOMPARE(job.host.messages.size(), std::size_t(yesAnswers + 2));
        checkBox(job.host.messages.back(), description, QStringLiteral("Error"), MessageButtons::Ok,
                 MessageIcon::Critical);
        QCOMPARE(job.host.statuses.last(), "Error: " + description);
        // The questions come after the scan, and no later phase has shown a status in between.
        QCOMPARE(job.host.statuses.at(job.host.statuses.size() - 2),
                 QStringLiteral("Found 1 pictures."));
        QVERIFY(job.outputFiles().isEmpty());
    }

    void missingMainPictureStopsBeforeTheScan()
    {
        JobFixture job;
        writeSolidPicture(job.path(QStringLiteral("sources/a.bmp")), 50, 50, Qt::blue);
        const QString missing = job.path(QStringLiteral("main.bmp"));

        // The step is first called alone to obtain its error, whose description then serves as the
        // expected text for the whole job.
        JobSettings settings;
        settings.MainPicturePath = missing;
        settings.OutputSizeFactor = 1;
        // The braces matter: with parentheses the statement would declare a variable named
        // settings instead of constructing a MainPicture from the existing one.
        const std::optional<JobError> error = thrownJobError([&] { MainPicture{settings}; });
        QVERIFY(error);
        QCOMPARE(error->code(), ErrorCode::FileNotFound);
        QVERIFY2(error->description().contains(missing), "the description names the file");

        QVERIFY(!job.run());
        // There is no "Found" status, so the job stopped before it scanned the source folder.
        QCOMPARE(job.host.statuses,
                 (QStringList{"Initializing...", "Error: " + error->description()}));
        QCOMPARE(job.host.messages.size(), std::size_t(1));
        QCOMPARE(job.host.messages.front().text, error->description());
    }

    void goesOnWithoutCells_data()
    {
        QTest::addColumn<QSize>("main");
        QTest::addColumn<QStringList>("columnStatuses");
        // Tiles are 50 x 50 by default. 120 x 30 therefore has two columns and no rows, and each
        // of the three phases shows one status per column.
        QTest::newRow("no tile across or down") << QSize(40, 30) << QStringList();
        // The cell and drawing phases show each column, cells or none.
        QTest::newRow("tiles across but none down")
            << QSize(120, 30)
            << QStringList{"Examining every part of the main picture... 0%",
                           "Examining every part of the main picture... 42%",
                           "Deciding where the source pictures will be put... 0%",
                           "Deciding where the source pictures will be put... 71%",
                           "Drawing the output picture... 0%",
                           "Drawing the output picture... 42%"};
    }

    void goesOnWithoutCells()
    {
        QFETCH(QSize, main);
        QFETCH(QStringList, columnStatuses);
        JobFixture job;
        prepareJob(job, main.width(), main.height(), QStringLiteral("1"));

        QVERIFY(job.run());
        const qsizetype examined =
            job.host.statuses.indexOf(QStringLiteral("Examining source pictures... 100%\r\n") +
                                      job.path(QStringLiteral("sources/a.bmp")));
        // indexOf gives -1 when the status is missing, and the slice below would then start at the
        // wrong place.
        QVERIFY(examined > 0);
        QCOMPARE(job.host.statuses.mid(examined + 1, columnStatuses.size()), columnStatuses);
        const QString output = job.path(QStringLiteral("out/200835749.bmp"));
        QCOMPARE(job.host.statuses.last(),
                 "Done!\r\nScore: none, no cell was covered\r\nOutput file: " + output);
        QCOMPARE(job.host.messages.size(), std::size_t(1)); // the dimensions question only
        QCOMPARE(job.host.reports, 1);
        const QImage saved(output);
        QCOMPARE(saved.size(), main);
        // No cell was covered, so the far corner still has the main picture's colour and not the
        // blue of the source.
        QCOMPARE(saved.pixel(main.width() - 1, main.height() - 1), qRgb(10, 200, 30));
    }

    void unallocatableTileSurfaceEndsTheJob()
    {
        JobFixture job;
        prepareJob(job, 30, 30, QStringLiteral("1"));
        job.set(JobField::TileWidth, QStringLiteral("40000"));
        job.set(JobField::TileHeight, QStringLiteral("40000"));
        job.set(JobField::SubgridFactor, QStringLiteral("1"));

        QVERIFY(!job.run());
        // The only box is the error itself, so the tile surface fails before the dimensions
        // question is put.
        QCOMPARE(job.host.messages.size(), std::size_t(1));
        checkBox(job.host.messages.front(), SurfaceTooLargeMessage, QStringLiteral("Error"),
                 MessageButtons::Ok, MessageIcon::Critical);
        // The status names the size that was refused, whereas the box above shows the general
        // message.
        QVERIFY2(job.host.statuses.last().startsWith(
                     QStringLiteral("Error: Cannot create a picture surface of 40000 x 40000")),
                 qPrintable(job.host.statuses.last()));
    }

    void unallocatableTablesAreOutOfMemory()
    {
        if (UnderAddressSanitizer)
            QSKIP("AddressSanitizer ends the process where operator new fails");
        constexpr qint32 MaxCount = std::numeric_limits<qint32>::max();
        // One object goes through both failed resets and the small one at the end, so the last
        // check also covers its state after a failure.
        TileSignatures signatures;
        // Beyond what any address space holds, and far beyond what this machine can give.
        const std::function<void()> allocations[] = {
            [&] { signatures.reset(32767, MaxCount); },
            [&] { signatures.reset(10000, 100000000); },
        };
        for (const std::function<void()> &allocate : allocations) {
            const std::optional<JobError> error = thrownJobError(allocate);
            QVERIFY(error);
            QCOMPARE(error->code(), ErrorCode::OutOfMemory);
        }
        signatures.reset(5, 3); // a failed job leaves nothing in the way of the next
        // Factor 5 gives 5 x 5 = 25 entries per picture, and three pictures make 75.
        QCOMPARE(signatures.channel(0).size(), std::size_t(75));
    }
};

QTEST_GUILESS_MAIN(TstLayout)
#include "tst_layout.moc"
