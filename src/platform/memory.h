#pragma once

/// Has freed blocks of up to a decoded photo's size (32 MiB) stay in the process's heap for the
/// next picture to reuse. Left to itself, the C library maps each block above 128 KiB afresh and
/// unmaps it when freed, so that every picture decoded faults in new pages, a cost that showed
/// as a third more system time over a thousand photos. Process-wide; calling it again changes
/// nothing.
void keepPictureSizedBlocksInTheHeap();
