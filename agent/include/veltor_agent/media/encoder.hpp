// The encoder backends (the hardware encoder, OpenH264) and the choice
// between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "veltor/error.hpp"

namespace veltor_agent::encoder {

// The encoder the encode loop currently holds.
class Backend {
public:
    enum class Kind { Hardware, Software };

    virtual ~Backend() = default;
    virtual Kind kind() const = 0;
    // "hardware (<the platform's encoder>)" or "software (OpenH264)".
    std::string_view display_name() const;

    // One BGRA picture of the size the backend was made for, rows of width * 4
    // bytes. Returns its Annex-B access unit; empty when the picture was skipped.
    virtual veltor::Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> picture,
                                                             std::size_t width, std::size_t height,
                                                             bool key_frame) = 0;
    // Runs at the new bitrate from the next picture on; false when the backend
    // cannot change it in place and must be made anew.
    virtual bool retarget(std::uint32_t bitrate_bps) = 0;
};

// Makes the two kinds of backend; the encode loop asks it for every new one.
class BackendMaker {
public:
    virtual ~BackendMaker() = default;
    virtual veltor::Result<std::unique_ptr<Backend>> hardware(std::size_t width, std::size_t height,
                                                              std::uint32_t fps, std::uint32_t bitrate_bps) = 0;
    virtual veltor::Result<std::unique_ptr<Backend>> software(std::size_t width, std::size_t height,
                                                              std::uint32_t fps, std::uint32_t bitrate_bps) = 0;
};

// The hardware encoder (`hardware_encoder`) and OpenH264.
class SystemBackends final : public BackendMaker {
public:
    veltor::Result<std::unique_ptr<Backend>> hardware(std::size_t width, std::size_t height, std::uint32_t fps,
                                                      std::uint32_t bitrate_bps) override;
    veltor::Result<std::unique_ptr<Backend>> software(std::size_t width, std::size_t height, std::uint32_t fps,
                                                      std::uint32_t bitrate_bps) override;
};

// The hardware backend when `hardware_allowed` and "VELTORA_ENCODER" (read at
// every call) is not "software"; otherwise, or when the hardware backend
// cannot be made (logged as a warning), the software backend.
veltor::Result<std::unique_ptr<Backend>> make_backend(BackendMaker& maker, bool hardware_allowed, std::size_t width,
                                                      std::size_t height, std::uint32_t fps,
                                                      std::uint32_t bitrate_bps);

}  // namespace veltor_agent::encoder
