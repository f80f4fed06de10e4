#pragma once

#include <QtGlobal>

/// Has every block from 256 KiB on mapped on its own and given back to the system when freed,
/// set once for the process: left to the C library, each thread's heap would keep the largest
/// blocks it has ever freed, so that memory followed the number of threads rather than what is
/// in use. What a worker needs for every picture (ReusedBlock) it keeps instead, mapped and
/// faulted in once.
void mapLargeBlocksApart();

/// Has the calling thread's heap room for bytes of small blocks before it must ask the system
/// for more: the C library grows a thread's heap by each block's pages, one call to the system
/// for each block that does not fit, and every such call stops the page faults of all the
/// process's threads while it lasts. The room is given back to the system at once, so that it
/// costs no memory until it is used.
void reserveHeapRoom(qint64 bytes);

/// Memory that a thread uses for one picture at a time, kept for the next picture when done: a
/// block mapped afresh and unmapped for every picture would fault in every page again, and each
/// unmapping interrupts every core that runs the process. The first reserved() takes the kept
/// block of its kind that fits best, if any; at the end the block is cut to what its picture
/// took and kept again, at most KeptBlockBytes of them in all, and freed beyond that.
/// freeKeptBlocks() frees them once no more pictures are read for a while.
class ReusedBlock
{
public:
    /// What a picture needs at once, each kind a block of its own: the head of its file, the
    /// whole file, and its decoded pixels.
    enum class Kind { FileHead, FileBytes, DecodedPixels };
    static constexpr int Kinds = 3;

    /// What all threads keep between pictures at most, of every kind together.
    static constexpr qint64 KeptBlockBytes = qint64(16) << 20;

    explicit ReusedBlock(Kind kind) : m_kind(kind) {}
    ~ReusedBlock();

    ReusedBlock(const ReusedBlock &) = delete;
    ReusedBlock &operator=(const ReusedBlock &) = delete;

    /// The block, grown to at least bytes if it is smaller, what it held kept; memory that
    /// cannot be had is std::bad_alloc, the block left as it was. The first call takes the
    /// smallest kept block that holds bytes, or else the largest one.
    char *reserved(qint64 bytes);
    char *data() const { return m_data; }

    /// Frees the blocks kept between pictures.
    static void freeKeptBlocks();

private:
    Kind m_kind;
    char *m_data = nullptr;
    qint64 m_capacity = 0;
    qint64 m_used = 0; // the most that reserved() was asked for
};
