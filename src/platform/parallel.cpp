#include "parallel.h"

#include "memory.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace {

std::atomic<int> chosenThreadCount = 0;

/// What each worker's heap has room for from its start: the tiles that it loads for a job of a
/// thousand pictures or so.
constexpr qint64 WorkerHeapRoom = qint64(1) << 20;

/// The program's worker threads: started as queued tasks need them, up to the thread count in
/// use, and ended with the program. A thread that the system refuses (short of memory or
/// threads) is simply not there, and is not waited for at the end; the tasks queue for the
/// threads that are.
class WorkerPool
{
public:
    WorkerPool()
    {
        // Each thread gets a heap of its own.
        mapLargeBlocksApart();
    }

    ~WorkerPool()
    {
        // Every caller waits for the tasks it has started, so the threads are idle at the end
        // and leave at once; the wait is bounded all the same, so that a task stuck in the
        // system cannot hold the program at its end. A thread left behind keeps the state it
        // shares alive.
        std::unique_lock lock(m_state->mutex);
        m_state->stopping = true;
        m_state->queued.notify_all();
        m_state->threadEnded.wait_for(lock, std::chrono::seconds(5),
                                      [this] { return m_state->threads == 0; });
    }

    void start(std::function<void()> task)
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->tasks.push_back(std::move(task));
        // Idle threads take the queued tasks; a new thread only for a task that none takes.
        if (qsizetype(m_state->tasks.size()) <= m_state->idle ||
            m_state->threads >= workerThreadCount()) {
            m_state->queued.notify_one();
            return;
        }
        startThread();
    }

    bool setIdle(bool idle)
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->policy = idle ? SCHED_IDLE : SCHED_OTHER;
        bool everyThreadMoved = true;
        const sched_param parameters{};
        for (const pid_t thread : m_state->threadIds)
            everyThreadMoved &= sched_setscheduler(thread, m_state->policy, &parameters) == 0;
        if (everyThreadMoved)
            return true;
        // Only a privileged thread leaves idle scheduling, but a new thread takes on the
        // scheduling of the one that starts it: the threads of today leave once their task is
        // done, and fresh ones started from here take over the queued tasks.
        ++m_state->generation;
        m_state->threadIds.clear();
        m_state->threads = 0;
        m_state->idle = 0;
        m_state->queued.notify_all();
        const qsizetype needed = std::min<qsizetype>(m_state->tasks.size(), workerThreadCount());
        for (qsizetype k = 0; k < needed; ++k)
            startThread();
        return sched_getscheduler(0) == m_state->policy;
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable queued;
        std::condition_variable threadEnded;
        std::deque<std::function<void()>> tasks;
        // Counts and ids of the threads of the current generation; an earlier generation's
        // threads only finish their task and leave.
        int threads = 0;
        int idle = 0;
        std::vector<pid_t> threadIds;
        int generation = 0;
        int policy = SCHED_OTHER;
        bool stopping = false;
    };

    /// With the mutex held.
    void startThread()
    {
        try {
            std::thread(&WorkerPool::work, m_state, m_state->generation).detach();
            ++m_state->threads;
        } catch (const std::system_error &) {
            // No thread now: the task waits for a thread that is there, or for none.
        } catch (const std::bad_alloc &) {
        }
    }

    static void work(std::shared_ptr<State> state, int generation)
    {
        std::unique_lock lock(state->mutex);
        if (state->generation != generation)
            return;
        try {
            state->threadIds.push_back(gettid());
        } catch (const std::bad_alloc &) {
            --state->threads;
            state->threadEnded.notify_all();
            return;
        }
        // Started by a thread of another scheduling, this one takes the pool's own; idling
        // is always allowed, and leaving idle is what a fresh generation is for.
        const sched_param parameters{};
        sched_setscheduler(0, state->policy, &parameters);
        lock.unlock();
        // The tiles that a worker loads stay in its heap until the job ends.
        reserveHeapRoom(WorkerHeapRoom);
        lock.lock();
        for (;;) {
            ++state->idle;
            state->queued.wait(lock, [&] {
                return state->stopping || !state->tasks.empty() || state->generation != generation;
            });
            if (state->generation != generation)
                return;
            --state->idle;
            if (state->stopping)
                break;
            std::function<void()> task = std::move(state->tasks.front());
            state->tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
            if (state->generation != generation)
                return;
        }
        std::erase(state->threadIds, gettid());
        --state->threads;
        state->threadEnded.notify_all();
    }

    const std::shared_ptr<State> m_state = std::make_shared<State>();
};

WorkerPool &programPool()
{
    static WorkerPool pool;
    return pool;
}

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

void startOnWorkerThread(std::function<void()> task)
{
    programPool().start(std::move(task));
}

bool setWorkerThreadsIdle(bool idle)
{
    return programPool().setIdle(idle);
}

void parallelFor(int count, const std::function<void(int)> &work)
{
    // The calling thread does whatever the helpers do not, and waits only for the helpers that
    // are at work: one that starts late, or never, finds the loop closed and leaves at once.
    struct Loop
    {
        std::mutex mutex;
        std::condition_variable idle;
        int working = 0;
        bool closed = false;
        std::atomic<int> next = 0;
        std::atomic<bool> failed = false;
        int failedIndex = 0;
        std::exception_ptr failure; // of the lowest index that threw
    };
    const auto loop = std::make_shared<Loop>();
    const auto drain = [count, &work](Loop &state) {
        while (!state.failed) {
            // Checked before an index is taken, so that every index taken is run.
            const int i = state.next++;
            if (i >= count)
                break;
            try {
                work(i);
            } catch (...) {
                // Indices are handed out in order, so every lower one is under way or done: the
                // lowest failure is the one that a single thread would have met first.
                const std::lock_guard lock(state.mutex);
                if (!state.failure || i < state.failedIndex) {
                    state.failure = std::current_exception();
                    state.failedIndex = i;
                }
                state.failed = true;
            }
        }
    };
    for (int k = 0; k < std::min(count, workerThreadCount()) - 1; ++k) {
        try {
            startOnWorkerThread([loop, &drain] {
                {
                    const std::lock_guard lock(loop->mutex);
                    if (loop->closed)
                        return;
                    ++loop->working;
                }
                drain(*loop);
                const std::lock_guard lock(loop->mutex);
                if (--loop->working == 0)
                    loop->idle.notify_all();
            });
        } catch (const std::bad_alloc &) {
            break; // no room to queue more helpers: fewer of them
        }
    }
    drain(*loop);
    std::unique_lock lock(loop->mutex);
    loop->closed = true;
    loop->idle.wait(lock, [&] { return loop->working == 0; });
    if (loop->failure)
        std::rethrow_exception(loop->failure);
}
