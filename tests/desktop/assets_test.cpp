#include "assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

namespace veltor_desktop::assets {
namespace {

// A small table built the way the build step builds the real one.
class Fixture {
public:
    Fixture(std::initializer_list<std::pair<std::string, std::string>> files) {
        for (const auto& [key, bytes] : files) {
            std::string packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
            std::size_t size = packed.size();
            BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                  reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                  reinterpret_cast<uint8_t*>(packed.data()));
            packed.resize(size);
            keys_.push_back(key);
            packed_.push_back(std::move(packed));
            entries_.push_back(Entry{keys_.back(),
                                     {reinterpret_cast<const unsigned char*>(packed_.back().data()), size},
                                     bytes.size()});
        }
    }
    Table table() const { return Table(entries_); }

private:
    std::deque<std::string> keys_;
    std::deque<std::string> packed_;
    std::vector<Entry> entries_;
};

const Fixture& web_build() {
    static const Fixture fixture{
        {"/index.html", "<!doctype html><title>page</title>"},
        {"/favicon.svg", "<svg/>"},
        {"/main-ABC.js", "console.log(1)"},
        {"/styles-XYZ.css", "body{}"},
        {"/config.json", "{}"},
        {"/about.html", "about"},
        {"/docs/index.html", "docs"},
        {"/a b.txt", "spaced"},
        {"/empty.js", ""},
    };
    return fixture;
}

TEST(ServeAsset, FollowsTheLookupOrderAndFallsBackToThePage) {
    const Table table = web_build().table();
    const struct {
        const char* path;
        const char* key;
        const char* type;
    } cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
        {"/favicon.svg/", "/favicon.svg", "image/svg+xml"},  // one trailing "/" dropped
        {"/main-ABC.js", "/main-ABC.js", "text/javascript"},
        {"/styles-XYZ.css", "/styles-XYZ.css", "text/css"},
        {"/config.json", "/config.json", "application/json"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/fav%69con.svg", "/favicon.svg", "image/svg+xml"},
        {"/a%20b.txt", "/a b.txt", "text/plain"},
        {"/session/123456789", "/index.html", "text/html"},
        {"/session/123456789/", "/index.html", "text/html"},
        {"/nothing.png", "/index.html", "text/html"},
        {"/favicon.svg//", "/index.html", "text/html"},  // only one "/" is dropped
        {"/%zz", "/index.html", "text/html"},
        {"/empty.js", "/empty.js", "text/javascript"},
    };
    for (const auto& c : cases) {
        const auto served = table.serve(c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
        EXPECT_EQ(served->bytes, table.get(c.key).value()) << c.path;
    }
    EXPECT_EQ(table.serve("/about")->bytes, "about");
}

TEST(ServeAsset, KeysAreExactAndDecompressedPerRequest) {
    const Table table = web_build().table();
    EXPECT_EQ(table.get("/favicon.svg"), "<svg/>");
    EXPECT_EQ(table.get("favicon.svg"), std::nullopt);
    EXPECT_EQ(table.get("/FAVICON.SVG"), std::nullopt);
    EXPECT_EQ(table.get("/empty.js"), "");
}

TEST(ServeAsset, WithoutThePageNothingIsServed) {
    const Fixture broken{{"/favicon.svg", "<svg/>"}};
    EXPECT_EQ(broken.table().serve("/missing"), std::nullopt);
    EXPECT_TRUE(broken.table().serve("/favicon.svg"));
}

TEST(PercentDecode, DecodesValidEscapesOnly) {
    EXPECT_EQ(percent_decode("%41%62c"), "Abc");
    EXPECT_EQ(percent_decode("%e2%80%a6"), "\u2026");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%g1"), "%g1");
    EXPECT_EQ(percent_decode("%2541"), "%41");  // decoded once, not twice
}

TEST(ContentType, FollowsTheExtension) {
    EXPECT_EQ(content_type("/x.HTML"), "text/html");
    EXPECT_EQ(content_type("/x.png"), "image/png");
    EXPECT_EQ(content_type("/x.woff2"), "font/woff2");
    EXPECT_EQ(content_type("/x.ico"), "image/vnd.microsoft.icon");
    EXPECT_EQ(content_type("/x"), "application/octet-stream");
    EXPECT_EQ(content_type("/dir.js/file"), "application/octet-stream");
}

TEST(EmbeddedWebBuild, HoldsThePageAndDecompressesEveryFile) {
    const Table table(embedded());
    ASSERT_GT(table.size(), 1U);
    const auto page = table.get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<app-root"), std::string::npos);
    for (const Entry& e : embedded()) EXPECT_TRUE(table.get(e.key)) << e.key;
}

}  // namespace
}  // namespace veltor_desktop::assets
