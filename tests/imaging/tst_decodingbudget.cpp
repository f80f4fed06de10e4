#include "imaging/decodingbudget.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

class TstDecodingBudget : public QObject
{
    Q_OBJECT

private slots:
    /// Shares of many sizes asked for on many threads at once never hold more than the budget
    /// together, and one larger than the budget holds it alone; every share is granted.
    void neverHoldsMoreThanTheBudget()
    {
        std::atomic<qint64> held = 0;
        std::atomic<qint64> mostHeld = 0;
        std::atomic<int> holders = 0;
        std::atomic<bool> largeNotAlone = false;
        std::atomic<int> granted = 0;
        const auto decode = [&](qint64 bytes) {
            const DecodingAdmission admission(bytes);
            const int others = holders++;
            if (bytes > DecodingBudgetBytes && others > 0)
                largeNotAlone = true;
            const qint64 now = held += bytes;
            qint64 most = mostHeld;
            while (bytes <= DecodingBudgetBytes && now > most &&
                   !mostHeld.compare_exchange_weak(most, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            held -= bytes;
            --holders;
            ++granted;
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 12; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < 40; ++k)
                    decode((t * 40 + k) % 23 == 0 ? 2 * DecodingBudgetBytes
                                                  : DecodingBudgetBytes / (1 + (t + k) % 9));
            });
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(granted.load(), 12 * 40);
        QVERIFY(!largeNotAlone);
        QVERIFY(mostHeld <= DecodingBudgetBytes);
    }

    /// A share that later ones may overtake no more holds them back only until it is granted:
    /// those that fit beside it are granted then, without waiting for another share to end.
    void aShareOvertakenToItsLimitHoldsBackOnlyUntilGranted()
    {
        using namespace std::chrono_literals;
        std::optional<DecodingAdmission> almostAll(std::in_place, DecodingBudgetBytes - 1);
        std::atomic<bool> halfAsking = false, halfGranted = false, releaseHalf = false;
        std::thread half([&] {
            halfAsking = true;
            const DecodingAdmission admission(DecodingBudgetBytes / 2);
            halfGranted = true;
            while (!releaseHalf)
                std::this_thread::sleep_for(1ms);
        });
        // On a loaded machine the thread may start late: the small shares must not come first.
        while (!halfAsking)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms); // the half waits
        // Small shares overtake the half, one after another, until one waits for it.
        constexpr int Small = 100;
        std::atomic<int> smallGranted = 0;
        std::thread small([&] {
            for (int k = 0; k < Small; ++k) {
                const DecodingAdmission admission(1);
                ++smallGranted;
            }
        });
        std::this_thread::sleep_for(100ms);
        const int beforeHalf = smallGranted;
        QVERIFY(!halfGranted && beforeHalf < Small);
        almostAll.reset();
        for (int k = 0; k < 5000 && smallGranted < Small; ++k)
            std::this_thread::sleep_for(1ms);
        const bool grantedBeside = smallGranted == Small && halfGranted && !releaseHalf;
        releaseHalf = true;
        half.join();
        small.join();
        QVERIFY(grantedBeside);
    }
};

QTEST_GUILESS_MAIN(TstDecodingBudget)
#include "tst_decodingbudget.moc"
