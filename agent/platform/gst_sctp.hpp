// Shutting GStreamer's SCTP receivers down without losing the pipeline.
#pragma once

#include <gst/gst.h>

#include <functional>

namespace veltor_agent::platform::webrtc {

// GStreamer's SCTP receiver starts a new output for a stream on the first
// packet of that stream. A packet still on its way in while the receiver shuts
// down can start one after the receiver has stopped its outputs, and that one
// is never stopped: the shutdown then waits for it forever, or its task runs
// on after the receiver let go of it and crashes. Call this on a WebRTC bin
// before it stops: every SCTP receiver in it drops what comes in from then on,
// and a packet already past that point is waited out.
void stop_sctp_input(GstElement* bin);

// Calls `visit` with every SCTP receiver inside `bin`.
void for_each_sctp_receiver(GstElement* bin, const std::function<void(GstElement*)>& visit);

}  // namespace veltor_agent::platform::webrtc
