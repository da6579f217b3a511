#include "veltor_agent/host/host_status.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "veltor/crypto.hpp"
#include "veltor/env.hpp"
#include "veltor/fs.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/host/state_dir.hpp"

namespace veltor_agent::host {

// ---------------------------------------------------------------------------
// Device identity and the process-wide host status
// ---------------------------------------------------------------------------

std::atomic<bool> IN_SESSION{false};
std::atomic<bool> REGISTERED{false};
std::atomic<bool> REQUIRE_APPROVAL{false};

namespace {

// A value and the lock that guards it. Constant-initialised, so a caller
// running during another file's static initialisation finds them ready.
template <typename T, typename Mutex = std::mutex>
struct Guarded {
    Mutex mutex;
    T value;
};

constinit Guarded<std::string, std::shared_mutex> CURRENT_ID;
constinit Guarded<std::optional<std::string>> AGENT_SESSION;
constinit Guarded<Approver> APPROVER;

bool is_nine_ascii_digits(std::string_view text) {
    if (text.size() != 9) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The identifier is not a secret and losing it only costs a new one at the
// next start, so failures to store it are ignored.
void store_device_id(const std::string& dir, const std::string& file, const std::string& id) {
    (void)create_state_dir(std::filesystem::path(dir));
    (void)veltor::fs::write(std::filesystem::path(file), id, 0666);
}

}  // namespace

std::pair<std::string, std::string> id_path() {
    std::string dir = veltor::fs::lossy_text(state_dir());
    std::string file = dir + "/device_id";
    return {std::move(dir), std::move(file)};
}

std::string generate_device_id() {
    std::array<std::uint8_t, 8> bytes{};
    veltor::crypto::random_bytes(bytes);
    std::uint64_t n = 0;
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) n = (n << 8) | *it;
    return std::to_string(n % 900000000 + 100000000);
}

std::string device_id() {
    if (auto pinned = veltor::env::text("VELTORA_DEVICE_ID")) return std::move(*pinned);
    const auto [dir, file] = id_path();
    if (const auto content = veltor::fs::read(std::filesystem::path(file)); content && veltor::utf8::is_valid(*content)) {
        const std::string_view stored = veltor::utf8::trim(*content);
        if (is_nine_ascii_digits(stored)) return std::string(stored);
    }
    std::string id = generate_device_id();
    store_device_id(dir, file, id);
    return id;
}

std::string reset_device_id() {
    std::string id = generate_device_id();
    const auto [dir, file] = id_path();
    store_device_id(dir, file, id);
    return id;
}

std::string current_device_id() {
    std::shared_lock lock(CURRENT_ID.mutex);
    return CURRENT_ID.value;
}

void set_current_device_id(std::string id) {
    std::unique_lock lock(CURRENT_ID.mutex);
    CURRENT_ID.value = std::move(id);
}

std::optional<std::string> agent_session() {
    std::lock_guard lock(AGENT_SESSION.mutex);
    return AGENT_SESSION.value;
}

void set_agent_session(std::optional<std::string> name) {
    std::lock_guard lock(AGENT_SESSION.mutex);
    AGENT_SESSION.value = std::move(name);
}

void set_approver(Approver approver) {
    // The previous approver is released outside the lock: its destruction may
    // run code of the shell's.
    Approver previous;
    {
        std::lock_guard lock(APPROVER.mutex);
        previous = std::exchange(APPROVER.value, std::move(approver));
    }
}

Approver approver() {
    std::lock_guard lock(APPROVER.mutex);
    return APPROVER.value;
}

void set_require_approval(bool required) {
    REQUIRE_APPROVAL.store(required, std::memory_order_release);
}

}  // namespace veltor_agent::host
