#pragma once

#include <functional>
#include <memory>

/// Work started on a worker thread now and collected later, so that the calling thread can do
/// something else meanwhile. A worker may take it late or never (see startOnWorkerThread), so
/// collecting it runs it on the calling thread when no worker has started it yet. Whatever the
/// work uses must outlive it: the destructor waits for work under way and drops work not begun.
class BackgroundWork
{
public:
    explicit BackgroundWork(std::function<void()> work);
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork &) = delete;
    BackgroundWork &operator=(const BackgroundWork &) = delete;

    /// Whether the work has ended, without waiting for it.
    bool done() const;
    /// Returns once the work is done, rethrowing what it threw. Called at most once.
    void finish();

private:
    struct State;
    std::shared_ptr<State> m_state;
};
