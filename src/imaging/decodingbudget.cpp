#include "decodingbudget.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

namespace {

/// How many later shares may go ahead of one that waits.
constexpr int MostOvertakings = 32;

struct Waiting
{
    qint64 bytes;
    int overtaken = 0;
};

struct Budget
{
    std::mutex mutex;
    std::condition_variable released;
    qint64 inUse = 0;
    std::list<Waiting *> queue; // in the order they were asked for
};

Budget &budget()
{
    static Budget instance;
    return instance;
}

} // namespace

DecodingAdmission::DecodingAdmission(qint64 bytes) : m_bytes(std::max<qint64>(0, bytes))
{
    Budget &shared = budget();
    std::unique_lock lock(shared.mutex);
    Waiting self{m_bytes};
    const auto place = shared.queue.insert(shared.queue.end(), &self);
    shared.released.wait(lock, [&] {
        if (shared.inUse != 0 && shared.inUse + m_bytes > DecodingBudgetBytes)
            return false;
        return std::none_of(shared.queue.begin(), place, [](const Waiting *earlier) {
            return earlier->overtaken >= MostOvertakings;
        });
    });
    for (auto earlier = shared.queue.begin(); earlier != place; ++earlier)
        ++(*earlier)->overtaken;
    shared.queue.erase(place);
    shared.inUse += m_bytes;
    // One that may be overtaken no more holds back every later one: once it is in, they may be
    // too, and the release that let it in has already woken them.
    if (self.overtaken >= MostOvertakings)
        shared.released.notify_all();
}

DecodingAdmission::~DecodingAdmission()
{
    Budget &shared = budget();
    const std::lock_guard lock(shared.mutex);
    shared.inUse -= m_bytes;
    shared.released.notify_all();
}
