#pragma once

#include <turbojpeg.h>

#include <cstring>

/// Whether TurboJPEG's last failure on handle was a failed allocation, which it reports in
/// words only.
inline bool failedForMemory(tjhandle handle)
{
    const char *reason = tjGetErrorStr2(handle);
    return reason && (std::strstr(reason, "Insufficient memory") ||
                      std::strstr(reason, "Memory allocation failure"));
}
