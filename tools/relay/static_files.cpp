#include "relay/static_files.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace veltor_relay {
namespace fs = std::filesystem;
namespace {

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const auto high = hex_value(text[i + 1]);
        const auto low = hex_value(text[i + 2]);
        if (!high || !low) return std::nullopt;
        out += static_cast<char>(*high * 16 + *low);
        i += 2;
    }
    return out;
}

bool is_below(const fs::path& root, const fs::path& path) {
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

}  // namespace

StaticFile find_static_file(const fs::path& root, std::string_view target) {
    // Only origin-form targets name a file; the query is no part of the name.
    if (target.empty() || target.front() != '/') return {Lookup::refused, {}};
    target = target.substr(0, target.find('?'));
    const auto decoded = percent_decode(target);
    if (!decoded || decoded->find('\0') != std::string::npos) return {Lookup::refused, {}};

    // Built segment by segment so that neither an empty segment ("//etc")
    // nor a decoded separator can turn the path into an absolute one; a
    // trailing "/" adds nothing.
    fs::path path = root;
    std::string_view rest = *decoded;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return {Lookup::refused, {}};
        path /= segment;
    }

    std::vector<fs::path> candidates;
    if (path != root) {
        fs::path with_html = path;
        with_html += ".html";
        candidates = {path, std::move(with_html), path / "index.html"};
    }
    candidates.push_back(root / "index.html");
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        const fs::path real = fs::canonical(candidate, ec);
        if (ec) continue;
        if (!is_below(root, real)) return {Lookup::refused, {}};
        if (fs::is_regular_file(real, ec)) return {Lookup::found, real};
    }
    return {Lookup::missing, {}};
}

bool is_plain_host(std::string_view host) {
    std::string_view name = host;
    const std::size_t port_colon = host.starts_with('[') ? host.find("]:") : host.rfind(':');
    if (port_colon != std::string_view::npos) {
        const std::size_t at = host.starts_with('[') ? port_colon + 1 : port_colon;
        const std::string_view port = host.substr(at + 1);
        const bool digits = !port.empty() && port.size() <= 5 &&
                            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || std::stoul(std::string(port)) > 65535) return false;
        name = host.substr(0, at);
    }
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), ec);
        // A zone ("%eth0") names an interface of the client's machine, not of the relay.
        return !ec && name.find('%') == std::string_view::npos;
    }
    const auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    };
    return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), name_char);
}

std::optional<std::string> config_for_host(std::string_view text, std::string_view host) {
    if (!is_plain_host(host)) return std::nullopt;
    nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
    if (!config.is_object()) return std::nullopt;
    const auto server = config.find("signalingUrl");
    if (server != config.end() && !(server->is_string() && server->get_ref<const std::string&>().empty())) {
        return std::nullopt;
    }
    config["signalingUrl"] = "ws://" + std::string(host) + "/ws";
    return config.dump();
}

std::string_view content_type(const fs::path& file) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".webmanifest", "application/manifest+json"},
        {".wasm", "application/wasm"},
    };
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : kTypes) {
        if (extension == suffix) return type;
    }
    return "application/octet-stream";
}

}  // namespace veltor_relay
