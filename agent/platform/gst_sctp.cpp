// Shutting GStreamer's SCTP receivers down without losing the pipeline
// (gst_sctp.hpp).
#include "gst_sctp.hpp"

#include <string_view>

namespace veltor_agent::platform::webrtc {

void for_each_sctp_receiver(GstElement* bin, const std::function<void(GstElement*)>& visit) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == "sctpdec") visit(element);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

void stop_sctp_input(GstElement* bin) {
    for_each_sctp_receiver(bin, [](GstElement* receiver) {
        GstPad* input = gst_element_get_static_pad(receiver, "sink");
        if (input == nullptr) return;
        gst_pad_add_probe(input, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
        GST_PAD_STREAM_LOCK(input);
        GST_PAD_STREAM_UNLOCK(input);
        gst_object_unref(input);
    });
}

}  // namespace veltor_agent::platform::webrtc
