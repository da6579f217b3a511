// How long one screenshot of a 1920x1080 screen takes from frame to JPEG when
// scaled to the default width of 1568 at quality 80: the median over N runs.
//
//   shot_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/screen_capture.hpp"
#include "veltor_agent/session/shot.hpp"

namespace {

using namespace veltor_agent;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Something like a desktop: a gradient wallpaper, a few flat windows and rows
// of small high-contrast marks standing in for text, which is what makes
// screenshots expensive to encode.
platform::BgraFrame desktop_like_frame() {
    std::vector<std::uint8_t> bytes(std::size_t(kWidth) * kHeight * 4);
    std::uint32_t noise = 12345;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* px = bytes.data() + (std::size_t(y) * kWidth + x) * 4;
            const bool window = (x / 480 + y / 360) % 2 == 0;
            px[0] = window ? 245 : static_cast<std::uint8_t>(x * 255 / kWidth);
            px[1] = window ? 245 : static_cast<std::uint8_t>(y * 255 / kHeight);
            px[2] = window ? 245 : 60;
            px[3] = 255;
            noise = noise * 1664525u + 1013904223u;
            if (window && y % 18 < 12 && (noise >> 28) < 5) px[0] = px[1] = px[2] = 20;
        }
    }
    return {kWidth, kHeight, std::move(bytes)};
}

// Hands over the same prepared frame at every start, as a screen would.
class PreparedScreen final : public platform::ScreenCapture {
public:
    class Stream final : public platform::CaptureStream {
    public:
        void stop() override {}
    };

    bool supported() override { return true; }
    bool has_permission() override { return true; }
    bool request_permission() override { return true; }
    veltor::Result<std::unique_ptr<platform::CaptureStream>> start(const platform::CaptureOptions&,
                                                                   platform::CaptureSink sink) override {
        sink.on_frame(platform::BgraFrame(frame_));
        return std::unique_ptr<platform::CaptureStream>(std::make_unique<Stream>());
    }

private:
    platform::BgraFrame frame_ = desktop_like_frame();
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    PreparedScreen screen;
    std::vector<double> millis;
    std::size_t jpeg_bytes = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto shot = shot::capture(pipeline::PipelineConfig{}, 1568, 80, screen, shot::Deadlines{});
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!shot) {
            std::fprintf(stderr, "screenshot failed: %s\n", shot.error().full().c_str());
            return 1;
        }
        jpeg_bytes = shot->jpeg.size();
        millis.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    }
    std::sort(millis.begin(), millis.end());
    const double median = millis.size() % 2 == 1 ? millis[millis.size() / 2]
                                                 : (millis[millis.size() / 2 - 1] + millis[millis.size() / 2]) / 2;
    std::printf("screenshot 1920x1080 -> 1568 wide, quality 80: median %.2f ms over %d runs (%zu JPEG bytes)\n",
                median, runs, jpeg_bytes);
    return 0;
}
