#include "veltor_agent/host/state_dir.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "veltor/env.hpp"
#include "veltor/fs.hpp"

namespace veltor_agent {
namespace {

// An empty value counts as unset: joining onto it would put the state files
// in the current directory or, after a leading "/", at the filesystem root.
std::optional<std::string> non_empty_env(const char* name) {
    std::optional<std::string> value = veltor::env::bytes(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::filesystem::path home_dir() {
    if (auto home = non_empty_env("HOME")) return std::filesystem::path(*home);
    if (auto profile = non_empty_env("USERPROFILE")) return std::filesystem::path(*profile);
    return std::filesystem::path(".");
}

std::filesystem::path state_dir() {
    if (auto dir = veltor::env::text("VELTORA_STATE_DIR"); dir && !dir->empty()) {
        return std::filesystem::path(std::move(*dir));
    }
    return home_dir() / ".veltor";
}

veltor::Status create_state_dir(const std::filesystem::path& dir) { return veltor::fs::create_dirs(dir, 0700); }

}  // namespace veltor_agent
