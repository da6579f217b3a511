#include "playout_delay_gst.hpp"

#include <string>

namespace {

// Three bytes: the smallest and the largest delay as 12-bit numbers of 10 ms.
constexpr gsize kPayloadBytes = 3;

struct VeltorPlayoutDelay {
    GstRTPHeaderExtension parent;
};

struct VeltorPlayoutDelayClass {
    GstRTPHeaderExtensionClass parent_class;
};

GType veltor_playout_delay_get_type();

G_DEFINE_TYPE(VeltorPlayoutDelay, veltor_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)

GstRTPHeaderExtensionFlags supported_flags(GstRTPHeaderExtension*) {
    return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                   GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize max_size(GstRTPHeaderExtension*, const GstBuffer*) { return kPayloadBytes; }

gssize write_delay(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
                   gsize size) {
    if (size < kPayloadBytes) return -1;
    data[0] = data[1] = data[2] = 0;
    return static_cast<gssize>(kPayloadBytes);
}

// Nothing is received with it: the host only sends video.
gboolean read_delay(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) {
    return TRUE;
}

void veltor_playout_delay_class_init(VeltorPlayoutDelayClass* klass) {
    GstRTPHeaderExtensionClass* extension = GST_RTP_HEADER_EXTENSION_CLASS(klass);
    extension->get_supported_flags = supported_flags;
    extension->get_max_size = max_size;
    extension->write = write_delay;
    extension->read = read_delay;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay", GST_RTP_HDREXT_ELEMENT_CLASS,
                                          "Asks the receiver to show video without delay", "Veltora");
    static const std::string uri(veltor_agent::platform::webrtc::kPlayoutDelayUri);
    gst_rtp_header_extension_class_set_uri(extension, uri.c_str());
}

void veltor_playout_delay_init(VeltorPlayoutDelay*) {}

}  // namespace

namespace veltor_agent::platform::webrtc {

GstRTPHeaderExtension* make_playout_delay_extension() {
    return GST_RTP_HEADER_EXTENSION(g_object_new(veltor_playout_delay_get_type(), nullptr));
}

}  // namespace veltor_agent::platform::webrtc
