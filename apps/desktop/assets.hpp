// The web interface's files, embedded brotli-compressed at build time, and
// the rules by which a page request finds one of them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltor_desktop::assets {

struct Entry {
    // The file's path below the build output, with a leading "/".
    std::string_view key;
    std::span<const unsigned char> packed;
    std::size_t size;
};

// The table generated from the web build (sorted by key).
std::span<const Entry> embedded();

// A found file: the key it was found under, its bytes and content type.
struct Served {
    std::string key;
    std::string bytes;
    std::string content_type;
};

class Table {
public:
    explicit Table(std::span<const Entry> entries) : entries_(entries) {}

    // The entry whose key equals `key` exactly, decompressed into a new
    // buffer; nothing when there is no such key or its bytes do not
    // decompress to the recorded size.
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Answers a page request for `path`: one trailing "/" dropped, percent
    // escapes decoded, then the path itself, the path with ".html", the path
    // with "/index.html", and finally "/index.html" (so the web interface's
    // own routes survive a reload). Nothing only when "/index.html" itself is
    // missing or broken.
    std::optional<Served> serve(std::string_view path) const;

    std::size_t size() const { return entries_.size(); }

private:
    const Entry* find(std::string_view key) const;
    std::span<const Entry> entries_;
};

// "%41" becomes "A"; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// The content type for a file name, chosen by its extension.
std::string content_type(std::string_view key);

}  // namespace veltor_desktop::assets
