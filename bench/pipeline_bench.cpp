// How long each stage of the screen video takes per 1920x1080 frame, for two
// kinds of content: a desktop (a wallpaper, windows full of text, one window
// moving) and the test pattern (scaled up to 1920x1080, its bar moving). Both
// are painted into an Xvfb of the benchmark's own, so capture reads a real X
// screen. Stages: capture (beside GStreamer's ximagesrc reading the same screen
// as fast as it can), BGRA to I420 conversion, OpenH264, the x264-backed
// encoder, and the total from capture to the frame queue with the default
// encoder; each as median and p95 milliseconds and frames per second per core
// (1000 / median), with the bytes of a key frame. Then the running pipeline at
// 60 fps on the desktop, as frames per second reaching the queue and CPU time
// per frame, beside the same figures of GStreamer's ximagesrc ! videoconvert !
// x264enc in the same run (both I420, ultrafast, zerolatency, 6 Mbit/s). The
// CPU time is this process's and the X server's (which copies the pictures
// for both), without the thread that moves the scene.
//
// Everything runs on one core (the Xvfb included) unless --all-cores is given,
// so that the times are times on one core.
//
//   pipeline_bench [--all-cores] [frames]
#include <gst/gst.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/openh264_encoder.hpp"
#include "platform/screen_capture.hpp"
#include "platform/yuv.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/media/encoder.hpp"
#include "veltor_agent/media/hardware_encoder.hpp"
#include "veltor_agent/session/pipeline.hpp"
#include "agent/h264_support.hpp"
#include "desktop_scene.hpp"
#include "xvfb.hpp"

namespace {

using namespace veltor_agent;
using Clock = std::chrono::steady_clock;

using desktop_scene::Canvas;
using desktop_scene::DesktopScene;
using desktop_scene::kHeight;
using desktop_scene::kWidth;
using desktop_scene::Scene;
constexpr std::uint32_t kFps = 30;
constexpr std::uint32_t kBitrate = 6'000'000;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
    double median = 0;
    double p95 = 0;
};

Summary summarise(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(rank, samples.size() - 1)];
    };
    return {at(0.5), at(0.95)};
}

