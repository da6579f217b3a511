#include "veltor_agent/media/encoder.hpp"

#include <string>
#include <utility>

#include "platform/openh264_encoder.hpp"
#include "platform/wording.hpp"
#include "platform/yuv.hpp"
#include "veltor/env.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/media/hardware_encoder.hpp"

namespace veltor_agent::encoder {
namespace {

class HardwareBackend final : public Backend {
public:
    explicit HardwareBackend(hardware_encoder::HardwareEncoder encoder) : encoder_(std::move(encoder)) {}
    Kind kind() const override { return Kind::Hardware; }
    veltor::Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> picture, std::size_t width,
                                                     std::size_t height, bool key_frame) override {
        return encoder_.encode(picture, width, height, key_frame);
    }
    bool retarget(std::uint32_t bitrate_bps) override {
        encoder_.set_average_bitrate(bitrate_bps);
        return true;
    }

private:
    hardware_encoder::HardwareEncoder encoder_;
};

class SoftwareBackend final : public Backend {
public:
    SoftwareBackend(platform::OpenH264Encoder encoder, std::size_t width, std::size_t height)
        : encoder_(std::move(encoder)), picture_(width, height) {}
    Kind kind() const override { return Kind::Software; }
    veltor::Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> picture, std::size_t width,
                                                     std::size_t height, bool key_frame) override {
        if (width != picture_.width || height != picture_.height || picture.size() < width * height * 4) {
            return veltor::Error("picture does not match the encoder's size");
        }
        platform::bgra_to_i420(picture, picture_);
        if (key_frame) encoder_.force_intra_frame();
        return encoder_.encode(picture_, 0);
    }
    // The binding takes its bitrate only when it is made.
    bool retarget(std::uint32_t) override { return false; }

private:
    platform::OpenH264Encoder encoder_;
    platform::I420Picture picture_;
};

bool software_forced() { return veltor::env::text("VELTORA_ENCODER") == "software"; }

}  // namespace

std::string_view Backend::display_name() const {
    static const std::string hardware = "hardware (" + std::string(platform::wording::kHardwareEncoder) + ")";
    return kind() == Kind::Hardware ? std::string_view(hardware) : "software (OpenH264)";
}

veltor::Result<std::unique_ptr<Backend>> SystemBackends::hardware(std::size_t width, std::size_t height,
                                                                  std::uint32_t fps, std::uint32_t bitrate_bps) {
    auto encoder = hardware_encoder::HardwareEncoder::create(width, height, fps, bitrate_bps);
    if (!encoder) return encoder.error();
    return std::unique_ptr<Backend>(std::make_unique<HardwareBackend>(std::move(*encoder)));
}

veltor::Result<std::unique_ptr<Backend>> SystemBackends::software(std::size_t width, std::size_t height,
                                                                  std::uint32_t fps, std::uint32_t bitrate_bps) {
    auto encoder = platform::OpenH264Encoder::create(bitrate_bps, fps);
    if (!encoder) return encoder.error();
    return std::unique_ptr<Backend>(std::make_unique<SoftwareBackend>(std::move(*encoder), width, height));
}

veltor::Result<std::unique_ptr<Backend>> make_backend(BackendMaker& maker, bool hardware_allowed, std::size_t width,
                                                      std::size_t height, std::uint32_t fps,
                                                      std::uint32_t bitrate_bps) {
    if (hardware_allowed && !software_forced()) {
        auto hardware = maker.hardware(width, height, fps, bitrate_bps);
        if (hardware) return hardware;
        veltor::log::get("veltor_agent::encoder")
            ->warn("hardware encoder unavailable ({}); using software", hardware.error().full());
    }
    return maker.software(width, height, fps, bitrate_bps);
}

}  // namespace veltor_agent::encoder
