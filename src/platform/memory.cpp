#include "memory.h"

#include <malloc.h>

namespace {

constexpr int PictureSizedBlock = 32 << 20;

} // namespace

void keepPictureSizedBlocksInTheHeap()
{
    // The heap is trimmed only once twice that is free at its top, so that a picture's block
    // freed and taken again is not given back to the system in between.
    mallopt(M_MMAP_THRESHOLD, PictureSizedBlock);
    mallopt(M_TRIM_THRESHOLD, 2 * PictureSizedBlock);
}
