#include "update/proxy.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "veltor/crypto.hpp"
#include "veltor/env.hpp"

namespace veltor_desktop::update {
namespace {

// The first of the two spellings that is set and not empty.
std::optional<std::pair<std::string, std::string>> first_set(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        if (auto value = veltor::env::text(name); value && !value->empty()) return std::pair{std::string(name), *value};
    }
    return std::nullopt;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

veltor::Result<Proxy> parse_proxy(const std::string& variable, std::string value) {
    const auto bad = [&variable](const std::string& why) { return veltor::Error("bad " + variable + ": " + why); };
    if (value.find("://") == std::string::npos) value.insert(0, "http://");
    const auto url = boost::urls::parse_uri(value);
    if (!url) return bad(url.error().message());
    if (url->scheme_id() != boost::urls::scheme::http) {
        return bad("only http:// proxies are supported, not " + std::string(url->scheme()) + "://");
    }
    Proxy proxy;
    proxy.host = std::string(without_brackets(url->host_address()));
    if (proxy.host.empty()) return bad("the proxy URL names no host");
    proxy.port = url->has_port() && !url->port().empty() ? std::string(url->port()) : "1080";
    if (url->has_userinfo()) {
        const std::string credentials = url->user() + ":" + url->password();
        proxy.authorization = "Basic " + veltor::crypto::base64_encode(veltor::crypto::as_bytes(credentials));
    }
    return proxy;
}

}  // namespace

std::string Proxy::address() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
    const std::string name = lowered(without_brackets(host));
    while (!no_proxy.empty()) {
        const auto comma = no_proxy.find(',');
        std::string entry = lowered(without_brackets(trimmed(no_proxy.substr(0, comma))));
        no_proxy.remove_prefix(comma == std::string_view::npos ? no_proxy.size() : comma + 1);
        if (entry == "*") return true;
        if (entry.starts_with('.')) entry.erase(0, 1);
        if (entry.empty()) continue;
        if (name == entry || (name.size() > entry.size() && name.ends_with("." + entry))) return true;
    }
    return false;
}

veltor::Result<std::optional<Proxy>> proxy_for(std::string_view host) {
    const auto set = first_set("https_proxy", "HTTPS_PROXY");
    if (!set) return std::optional<Proxy>();
    if (const auto no_proxy = first_set("no_proxy", "NO_PROXY"); no_proxy && bypasses_proxy(no_proxy->second, host)) {
        return std::optional<Proxy>();
    }
    auto proxy = parse_proxy(set->first, set->second);
    if (!proxy) return proxy.error();
    return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace veltor_desktop::update
