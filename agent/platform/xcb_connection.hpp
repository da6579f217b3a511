// What the X11 adapters share about an xcb connection: ownership of the
// connection and of replies, the display's name for messages, and lookups
// in the server's setup.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "veltor/env.hpp"

namespace veltor_agent::platform::x11 {

struct FreeWithC {
    void operator()(void* p) const { std::free(p); }
};
// xcb hands replies and events over to be released with free().
template <typename T>
using Owned = std::unique_ptr<T, FreeWithC>;

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// The display that xcb_connect(nullptr, ...) opens, as messages name it.
inline std::string display_name() {
    std::optional<std::string> name = veltor::env::bytes("DISPLAY");
    return name && !name->empty() ? std::move(*name) : "(DISPLAY not set)";
}

// Screen `number` of the connection's display, or null when it has none such.
inline xcb_screen_t* screen_of(xcb_connection_t* conn, int number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; it.rem > 0 && i < number; ++i) xcb_screen_next(&it);
    return it.rem > 0 ? it.data : nullptr;
}

inline bool has_extension(xcb_connection_t* conn, xcb_extension_t* ext) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn, ext);
    return data != nullptr && data->present != 0;
}

}  // namespace veltor_agent::platform::x11
