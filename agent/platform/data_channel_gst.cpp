// A data channel over webrtcbin's: created on the peer connection before the
// offer, it sends while open and hands the peer's messages and its opening
// and closing to the session's handlers.
#include <string>
#include <utility>

#include "webrtc_gst_internal.hpp"

namespace veltor_agent::platform::webrtc {

veltor::Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closing) return veltor::Error("the peer connection is closed");
        if (impl_->offered) return veltor::Error("a data channel must be created before the offer");
    }
    GstStructure* options = gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN, TRUE, "negotiated",
                                              G_TYPE_BOOLEAN, FALSE, nullptr);
    GstWebRTCDataChannel* object = nullptr;
    g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), options, &object);
    gst_structure_free(options);
    if (object == nullptr) return veltor::Error("could not create the data channel \"" + label + "\"");

    auto channel = std::make_shared<GstDataChannel::Impl>();
    channel->channel = object;
    g_signal_connect(object, "on-open", G_CALLBACK(&GstDataChannel::Impl::on_open_signal), channel.get());
    g_signal_connect(object, "on-close", G_CALLBACK(&GstDataChannel::Impl::on_close_signal), channel.get());
    g_signal_connect(object, "on-message-data", G_CALLBACK(&GstDataChannel::Impl::on_data), channel.get());
    g_signal_connect(object, "on-message-string", G_CALLBACK(&GstDataChannel::Impl::on_string), channel.get());
    {
        std::lock_guard lock(impl_->mutex);
        impl_->channels.push_back(channel);
    }
    return std::shared_ptr<DataChannel>(std::make_shared<GstDataChannel>(label, channel));
}

GstDataChannel::GstDataChannel(std::string label, std::shared_ptr<Impl> impl)
    : label_(std::move(label)), impl_(std::move(impl)) {}

namespace {

bool is_open_now(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

// The channel to send on. Sending on a channel that is not open queues nothing.
veltor::Result<GObjectPtr<GstWebRTCDataChannel>> open_for_sending(GstDataChannel::Impl& impl) {
    auto channel = impl.get();
    if (!channel) return veltor::Error("the peer connection is closed");
    if (!is_open_now(channel.get())) return veltor::Error("the data channel is not open");
    return channel;
}

veltor::Status sent(gboolean ok, GError* raw) {
    const GErrorPtr error(raw);
    if (ok) return {};
    return veltor::Error(error ? error->message : "the data channel did not take the message");
}

}  // namespace

bool GstDataChannel::is_open() const {
    const auto channel = impl_->get();
    return channel && is_open_now(channel.get());
}

void GstDataChannel::on_message(std::function<void(DataMessage)> handler) { impl_->message.set(std::move(handler)); }
void GstDataChannel::on_open(std::function<void()> handler) { impl_->open.set(std::move(handler)); }
void GstDataChannel::on_close(std::function<void()> handler) { impl_->close.set(std::move(handler)); }

veltor::Status GstDataChannel::send(std::span<const std::uint8_t> bytes) {
    const auto channel = open_for_sending(*impl_);
    if (!channel) return channel.error();
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel->get(), data, &error);
    g_bytes_unref(data);
    return sent(ok, error);
}

veltor::Status GstDataChannel::send_text(std::string_view text) {
    const auto channel = open_for_sending(*impl_);
    if (!channel) return channel.error();
    const std::string terminated(text);
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_string_full(channel->get(), terminated.c_str(), &error);
    return sent(ok, error);
}
}  // namespace veltor_agent::platform::webrtc
