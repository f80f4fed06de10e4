#include "memory.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <new>

#include <malloc.h>

namespace {

constexpr int LargeBlockBytes = 256 << 10;

/// Blocks grow by whole steps, so that slightly larger pictures one after another do not move
/// the block each time.
constexpr qint64 GrowthStep = qint64(256) << 10;

qint64 roundedUp(qint64 bytes)
{
    return (bytes + GrowthStep - 1) / GrowthStep * GrowthStep;
}

/// The blocks kept between pictures, in a fixed number of places, so that keeping one never
/// allocates.
struct KeptBlocks
{
    struct Block
    {
        char *data = nullptr;
        qint64 capacity = 0;
    };
    static constexpr int Places = 64;

    std::mutex mutex;
    std::array<std::array<Block, Places>, ReusedBlock::Kinds> blocks; // by kind, count of each
    std::array<int, ReusedBlock::Kinds> counts{};
    qint64 bytes = 0;

    /// The smallest block of kind that holds bytes, else the largest; none when none is kept.
    Block taken(ReusedBlock::Kind kind, qint64 bytes)
    {
        const std::lock_guard lock(mutex);
        std::array<Block, Places> &kept = blocks[int(kind)];
        int &count = counts[int(kind)];
        if (count == 0)
            return {};
        int chosen = 0;
        for (int k = 1; k < count; ++k) {
            const bool holds = kept[k].capacity >= bytes;
            const bool chosenHolds = kept[chosen].capacity >= bytes;
            if (holds ? !chosenHolds || kept[k].capacity < kept[chosen].capacity
                      : !chosenHolds && kept[k].capacity > kept[chosen].capacity)
                chosen = k;
        }
        const Block block = kept[chosen];
        kept[chosen] = kept[--count];
        this->bytes -= block.capacity;
        return block;
    }

    /// Keeps block of kind; false when there is no room for it.
    bool keep(ReusedBlock::Kind kind, Block block)
    {
        const std::lock_guard lock(mutex);
        int &count = counts[int(kind)];
        if (count == Places || bytes + block.capacity > ReusedBlock::KeptBlockBytes)
            return false;
        blocks[int(kind)][count++] = block;
        bytes += block.capacity;
        return true;
    }
};

KeptBlocks &keptBlocks()
{
    // Never destroyed: a worker thread may still give a block back while the program ends.
    static KeptBlocks *const kept = new KeptBlocks;
    return *kept;
}

} // namespace

void mapLargeBlocksApart()
{
    mallopt(M_MMAP_THRESHOLD, LargeBlockBytes);
}

void reserveHeapRoom(qint64 bytes)
{
    // Blocks just short of those mapped apart come from the heap, which grows once for each.
    constexpr std::size_t Step = LargeBlockBytes - 4096;
    std::array<void *, 64> blocks{};
    const std::size_t count = std::min<std::size_t>(blocks.size(), std::size_t(bytes) / Step);
    for (std::size_t k = 0; k < count; ++k)
        blocks[k] = std::malloc(Step);
    for (std::size_t k = 0; k < count; ++k)
        std::free(blocks[k]);
}

ReusedBlock::~ReusedBlock()
{
    if (!m_data)
        return;
    // A block larger than this picture took is cut down to it: blocks that only grew would
    // come to hold the largest pictures, however few of them there are.
    const qint64 fitting = roundedUp(std::max<qint64>(m_used, 1));
    if (m_capacity > fitting) {
        if (void *cut = std::realloc(m_data, std::size_t(fitting))) {
            m_data = static_cast<char *>(cut);
            m_capacity = fitting;
        }
    }
    if (!keptBlocks().keep(m_kind, {m_data, m_capacity}))
        std::free(m_data);
}

char *ReusedBlock::reserved(qint64 bytes)
{
    if (!m_data) {
        const KeptBlocks::Block block = keptBlocks().taken(m_kind, bytes);
        m_data = block.data;
        m_capacity = block.capacity;
    }
    m_used = std::max(m_used, bytes);
    if (bytes <= m_capacity)
        return m_data;
    const qint64 capacity = roundedUp(bytes);
    void *grown = std::realloc(m_data, std::size_t(capacity));
    if (!grown)
        throw std::bad_alloc();
    m_data = static_cast<char *>(grown);
    m_capacity = capacity;
    return m_data;
}

void ReusedBlock::freeKeptBlocks()
{
    KeptBlocks &kept = keptBlocks();
    const std::lock_guard lock(kept.mutex);
    for (int kind = 0; kind < ReusedBlock::Kinds; ++kind) {
        for (int k = 0; k < kept.counts[kind]; ++k)
            std::free(kept.blocks[kind][k].data);
        kept.counts[kind] = 0;
    }
    kept.bytes = 0;
}
