#include "parallel.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

std::atomic<int> chosenThreadCount = 0;

} // namespace

int workerThreadCount()
{
    const int chosen = chosenThreadCount;
    return chosen > 0 ? chosen : std::max(1, QThread::idealThreadCount());
}

void setWorkerThreadCount(int count)
{
    chosenThreadCount = std::max(0, count);
}

void parallelFor(int count, const std::function<void(int)> &work)
{
    // The calling thread does whatever the helpers do not, and waits only for the helpers that
    // are at work: one that starts late, or never (the pool cannot create a thread when the
    // system is short of memory or threads), finds the loop closed and leaves at once.
    struct Helpers
    {
        std::mutex mutex;
        std::condition_variable idle;
        int working = 0;
        bool closed = false;
    };
    const auto helpers = std::make_shared<Helpers>();
    std::atomic<int> next = 0;
    const auto drain = [&] {
        for (int i = next++; i < count; i = next++)
            work(i);
    };
    // Never destroyed: Qt waits at exit for every thread a pool counts, and a pool counts the
    // threads it failed to start too, which would hold the program at its end for ever.
    static QThreadPool &pool = *new QThreadPool;
    for (int k = 0; k < std::min(count, workerThreadCount()) - 1; ++k) {
        pool.start([helpers, &drain] {
            {
                const std::lock_guard lock(helpers->mutex);
                if (helpers->closed)
                    return;
                ++helpers->working;
            }
            drain();
            const std::lock_guard lock(helpers->mutex);
            if (--helpers->working == 0)
                helpers->idle.notify_all();
        });
    }
    drain();
    std::unique_lock lock(helpers->mutex);
    helpers->closed = true;
    helpers->idle.wait(lock, [&] { return helpers->working == 0; });
}
