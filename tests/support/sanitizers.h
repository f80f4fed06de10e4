#pragma once

/// AddressSanitizer reserves terabytes of shadow memory, so no address-space limit leaves it
/// room, and it ends the process where operator new fails instead of throwing std::bad_alloc:
/// tests that watch an allocation fail skip under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UnderAddressSanitizer = true;
#else
constexpr bool UnderAddressSanitizer = false;
#endif
