#include "platform/backgroundwork.h"
#include "platform/parallel.h"

#include <QTest>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

class TstParallel : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { setWorkerThreadCount(0); }

    void threadCounts_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("the calling thread alone") << 1;
        QTest::newRow("three threads") << 3;
        QTest::newRow("more threads than cores") << 40;
    }

    /// Every index runs once, loops inside loops included: a helper never waits for a thread
    /// that the other loops keep busy.
    void runsEveryIndexOnce_data() { threadCounts_data(); }
    void runsEveryIndexOnce()
    {
        QFETCH(int, threads);
        setWorkerThreadCount(threads);
        std::vector<std::atomic<int>> runs(20 * 30);
        parallelFor(20, [&](int outer) {
            parallelFor(30, [&](int inner) { ++runs[std::size_t(outer * 30 + inner)]; });
        });
        for (const std::atomic<int> &count : runs)
            QCOMPARE(count.load(), 1);
    }

    /// Whichever thread meets a failure, the caller gets the one of the lowest index, as one
    /// thread would have met it, and any exception, a failed allocation too.
    void carriesTheFirstFailureToTheCaller_data() { threadCounts_data(); }
    void carriesTheFirstFailureToTheCaller()
    {
        QFETCH(int, threads);
        setWorkerThreadCount(threads);
        for (int attempt = 0; attempt < 20; ++attempt) {
            try {
                parallelFor(200, [](int i) {
                    if (i == 37)
                        throw std::bad_alloc();
                    if (i > 37 && i % 5 == 0)
                        throw std::runtime_error("a later failure");
                });
                QFAIL("the failure was lost");
            } catch (const std::bad_alloc &) {
            }
        }
    }

    /// Work in the background is done exactly once, by a worker or by the thread that collects
    /// it when every worker is busy, its failure comes back when it is collected, and work
    /// never collected is waited for or dropped, never run after its owner is gone.
    void backgroundWorkRunsOnce_data() { threadCounts_data(); }
    void backgroundWorkRunsOnce()
    {
        QFETCH(int, threads);
        setWorkerThreadCount(threads);
        std::vector<std::atomic<int>> runs(64);
        {
            std::vector<std::unique_ptr<BackgroundWork>> works;
            for (std::atomic<int> &count : runs)
                works.push_back(std::make_unique<BackgroundWork>([&count] {
                    parallelFor(8, [](int) {});
                    ++count;
                }));
            for (std::size_t k = 0; k < works.size(); k += 2)
                works[k]->finish();
            for (std::size_t k = 0; k < works.size(); k += 2)
                QCOMPARE(runs[k].load(), 1);
        }
        std::vector<int> runsAtTheEnd;
        for (const std::atomic<int> &count : runs)
            runsAtTheEnd.push_back(count.load());
        QTest::qWait(50); // time for a worker to take a dropped work late
        for (std::size_t k = 0; k < runs.size(); ++k) {
            QVERIFY(runsAtTheEnd[k] <= 1);
            QCOMPARE(runs[k].load(), runsAtTheEnd[k]);
        }

        BackgroundWork failing([] { throw std::runtime_error("failed in the background"); });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, failing.finish());
    }

    void runsQueuedTasks()
    {
        setWorkerThreadCount(4);
        std::atomic<int> done = 0;
        for (int k = 0; k < 10; ++k)
            startOnWorkerThread([&done] { ++done; });
        QTRY_COMPARE(done.load(), 10);
    }
};

QTEST_GUILESS_MAIN(TstParallel)
#include "tst_parallel.moc"
