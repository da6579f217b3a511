// Returning the memory of a finished session to the system.
#pragma once

#include <malloc.h>

namespace veltor_agent::platform {

// Hands back to the system the memory the allocator holds free. A session
// frees tens of MiB on threads of its own when it ends; glibc keeps freed
// pages in its per-thread arenas, so without this each session would leave
// some of them resident for good. Takes a few milliseconds: call it where
// waiting does not matter.
inline void return_free_memory() { ::malloc_trim(0); }

}  // namespace veltor_agent::platform