// The last column is 1000 / median: frames per second on one core when the
// benchmark runs on one.
void print_row(const char* content, const std::string& stage, const std::vector<double>& samples) {
    const Summary s = summarise(samples);
    std::printf("%-13s %-46s %9.2f %9.2f %9.1f\n", content, stage.c_str(), s.median, s.p95,
                s.median > 0 ? 1000.0 / s.median : 0.0);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "pipeline_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---------------------------------------------------------------------------
// What the screen shows

// The test pattern at 30 pictures a second, scaled to the screen by repeating
// pixels.
class TestPatternScene final : public Scene {
public:
    explicit TestPatternScene(Canvas& canvas) : canvas_(canvas), screen_(std::size_t(kWidth) * kHeight * 4) {}

    void step(int n) override {
        const pipeline::CapturedFrame pattern = pipeline::draw_test_pattern(static_cast<float>(n) / kFps);
        for (int y = 0; y < kHeight; ++y) {
            const std::size_t source_row = std::size_t(y) * pattern.height / kHeight;
            for (int x = 0; x < kWidth; ++x) {
                const std::size_t source_x = std::size_t(x) * pattern.width / kWidth;
                std::memcpy(screen_.data() + (std::size_t(y) * kWidth + x) * 4,
                            pattern.bgra.data() + (source_row * pattern.width + source_x) * 4, 4);
            }
        }
        canvas_.put(canvas_.root(), screen_, kWidth, kHeight);
    }

private:
    Canvas& canvas_;
    std::vector<std::uint8_t> screen_;
};

// ---------------------------------------------------------------------------
// Stages

// Runs the X11 capture as fast as it goes, calling `per_frame` with every
// frame on the capture thread until it returns false. The capture time of a
// frame is the time from the previous call's return to this call: the
// capture's own work, with nothing of the callback's.
std::vector<double> capture(Scene& scene, const std::function<bool(platform::BgraFrame&&)>& per_frame) {
    platform::CaptureOptions options;
    // A frame rate no grab can keep up with: the capture never waits.
    options.fps = 1'000'000;
    options.resolution = platform::Resolution::P1080;

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::vector<double> samples;
    std::optional<Clock::time_point> returned;
    int step = 0;

    platform::CaptureSink sink;
    sink.on_frame = [&](platform::BgraFrame&& frame) {
        const auto arrived = Clock::now();
        if (returned) samples.push_back(millis(arrived - *returned));
        if (frame.width != kWidth || frame.height != kHeight) fail("the capture is not 1920x1080");
        const bool more = per_frame(std::move(frame));
        scene.step(++step);
        returned = Clock::now();
        if (!more) {
            std::lock_guard lock(mutex);
            done = true;
            finished.notify_all();
        }
        return more;
    };
    sink.on_end = [&](const platform::StreamEnd& end) { fail("capture ended: " + end.reason.full()); };

    scene.step(0);
    auto stream = platform::system_screen_capture().start(options, std::move(sink));
    if (!stream) fail("capture: " + stream.error().full());
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    lock.unlock();
    (*stream)->stop();
    return samples;
}

// GStreamer's ximagesrc reading the same screen as fast as it can, for a
// figure of the same run beside the host's capture: the time between two of
// its frames, after the first. It paces itself at the rate its caps name,
// which is set far beyond what any capture reaches.
std::vector<double> gstreamer_capture(const std::string& display, int frames) {
    gst_init(nullptr, nullptr);
    const std::string description = "ximagesrc display-name=" + display +
                                    " use-damage=false show-pointer=true num-buffers=" + std::to_string(frames + 1) +
                                    " ! video/x-raw,framerate=10000/1 ! fakesink name=out sync=false";
    GError* error = nullptr;
    GstElement* gst = gst_parse_launch(description.c_str(), &error);
    if (gst == nullptr) fail(std::string("GStreamer: ") + (error != nullptr ? error->message : "cannot build"));
    struct Arrivals {
        std::mutex mutex;
        std::vector<Clock::time_point> at;
    } arrivals;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(gst), "out");
    GstPad* input = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        input, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            auto* a = static_cast<Arrivals*>(data);
            std::lock_guard lock(a->mutex);
            a->at.push_back(Clock::now());
            return GST_PAD_PROBE_OK;
        },
        &arrivals, nullptr);
    gst_object_unref(input);
    gst_object_unref(sink);
    gst_element_set_state(gst, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(gst);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (end == nullptr || GST_MESSAGE_TYPE(end) != GST_MESSAGE_EOS) fail("GStreamer's capture did not finish");
    gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(gst, GST_STATE_NULL);
    gst_object_unref(gst);
    std::vector<double> samples;
    for (std::size_t i = 1; i < arrivals.at.size(); ++i) samples.push_back(millis(arrivals.at[i] - arrivals.at[i - 1]));
    return samples;
}

struct Timed {
    std::vector<double> samples;
    std::size_t key_frame_bytes = 0;
    // How close the decoded key frame's luma is to the picture's, in dB.
    double key_frame_psnr = 0;
};

double luma_psnr(const std::vector<std::uint8_t>& picture, const std::vector<std::uint8_t>& key_frame) {
    veltor_test::h264::Decoder decoder;
    const auto decoded = decoder.decode(key_frame);
    if (!decoded || decoded->width != kWidth || decoded->height != kHeight) fail("the key frame does not decode");
    const auto source = veltor_test::h264::luma_of(picture, kWidth, kHeight);
    double squared = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const double d = double(source[i]) - double(decoded->luma[i]);
        squared += d * d;
    }
    const double mse = squared / static_cast<double>(source.size());
    return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

Timed conversion(const std::vector<std::vector<std::uint8_t>>& frames) {
    Timed out;
    platform::I420Picture picture(kWidth, kHeight);
    for (const auto& frame : frames) {
        const auto start = Clock::now();
        platform::bgra_to_i420(frame, picture);
        out.samples.push_back(millis(Clock::now() - start));
    }
    return out;
}

