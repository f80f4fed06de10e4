#include "parallel.h"

#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>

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
    std::atomic<int> next = 0;
    const auto drain = [&] {
        for (int i = next++; i < count; i = next++)
            work(i);
    };
    QThreadPool &pool = *QThreadPool::globalInstance();
    const int helpers = std::min(count, workerThreadCount()) - 1;
    QSemaphore finished;
    for (int k = 0; k < helpers; ++k) {
        pool.start([&] {
            drain();
            finished.release();
        });
    }
    drain();
    finished.acquire(std::max(helpers, 0));
}
