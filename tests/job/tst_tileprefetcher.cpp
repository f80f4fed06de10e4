#include "job/tileprefetcher.h"
#include "platform/joberror.h"
#include "platform/parallel.h"

#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

QStringList numberedPaths(int count)
{
    QStringList paths;
    for (int k = 0; k < count; ++k)
        paths << QString::number(k);
    return paths;
}

/// A load that makes each "picture" a 1 × 1 tile whose colour is its number; some fail.
TilePrefetcher::Tile numberedTile(const QString &path)
{
    const int number = path.toInt();
    if (number % 7 == 3)
        throw JobError(ErrorCode::NotAPicture, path);
    if (number % 7 == 5)
        throw std::bad_alloc();
    QImage image(1, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, QRgb(number));
    FileStamp stamp;
    stamp.size = number;
    return {image, stamp};
}

} // namespace

class TstTilePrefetcher : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { setWorkerThreadCount(0); }

    void handsOverInListOrder_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one thread") << 1;
        QTest::newRow("eight threads") << 8;
    }

    /// Tiles and failures come in list order, each failure at its own picture's turn, and the
    /// pictures after a failure still come.
    void handsOverInListOrder()
    {
        QFETCH(int, threads);
        setWorkerThreadCount(threads);
        TilePrefetcher prefetcher(numberedPaths(100), QSize(1, 1), threads, &numberedTile);
        for (int k = 0; k < 100; ++k) {
            try {
                const TilePrefetcher::Tile tile = prefetcher.takeNext();
                QCOMPARE(int(tile.image.pixel(0, 0) & 0xffffff), k);
                QCOMPARE(tile.stamp.size, k);
                QVERIFY(k % 7 != 3 && k % 7 != 5);
            } catch (const JobError &error) {
                QCOMPARE(k % 7, 3);
                QCOMPARE(error.description(), QString::number(k));
            } catch (const std::bad_alloc &) {
                QCOMPARE(k % 7, 5);
            }
        }
    }

    /// A prefetcher left early waits for the loads under way and starts no other.
    void endsItsLoadsWhenLeft()
    {
        setWorkerThreadCount(4);
        std::atomic<int> loads = 0;
        {
            TilePrefetcher prefetcher(numberedPaths(1000), QSize(1, 1), 4,
                                      [&loads](const QString &path) {
                                          ++loads;
                                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          return numberedTile(path);
                                      });
            prefetcher.takeNext();
        }
        const int atTheEnd = loads;
        QThread::msleep(50);
        QCOMPARE(loads.load(), atTheEnd);
        QVERIFY(atTheEnd < 1000);
    }
};

QTEST_GUILESS_MAIN(TstTilePrefetcher)
#include "tst_tileprefetcher.moc"
