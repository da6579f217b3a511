#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "veltor_agent/sync.hpp"
#include "wire_fixture.hpp"

namespace veltor_agent::sync {
namespace {

TEST(SyncMessages, ReadsTheFourViewerMessages) {
    const struct {
        std::string text;
        In message;
    } cases[] = {
        {R"({"t":"clip","text":"hi 🎉"})", Clip{"hi 🎉"}},
        {R"({"t":"clip","text":""})", Clip{""}},
        {R"({"t":"fs","id":7,"name":"a.txt","size":12})", Start{7, "a.txt", 12}},
        {R"({"size":0,"name":"","id":4294967295,"t":"fs"})", Start{4294967295u, "", 0}},
        {R"({"t":"fs","id":1,"name":"big","size":18446744073709551615})", Start{1, "big", UINT64_MAX}},
        {R"({"t":"fe","id":0})", End{0}},
        {R"({"t":"fc","id":9})", Cancel{9}},
        {R"( {"t":"fe","id":0} )", End{0}},
        // The array form, the tag first and the fields in the table's order.
        {R"(["fs",2,"b.txt",3])", Start{2, "b.txt", 3}},
        {R"(["fc",5])", Cancel{5}},
        // Keys a message does not name are ignored, repeated or not.
        {R"({"t":"fe","id":3,"extra":[1,{"x":null}],"extra":2})", End{3}},
        {R"({"t":"fc","id":3,"name":5})", Cancel{3}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_in(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.message) << c.text;
    }
}

TEST(SyncMessages, DropsEverythingElse) {
    const std::string cases[] = {
        "",
        "not json",
        R"({"t":"fe","id":1)",
        R"({"t":"fe","id":1} trailing)",
        R"(["fe"])",
        R"(["fe",1,2])",
        R"({"t":"fe","id":-0})",
        R"("fe")",
        R"({"id":1})",
        R"({"t":"FE","id":1})",
        R"({"t":"fp","id":1,"bytes":2})",
        R"({"t":1,"id":1})",
        R"({"t":"fe","t":"fe","id":1})",
        R"({"t":"fe","id":1,"id":1})",
        R"({"t":"fe"})",
        R"({"t":"fe","id":"1"})",
        R"({"t":"fe","id":1.0})",
        R"({"t":"fe","id":1e3})",
        R"({"t":"fe","id":-1})",
        R"({"t":"fe","id":4294967296})",
        R"({"t":"fe","id":null})",
        R"({"t":"fs","id":1,"name":"a"})",
        R"({"t":"fs","id":1,"size":1})",
        R"({"t":"fs","id":1,"name":null,"size":1})",
        R"({"t":"fs","id":1,"name":"a","size":18446744073709551616})",
        R"({"t":"fs","id":1,"name":"a","size":5.0})",
        R"({"t":"fs","id":1,"name":"a","size":true})",
        R"({"t":"clip"})",
        R"({"t":"clip","text":7})",
        R"({"t":"clip","text":"a","text":"b"})",
        "{\"t\":\"clip\",\"text\":\"\xff\"}",
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_in(text).has_value()) << text;
}

TEST(SyncMessages, WritesCompactJsonInTheFixedKeyOrder) {
    EXPECT_EQ(to_json(Clip{"a\"b\n🎉"}), R"({"t":"clip","text":"a\"b\n🎉"})");
    EXPECT_EQ(to_json(Progress{3, 1050000}), R"({"t":"fp","id":3,"bytes":1050000})");
    EXPECT_EQ(to_json(Done{4294967295u, true, 12, "a (1).txt", "~/Downloads/Veltora", std::nullopt}),
              R"({"t":"fa","id":4294967295,"ok":true,"bytes":12,"name":"a (1).txt","dir":"~/Downloads/Veltora"})");
    EXPECT_EQ(to_json(Done{2, false, std::nullopt, std::nullopt, std::nullopt, "file too large"}),
              R"({"t":"fa","id":2,"ok":false,"error":"file too large"})");
}

// The golden messages shared with the viewer's suites: the viewer's read as
// the messages they stand for, and the host writes its own byte for byte.
TEST(SyncMessages, GoldenMessagesOfBothSides) {
    using veltor_test::wire_fixture;
    const std::string clip_text = "gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x8e\x89\n";
    const std::pair<const char*, In> viewers[] = {
        {"sync/clip.json", Clip{clip_text}},
        {"sync/fs.json", Start{7, "report.pdf", 1048576}},
        {"sync/fe.json", End{7}},
        {"sync/fc.json", Cancel{7}},
    };
    for (const auto& [file, message] : viewers) EXPECT_EQ(parse_in(wire_fixture(file)), message) << file;
    EXPECT_EQ(to_json(Clip{clip_text}), wire_fixture("sync/clip.json"));
    EXPECT_EQ(to_json(Progress{7, 524288}), wire_fixture("sync/fp.json"));
    EXPECT_EQ(to_json(Done{7, true, 1048576, "report (1).pdf", "~/Downloads/Veltora", std::nullopt}),
              wire_fixture("sync/fa_saved.json"));
    EXPECT_EQ(to_json(Done{7, false, std::nullopt, std::nullopt, std::nullopt, "not enough space"}),
              wire_fixture("sync/fa_failed.json"));
}

}  // namespace
}  // namespace veltor_agent::sync
