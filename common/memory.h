// Giving memory back to the system after a large piece of work.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace morvane {

//! Messages at least this large leave enough freed memory behind that the
//! code that handled one hands it back (release_free_memory).
inline constexpr size_t kLargeMessageBytes = size_t{1} << 20;

//! Hands the allocator's free pages back to the system. The allocator keeps
//! what a large message freed (in every thread's arena) for reuse; a shell
//! that sits idle afterwards should not hold on to it.
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer memory comes from the sanitizer's own allocator:
// the C library's is never set up, and setting it up from two threads at
// once (the first calls of this) is not safe.
inline void release_free_memory() {}
#else
inline void release_free_memory() { ::malloc_trim(0); }
#endif

}  // namespace morvane
