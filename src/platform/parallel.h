#pragma once

#include <functional>

/// Runs work(i) for every i in [0, count) on the program's worker threads and the calling
/// thread together, and returns when all are done. The calls must be independent of each
/// other; which thread runs which i is not fixed.
void parallelFor(int count, const std::function<void(int)> &work);

/// How many threads parallelFor and the picture loading use: the machine's cores unless set.
int workerThreadCount();
/// Sets how many threads to use from now on; 0 goes back to the machine's cores. Results do not
/// depend on it, only the time they take.
void setWorkerThreadCount(int count);
