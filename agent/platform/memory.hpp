// How the host process keeps its memory from growing as sessions come and go.
#pragma once

#include <malloc.h>

namespace veltor_agent::platform {

// Sets the allocator up for a process that hosts sessions; call it first thing
// in main, before any thread starts. Every session runs a dozen threads of its
// own and allocates frame buffers of several MiB. Left to itself glibc gives
// new threads arenas of their own (up to eight per core), raises its mmap
// threshold after the first big free and serves later frames from those
// arenas; whatever an arena still holds when a session ends stays resident,
// and sessions come and go for days. One arena and a fixed threshold keep big
// frames on mmap, returned when freed, and the rest in one heap that
// return_free_memory can trim.
inline void configure_allocator_for_sessions() {
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

// Hands back to the system the memory the allocator holds free; the session
// module calls it once a session has closed. Takes a few milliseconds: call it
// where waiting does not matter.
inline void return_free_memory() { ::malloc_trim(0); }

}  // namespace veltor_agent::platform
