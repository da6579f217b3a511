// Names the calling thread, so that tools such as top and gdb show which of
// the program's threads is which. Public, like process.hpp: the shell names
// its threads and starts its helpers the way the agent does.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace veltor_agent::platform {

// Linux keeps at most 15 bytes of a thread's name and refuses longer ones
// outright, so a longer name is cut to fit rather than lost.
inline void name_this_thread(std::string_view name) {
    constexpr std::size_t kMaxNameBytes = 15;
    const std::string kept(name.substr(0, kMaxNameBytes));
    ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace veltor_agent::platform
