#include "parallel.h"

#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>

int workerThreadCount()
{
    return std::max(1, QThread::idealThreadCount());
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
