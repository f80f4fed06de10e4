#pragma once

#include <functional>

/// Runs work(i) for every i in [0, count) on the program's worker threads and the calling
/// thread together, and returns when all are done. The calls must be independent of each
/// other; which thread runs which i is not fixed. A call that throws ends the loop: no further
/// i is started and, once the calls under way have returned, the exception of the lowest i
/// that threw is rethrown here, whichever thread ran it, so a failure is the same on any
/// number of threads.
void parallelFor(int count, const std::function<void(int)> &work);

/// Queues task to run on one of the program's worker threads and returns at once. A task may
/// start late, or never when the system refuses threads: whoever queues it may wait for it to
/// end once it has started, never for it to start. The task must not throw.
void startOnWorkerThread(std::function<void()> task);

/// Idle or normal scheduling for the worker threads, those at work included. Threads that the
/// system does not let leave idle scheduling are replaced by fresh ones started from the calling
/// thread. Returns whether the workers now run as asked.
bool setWorkerThreadsIdle(bool idle);

/// How many threads parallelFor and the picture loading use: the machine's cores unless set.
int workerThreadCount();
/// Sets how many threads to use from now on; 0 goes back to the machine's cores. Results do not
/// depend on it, only the time they take.
void setWorkerThreadCount(int count);
