// The ICE agent inside webrtcbin, set for a remote desktop: no port mappings
// on the user's router, the fastest connectivity checks ICE allows, and
// loopback candidates when asked for.
#include <nice/agent.h>
#include <nice/interfaces.h>

#include "webrtc_gst_internal.hpp"

namespace veltor_agent::platform::webrtc {
namespace {

// libnice never gathers on loopback by itself; once any local address is
// given it gathers on those only, so all of them are given.
void gather_on_every_address(NiceAgent* agent) {
    GList* addresses = nice_interfaces_get_local_ips(TRUE);
    for (GList* item = addresses; item != nullptr; item = item->next) {
        NiceAddress address;
        nice_address_init(&address);
        if (nice_address_set_from_string(&address, static_cast<const gchar*>(item->data))) {
            nice_agent_add_local_address(agent, &address);
        }
    }
    g_list_free_full(addresses, g_free);
}

constexpr guint kCheckPacingMs = 5;

}  // namespace

void configure_ice_agent(GstElement* webrtc, bool gather_loopback) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
        g_object_get(ice, "agent", &agent, nullptr);
    }
    if (agent != nullptr) {
        // Port mappings on the user's router are never wanted, and looking
        // for a UPnP gateway delays gathering.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
            g_object_set(agent, "upnp", FALSE, nullptr);
        }
        // libnice paces connectivity checks at 20 ms by default, so the three
        // steps to a nominated pair (check, nominate, answer) cost about 60 ms
        // of set-up. 5 ms is the least pacing ICE allows.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "stun-pacing-timer") != nullptr) {
            g_object_set(agent, "stun-pacing-timer", kCheckPacingMs, nullptr);
        }
        if (gather_loopback) gather_on_every_address(agent);
        g_object_unref(agent);
    }
    gst_object_unref(ice);
}

}  // namespace veltor_agent::platform::webrtc
