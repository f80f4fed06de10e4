#pragma once

/// AddressSanitizer reserves terabytes of shadow memory, so no address-space limit leaves it
/// room, and it ends the process where operator new fails instead of throwing std::bad_alloc:
/// tests that watch an allocation fail skip under it. GCC says so by a macro, Clang by a
/// feature test.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UnderAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool UnderAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool UnderAddressSanitizer = false;
#endif
