#include "job/tileprefetcher.h"
#include "platform/joberror.h"
#include "platform/parallel.h"

#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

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
        QTest::addColumn<bool>("withCosts");
        QTest::newRow("one thread") << 1 << false;
        QTest::newRow("eight threads") << 8 << false;
        QTest::newRow("eight threads, the last pictures costliest first") << 8 << true;
    }

    /// Tiles and failures come in list order, each failure at its own picture's turn, and the
    /// pictures after a failure still come.
    void handsOverInListOrder()
    {
        QFETCH(int, threads);
        QFETCH(bool, withCosts);
        setWorkerThreadCount(threads);
        std::vector<qint64> costs;
        for (int k = 0; withCosts && k < 100; ++k)
            costs.push_back(k * 37 % 100);
        TilePrefetcher prefetcher(numberedPaths(100), QSize(1, 1), threads, &numberedTile, costs);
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

    /// The last pictures' loads start costliest first, ties in list order, the others' in list
    /// order; the tiles still come in list order.
    void loadsTheLastPicturesCostliestFirst()
    {
        setWorkerThreadCount(1);
        const QStringList paths = numberedPaths(20);
        // One thread keeps eight for the end, the last eight of 20: 12 to 19, their costs
        // 5, 6, 2, 9, 6, 1, 9, 0.
        const std::vector<qint64> costs{0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 5, 6, 2, 9, 6, 1, 9, 0};
        std::mutex mutex;
        QStringList started;
        TilePrefetcher prefetcher(
            paths, QSize(1, 1), 1,
            [&](const QString &path) {
                const std::lock_guard lock(mutex);
                started << path;
                return numberedTile(path);
            },
            costs);
        QTRY_COMPARE_WITH_TIMEOUT(
            [&] {
                const std::lock_guard lock(mutex);
                return started.size();
            }(),
            20, 10000);
        QCOMPARE(started.mid(12), QString(u"15 18 13 16 12 14 17 19"_s).split(u' '));
        QCOMPARE(started.first(12), paths.first(12));
        for (int k = 0; k < 20; ++k) {
            try {
                QCOMPARE(int(prefetcher.takeNext().image.pixel(0, 0) & 0xffffff), k);
            } catch (...) {
                QVERIFY(k % 7 == 3 || k % 7 == 5);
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
