// Scripted encoder backends for the tests of the backend choice and of the
// encode loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "veltor_agent/media/encoder.hpp"

namespace veltor_test {

using veltor_agent::encoder::Backend;
using veltor_agent::encoder::BackendMaker;
using Bytes = std::vector<std::uint8_t>;

struct EncodeCall {
    Backend::Kind kind;
    std::size_t width, height;
    bool key;
    const std::uint8_t* data;
    Bytes picture;
};

struct Made {
    Backend::Kind kind;
    std::size_t width, height;
    std::uint32_t fps, bitrate;
};

// Scripted backends: each kind fails to be made, or fails to encode, while
// its counter says so; a made backend's frame is one byte, its encode count.
class FakeMaker final : public BackendMaker {
public:
    struct Script {
        bool make_fails = false;
        int encode_failures = 0;  // the next this many encodes fail
        bool skip = false;        // encodes succeed with nothing
    };
    Script hardware_script, software_script;
    std::vector<Made> made;
    std::vector<EncodeCall> calls;
    std::vector<std::uint32_t> retargets;

    veltor::Result<std::unique_ptr<Backend>> hardware(std::size_t w, std::size_t h, std::uint32_t fps,
                                                      std::uint32_t bitrate) override {
        return make(Backend::Kind::Hardware, w, h, fps, bitrate);
    }
    veltor::Result<std::unique_ptr<Backend>> software(std::size_t w, std::size_t h, std::uint32_t fps,
                                                      std::uint32_t bitrate) override {
        return make(Backend::Kind::Software, w, h, fps, bitrate);
    }

private:
    class Fake final : public Backend {
    public:
        Fake(FakeMaker& maker, Kind kind) : maker_(maker), kind_(kind) {}
        Kind kind() const override { return kind_; }
        veltor::Result<Bytes> encode(std::span<const std::uint8_t> picture, std::size_t w, std::size_t h,
                                     bool key) override {
            maker_.calls.push_back({kind_, w, h, key, picture.data(), Bytes(picture.begin(), picture.end())});
            Script& script = maker_.script(kind_);
            if (script.encode_failures > 0) {
                --script.encode_failures;
                return veltor::Error("device lost").context(kind_ == Kind::Hardware ? "session" : "openh264");
            }
            if (script.skip) return Bytes{};
            return Bytes{static_cast<std::uint8_t>(maker_.calls.size())};
        }
        bool retarget(std::uint32_t bitrate) override {
            maker_.retargets.push_back(bitrate);
            return kind_ == Kind::Hardware;
        }

    private:
        FakeMaker& maker_;
        Kind kind_;
    };

    Script& script(Backend::Kind kind) { return kind == Backend::Kind::Hardware ? hardware_script : software_script; }

    veltor::Result<std::unique_ptr<Backend>> make(Backend::Kind kind, std::size_t w, std::size_t h, std::uint32_t fps,
                                                  std::uint32_t bitrate) {
        made.push_back({kind, w, h, fps, bitrate});
        if (script(kind).make_fails) {
            return veltor::Error(kind == Backend::Kind::Hardware ? "no encoder" : "no memory").context("create");
        }
        return std::unique_ptr<Backend>(std::make_unique<Fake>(*this, kind));
    }
};

}  // namespace veltor_test
