/*
 * Runs a function at most once, on a worker or on the thread that collects it, whichever takes it
 * first. The queued task and the owner share a State, whose stage goes from Waiting through
 * Running to Done under the mutex; dropped work skips Running.
 */
#include "backgroundwork.h"

#include "parallel.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

struct BackgroundWork::State
{
    enum class Stage { Waiting, Running, Done };

    std::mutex mutex;
    std::condition_variable done;
    Stage stage = Stage::Waiting;
    std::function<void()> work;
    std::exception_ptr failure;

    /// Runs the work if nobody has taken it yet; the first to take it runs it.
    void runIfWaiting()
    {
        {
            const std::lock_guard lock(mutex);
            if (stage != Stage::Waiting)
                return;
            stage = Stage::Running;
        }
        // The work runs without the lock, so done() can answer meanwhile.
        std::exception_ptr thrown;
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
        const std::lock_guard lock(mutex);
        failure = thrown;
        stage = Stage::Done;
        done.notify_all();
    }

    void waitUntilDone()
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [this] { return stage == Stage::Done; });
    }
};

BackgroundWork::BackgroundWork(std::function<void()> work) : m_state(std::make_shared<State>())
{
    m_state->work = std::move(work);
    try {
        // The task holds its own reference to the state, as it may run after this object is gone.
        startOnWorkerThread([state = m_state] { state->runIfWaiting(); });
    } catch (const std::bad_alloc &) {
        // Not queued: finish() runs it.
    }
}

BackgroundWork::~BackgroundWork()
{
    {
        const std::lock_guard lock(m_state->mutex);
        if (m_state->stage == State::Stage::Waiting)
            m_state->stage = State::Stage::Done; // a worker that takes it late finds it done
    }
    // Returns at once for dropped work, else waits for the running worker.
    m_state->waitUntilDone();
}

bool BackgroundWork::done() const
{
    const std::lock_guard lock(m_state->mutex);
    return m_state->stage == State::Stage::Done;
}

void BackgroundWork::finish()
{
    m_state->runIfWaiting();
    m_state->waitUntilDone();
    // Needs no lock: failure is set before Done and does not change afterwards.
    if (m_state->failure)
        std::rethrow_exception(m_state->failure);
}