// OpenH264 alone: the pictures are converted beforehand.
Timed openh264(const std::vector<std::vector<std::uint8_t>>& frames) {
    std::vector<platform::I420Picture> pictures;
    for (const auto& frame : frames) {
        pictures.emplace_back(kWidth, kHeight);
        platform::bgra_to_i420(frame, pictures.back());
    }
    auto encoder = platform::OpenH264Encoder::create(kBitrate, kFps);
    if (!encoder) fail("OpenH264: " + encoder.error().full());
    Timed out;
    for (const auto& picture : pictures) {
        const auto start = Clock::now();
        auto encoded = encoder->encode(picture, 0);
        out.samples.push_back(millis(Clock::now() - start));
        if (!encoded) fail("OpenH264: " + encoded.error().full());
        if (out.key_frame_bytes == 0) out.key_frame_bytes = encoded->size();
    }
    return out;
}

// The x264-backed compression session, BGRA in (its conversion included).
Timed x264_backed(const std::vector<std::vector<std::uint8_t>>& frames) {
    auto encoder = hardware_encoder::HardwareEncoder::create(kWidth, kHeight, kFps, kBitrate);
    if (!encoder) fail("x264-backed encoder: " + encoder.error().full());
    Timed out;
    bool first = true;
    for (const auto& frame : frames) {
        const auto start = Clock::now();
        auto encoded = encoder->encode(frame, kWidth, kHeight, first);
        out.samples.push_back(millis(Clock::now() - start));
        if (!encoded) fail("x264-backed encoder: " + encoded.error().full());
        if (first) {
            out.key_frame_bytes = encoded->size();
            out.key_frame_psnr = luma_psnr(frame, *encoded);
        }
        first = false;
    }
    return out;
}

// Capture, then the default encoder (what the pipeline picks, conversion
// included) and the frame queue, one frame after the other on the capture
// thread; the queue is emptied as the network would.
Timed capture_to_queue(Scene& scene, int frames, std::string& encoder_name) {
    encoder::SystemBackends backends;
    auto backend = encoder::make_backend(backends, true, kWidth, kHeight, kFps, kBitrate);
    if (!backend) fail("default encoder: " + backend.error().full());
    encoder_name = std::string((*backend)->display_name());
    auto [sender, receiver] = pipeline::frame_queue();

    Timed out;
    std::vector<double> encode_and_send;
    bool first = true;
    const auto captured = capture(scene, [&](platform::BgraFrame&& frame) {
        const auto start = Clock::now();
        auto encoded = (*backend)->encode(frame.bytes, kWidth, kHeight, first);
        if (!encoded) fail("default encoder: " + encoded.error().full());
        if (first) out.key_frame_bytes = encoded->size();
        first = false;
        if (!encoded->empty()) sender.try_send({std::move(*encoded), std::chrono::microseconds(1'000'000 / kFps)});
        while (receiver.try_receive()) {
        }
        encode_and_send.push_back(millis(Clock::now() - start));
        return static_cast<int>(encode_and_send.size()) <= frames;
    });
    // Frame i's total: its capture (the wait before callback i) and its encoding.
    for (std::size_t i = 0; i < captured.size(); ++i) out.samples.push_back(captured[i] + encode_and_send[i + 1]);
    return out;
}

constexpr std::uint32_t kRate = 60;
constexpr auto kRun = std::chrono::seconds(4);

double cpu_seconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpu_seconds(usage);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system time of another process so far, from /proc.
double other_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends at the last ')': state is
    // field 3, utime 14 and stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Moves the scene kRate times a second on a thread of its own, and counts
// that thread's CPU time apart from the rest of the process.
class SceneMover {
public:
    explicit SceneMover(Scene& scene)
        : thread_([this, &scene] {
              auto next = Clock::now();
              for (int n = 1; moving_; ++n) {
                  scene.step(n);
                  next += std::chrono::microseconds(1'000'000 / kRate);
                  std::this_thread::sleep_until(next);
              }
              cpu_ = thread_cpu_seconds();
          }) {}
    // Stops the moving; its CPU time.
    double stop() {
        moving_ = false;
        thread_.join();
        return cpu_;
    }

private:
    std::atomic<bool> moving_{true};
    double cpu_ = 0;
    std::thread thread_;
};

// CPU time per frame of one run: this process (without the mover) and the X server.
struct CpuUse {
    double process_before = process_cpu_seconds();
    double server_before;
    pid_t server;
    explicit CpuUse(pid_t xvfb) : server_before(other_cpu_seconds(xvfb)), server(xvfb) {}
    double per_frame_ms(double mover_cpu, std::size_t frames) const {
        const double used = process_cpu_seconds() - process_before - mover_cpu + other_cpu_seconds(server) -
                            server_before;
        return frames > 0 ? used * 1000.0 / static_cast<double>(frames) : 0.0;
    }
};

// GStreamer's own screen-to-H.264 pipeline on the same moving desktop:
// frames per second out of x264enc and CPU time per frame.
double gstreamer_pipeline(Scene& scene, const std::string& display, pid_t xvfb) {
    gst_init(nullptr, nullptr);
    const std::string description =
        "ximagesrc display-name=" + display + " use-damage=false show-pointer=true ! video/x-raw,framerate=" +
        std::to_string(kRate) + "/1 ! videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast "
        "tune=zerolatency bitrate=" + std::to_string(kBitrate / 1000) + " ! fakesink name=out sync=false";
    GError* error = nullptr;
    GstElement* gst = gst_parse_launch(description.c_str(), &error);
    if (gst == nullptr) fail(std::string("GStreamer: ") + (error != nullptr ? error->message : "cannot build"));
    GstElement* sink = gst_bin_get_by_name(GST_BIN(gst), "out");
    GstPad* input = gst_element_get_static_pad(sink, "sink");
    std::atomic<std::size_t> frames{0};
    gst_pad_add_probe(
        input, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer count) {
            ++*static_cast<std::atomic<std::size_t>*>(count);
            return GST_PAD_PROBE_OK;
        },
        &frames, nullptr);
    gst_object_unref(input);
    gst_object_unref(sink);

    SceneMover mover(scene);
    if (gst_element_set_state(gst, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) fail("GStreamer did not start");
    // Counted from the first encoded frame, as the host's run is.
    while (frames == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const CpuUse cpu(xvfb);
    const std::size_t first = frames;
    const auto start = Clock::now();
    std::this_thread::sleep_for(kRun);
    const std::size_t counted = frames - first;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double mover_cpu_during = mover.stop();
    const double per_frame = cpu.per_frame_ms(mover_cpu_during, counted);
    gst_element_set_state(gst, GST_STATE_NULL);
    gst_object_unref(gst);
    std::printf("%-13s GStreamer ximagesrc ! videoconvert ! x264enc at %u fps: %.1f frames/s; "
                "CPU %.2f ms per frame\n",
                "desktop", kRate, static_cast<double>(counted) / seconds, per_frame);
    return per_frame;
}

// The real pipeline on the desktop at 60 fps for a few seconds, the editor
// window moving 60 times a second: how many frames reach the queue per
// second, the time between two of them, and CPU time per frame.
double running_pipeline(Scene& scene, pid_t xvfb) {
    pipeline::PipelineConfig cfg;
    cfg.fps = kRate;
    cfg.resolution = pipeline::Resolution::P1080;
    auto [sender, receiver] = pipeline::frame_queue();
    auto keyframe = std::make_shared<std::atomic<bool>>(false);
    auto target = std::make_shared<std::atomic<std::uint32_t>>(cfg.bitrate_bps);
    std::atomic<bool> failed{false};
    auto started = pipeline::start(cfg, std::move(sender), keyframe, target,
                                   [&](const veltor::Error&) { failed = true; });
    if (!started) fail("pipeline: " + started.error().full());

    SceneMover mover(scene);
    while (!receiver.try_receive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const CpuUse cpu(xvfb);
    std::vector<Clock::time_point> arrivals{Clock::now()};
    const auto end = Clock::now() + kRun;
    while (Clock::now() < end) {
        while (receiver.try_receive()) arrivals.push_back(Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double per_frame = cpu.per_frame_ms(mover.stop(), arrivals.size() - 1);
    { pipeline::Pipeline discarded(std::move(*started)); }
    if (failed) fail("the pipeline reported a failure");
    if (arrivals.size() < 2) fail("the pipeline delivered no frames");

    std::vector<double> gaps;
    for (std::size_t i = 1; i < arrivals.size(); ++i) gaps.push_back(millis(arrivals[i] - arrivals[i - 1]));
    const Summary s = summarise(gaps);
    const double seconds = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
    std::printf("%-13s running pipeline at %u fps: %.1f frames/s reached the queue; "
                "time between frames median %.2f ms, p95 %.2f ms; CPU %.2f ms per frame\n",
                "desktop", kRate, static_cast<double>(gaps.size()) / seconds, s.median, s.p95, per_frame);
    return per_frame;
}

void measure(const char* content, Scene& scene, const std::string& display, int frames) {
    std::vector<std::vector<std::uint8_t>> stored;
    const auto captured = capture(scene, [&](platform::BgraFrame&& frame) {
        // A copy, so that the capture's buffer is freed and reused as in the
        // pipeline, rather than every grab writing into pages never touched.
        stored.emplace_back(frame.bytes.begin(), frame.bytes.end());
        return static_cast<int>(stored.size()) <= frames;
    });
    print_row(content, "capture (X11, MIT-SHM, cursor)", captured);
    print_row(content, "GStreamer ximagesrc, same screen", gstreamer_capture(display, frames));
    print_row(content, "conversion BGRA -> I420", conversion(stored).samples);
    const Timed open = openh264(stored);
    print_row(content, "OpenH264 encode (I420 in)", open.samples);
    const Timed x264 = x264_backed(stored);
    print_row(content, "x264-backed encode (BGRA in, converts)", x264.samples);
    stored.clear();
    std::string encoder_name;
    const Timed total = capture_to_queue(scene, frames, encoder_name);
    print_row(content, "total: capture + default encoder + queue", total.samples);
    std::printf("%-13s key frame bytes: OpenH264 %zu, x264-backed %zu (luma PSNR %.1f dB); default encoder: %s\n",
                content, open.key_frame_bytes, x264.key_frame_bytes, x264.key_frame_psnr, encoder_name.c_str());
}

void pin_to_one_core() {
    cpu_set_t current;
    if (sched_getaffinity(0, sizeof current, &current) != 0) fail("sched_getaffinity failed");
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &current)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) fail("sched_setaffinity failed");
}

}  // namespace

int main(int argc, char** argv) {
    bool all_cores = false;
    int frames = 90;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--all-cores") == 0) {
            all_cores = true;
        } else {
            frames = std::max(10, std::atoi(argv[i]));
        }
    }
    // Before Xvfb starts, so that the server shares the core.
    if (!all_cores) pin_to_one_core();
    veltor::log::set_directives({spdlog::level::warn, {}});

    std::printf("per 1920x1080 frame, %d frames each, %s; OpenH264 and x264 at %u kbit/s, %u fps\n\n", frames,
                all_cores ? "all cores" : "one core", kBitrate / 1000, kFps);
    std::printf("%-13s %-46s %9s %9s %9s\n", "content", "stage", "median ms", "p95 ms",
                all_cores ? "fps" : "fps/core");
    {
        veltor_test::Xvfb server({"1920x1080x24"});
        ::setenv("DISPLAY", server.display().c_str(), 1);
        Canvas canvas(server.display());
        if (!canvas.connected()) fail("cannot connect to " + server.display());
        DesktopScene desktop(canvas);
        measure("desktop", desktop, server.display(), frames);
        const double ours = running_pipeline(desktop, server.pid());
        const double theirs = gstreamer_pipeline(desktop, server.display(), server.pid());
        std::printf("%-13s CPU per frame, GStreamer / host: %.2f\n", "desktop", ours > 0 ? theirs / ours : 0.0);
    }
    {
        veltor_test::Xvfb server({"1920x1080x24"});
        ::setenv("DISPLAY", server.display().c_str(), 1);
        Canvas canvas(server.display());
        if (!canvas.connected()) fail("cannot connect to " + server.display());
        TestPatternScene pattern(canvas);
        std::printf("\n");
        measure("test pattern", pattern, server.display(), frames);
    }
    return 0;
}
