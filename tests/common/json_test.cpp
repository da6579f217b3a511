#include "veltor/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Bytes the process holds through operator new, and the most it held since
// the last reset: what parsing a text costs in memory.
namespace {
std::atomic<std::size_t> bytes_in_use{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocation(std::size_t size) {
    const std::size_t now = bytes_in_use.fetch_add(size) + size;
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

// Each block carries its size in front, so unsized deletes can count too.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    note_allocation(size);
    return static_cast<char*>(block) + kHeader;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeader;
    bytes_in_use.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace veltor::json {
namespace {

// The most memory held at once while `run` ran, above what was held before.
template <typename F>
std::size_t peak_cost(F&& run) {
    const std::size_t before = bytes_in_use.load();
    peak_bytes.store(before);
    run();
    return peak_bytes.load() - before;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---- Parsing ---------------------------------------------------------------

struct ParseCase {
    const char* name;
    std::string text;
    Options options;
    bool accepted;
    std::string reason = {};  // part of the error text, when refused
};

TEST(JsonParse, AcceptsOrRefusesWholeTexts) {
    const Options small{.max_bytes = 16};
    const Options shallow{.max_depth = 3};
    const Options with_mark{.byte_order_mark = true};
    const ParseCase cases[] = {
        {"white space around the value", " \r\n\t{\"a\":[1,2]}\n ", {}, true},
        {"text of exactly the size limit", R"({"a":"0123456789"})" + std::string(), {.max_bytes = 18}, true},
        {"one byte over the size limit", R"({"a":"0123456789"} )", {.max_bytes = 18}, false, "more than the limit"},
        {"oversized even when it is only white space", std::string(17, ' '), small, false, "more than the limit"},
        {"nesting at the depth limit", nested_arrays(3), shallow, true},
        {"nesting one level deeper", nested_arrays(4), shallow, false, "nested deeper than 3 levels"},
        {"objects count as levels", R"({"a":{"b":{"c":{}}}})", shallow, false, "nested deeper"},
        {"brackets inside strings do not count", R"(["[[[[{{{{\"]]"])", shallow, true},
        {"an escaped quote does not end a string", R"(["\"[[[["])", shallow, true},
        {"default depth of 64 levels", nested_arrays(64), {}, true},
        {"default depth exceeded", nested_arrays(65), {}, false, "nested deeper than 64"},
        {"NUL byte ends nothing: the text after it counts", std::string("{\"a\":1}\0x", 9), {}, false, "NUL"},
        {"a lone trailing NUL", std::string("{}\0", 3), {}, false, "NUL"},
        {"an escaped NUL inside a string", R"(["a\u0000b"])", {}, true},
        {"byte order mark refused by default", "\xEF\xBB\xBF{}", {}, false, "byte order mark"},
        {"byte order mark skipped when allowed", "\xEF\xBB\xBF{}", with_mark, true},
        {"only one byte order mark skipped", "\xEF\xBB\xBF\xEF\xBB\xBF{}", with_mark, false, "byte order mark"},
        {"text after the value", R"({"a":1} x)", {}, false, "parse error"},
        {"two values", "{}{}", {}, false, "parse error"},
        {"empty text", "", {}, false, "parse error"},
        {"invalid UTF-8 in a string", "[\"\xff\"]", {}, false, "UTF-8"},
        {"overlong UTF-8 encoding", "[\"\xC0\xAF\"]", {}, false, "UTF-8"},
        {"number beyond the double range", "[1e400]", {}, false, "number overflow"},
        {"trailing comma", "[1,]", {}, false, "parse error"},
        {"bare scalar", "42", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = parse(c.text, c.options);
        EXPECT_EQ(doc.ok(), c.accepted) << (doc.ok() ? "" : doc.error().full());
        if (!doc.ok() && !c.reason.empty()) {
            EXPECT_NE(doc.error().full().find(c.reason), std::string::npos) << doc.error().full();
        }
    }
}

TEST(JsonParse, HostileTextsAreRefusedBeforeTheyCostMemory) {
    // Without the bounds, a megabyte of "[" builds a million nested arrays
    // (tens of megabytes) before the reader finds the text unfinished.
    const std::string brackets(std::size_t{1} << 20, '[');
    const std::string oversized(std::size_t{16} << 20, ' ');
    const std::string deep_inside = R"({"type":"bye","x":)" + nested_arrays(100000) + "}";
    for (const std::string* text : {&brackets, &oversized, &deep_inside}) {
        std::optional<Result<Document>> doc;
        const std::size_t cost = peak_cost([&] { doc.emplace(parse(*text)); });
        EXPECT_FALSE(doc->ok());
        EXPECT_LT(cost, std::size_t{4096}) << "bytes held while refusing a text of " << text->size();
    }
}

TEST(JsonParse, AnAcceptedDocumentCostsASmallMultipleOfItsSize) {
    // Many small containers are the costliest shape the reader still accepts.
    std::string text = "[";
    while (text.size() < (std::size_t{1} << 20) - 4) text += "[],";
    text += "[]]";
    std::optional<Result<Document>> doc;
    const std::size_t cost = peak_cost([&] { doc.emplace(parse(text)); });
    ASSERT_TRUE(doc->ok()) << doc->error().full();
    EXPECT_LT(cost, 40 * text.size());
}

struct RepeatCase {
    const char* name;
    std::string text;
    Repeats repeats;
    bool accepted;
    std::vector<std::string> repeated = {};  // top-level keys reported as repeated
};

TEST(JsonParse, RepeatedKeysFollowThePolicy) {
    const RepeatCase cases[] = {
        {"last wins ignores repeats", R"({"a":1,"a":2,"b":{"c":1,"c":2}})", Repeats::LastWins, true},
        {"refuse-fields notes top-level repeats", R"({"a":1,"b":0,"a":2,"a":3})", Repeats::RefuseFields, true,
         {"a"}},
        {"refuse-fields ignores nested repeats", R"({"a":{"c":1,"c":2}})", Repeats::RefuseFields, true},
        {"escaped key names the same key", R"({"a":1,"\u0061":2})", Repeats::RefuseFields, true, {"a"}},
        {"refuse-all refuses a top-level repeat", R"({"a":1,"a":1})", Repeats::RefuseAll, false},
        {"refuse-all refuses a nested repeat", R"([{"a":{"x":1,"x":2}}])", Repeats::RefuseAll, false},
        {"equal keys in sibling objects are no repeat", R"([{"a":1},{"a":2,"b":{"a":3}}])", Repeats::RefuseAll,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = parse(c.text, {.repeats = c.repeats});
        ASSERT_EQ(doc.ok(), c.accepted) << (doc.ok() ? "" : doc.error().full());
        if (!doc.ok()) {
            EXPECT_NE(doc.error().message().find("duplicate key"), std::string::npos) << doc.error().message();
            continue;
        }
        for (const char* key : {"a", "b", "c", "x"}) {
            const bool expected = std::find(c.repeated.begin(), c.repeated.end(), key) != c.repeated.end();
            EXPECT_EQ(doc->repeated(key), expected) << key;
        }
    }
    const auto last = parse(R"({"a":1,"a":2})", {.repeats = Repeats::LastWins});
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->value().at("a"), 2);
}

// A file of secrets may be damaged anywhere; its errors must name where and
// why, never what was written there.
TEST(JsonParse, ErrorsOfTextsNotToBeQuotedKeepTheirPlaceAndReason) {
    const std::string secret = "vxk_5ecre7";
    const struct {
        const char* name;
        std::string text;
        std::string kept;  // a part of the message that stays
    } cases[] = {
        {"cut short in a string", R"([{"token": ")" + secret, "parse error at line 1, column 23"},
        {"a byte that is not UTF-8 in a string", R"([")" + secret + "\xff" + R"("])", "ill-formed UTF-8 byte"},
        {"a line break in a string", R"([")" + secret + "\n" + R"("])", "control character U+000A (LF)"},
        {"the secret where a quote is expected", "[\"" + secret + "'; expected " + secret, "parse error"},
        {"a repeated key", R"({")" + secret + R"(":1,")" + secret + R"(":2})", "duplicate key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto quoted = parse(c.text, {.repeats = Repeats::RefuseAll});
        ASSERT_FALSE(quoted.ok());
        EXPECT_NE(quoted.error().message().find(secret), std::string::npos) << "by default the text is quoted";

        const auto quiet = parse(c.text, {.repeats = Repeats::RefuseAll, .quote_text = false});
        ASSERT_FALSE(quiet.ok());
        EXPECT_EQ(quiet.error().message().find(secret), std::string::npos) << quiet.error().message();
        EXPECT_NE(quiet.error().message().find(c.kept), std::string::npos) << quiet.error().message();
    }
}

// ---- Typed values ----------------------------------------------------------

template <typename T>
struct ValueCase {
    const char* text;
    std::optional<T> expected;  // nothing: the value does not fit
};

template <typename T>
void expect_values(const std::vector<ValueCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto doc = parse(c.text);
        ASSERT_TRUE(doc.ok()) << doc.error().full();
        EXPECT_EQ(get<T>(doc->value()), c.expected);
    }
}

TEST(JsonValues, IntegersHaveNoFractionOrExponentAndFitTheirType) {
    constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
    expect_values<std::uint64_t>({
        {"0", 0},
        {"18446744073709551615", u64_max},
        {"18446744073709551616", std::nullopt},
        {"-0", std::nullopt},
        {"-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0.5", std::nullopt},
        {R"("7")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    });
    expect_values<std::uint8_t>({{"255", 255}, {"256", std::nullopt}, {"-1", std::nullopt}});
    expect_values<std::uint16_t>({{"65535", 65535}, {"65536", std::nullopt}});
    expect_values<std::int64_t>({
        {"-0", 0},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"-2.0", std::nullopt},
    });
}

TEST(JsonValues, NumbersBecomeTheNearestFloat) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    expect_values<float>({
        {"0.1", 0.1f},
        {"123456789", 123456792.0f},
        {"-5", -5.0f},
        {"1.5e2", 150.0f},
        {"1e300", inf},
        {"-1e300", -inf},
        {"18446744073709551615", 18446744073709551615.0f},
        {R"("0")", std::nullopt},
        {"false", std::nullopt},
    });
}

TEST(JsonValues, StringsBooleansOptionalsAndLists) {
    expect_values<std::string>({{R"("a\u00e9")", "a\xC3\xA9"}, {"1", std::nullopt}, {"null", std::nullopt}});
    expect_values<bool>({{"true", true}, {"false", false}, {"1", std::nullopt}, {R"("true")", std::nullopt}});
    expect_values<std::optional<std::string>>({
        {"null", std::optional<std::string>()},
        {R"("x")", std::optional<std::string>("x")},
        {"5", std::nullopt},
    });
    using Texts = std::vector<std::string>;
    expect_values<Texts>({
        {R"(["a","b"])", Texts{"a", "b"}},
        {"[]", Texts{}},
        {R"(["a",1])", std::nullopt},
        {R"("a")", std::nullopt},
        {"null", std::nullopt},
    });
}

// ---- Field tables ----------------------------------------------------------

struct Sample {
    std::string name;
    std::uint8_t level = 0;
    bool flag = false;
    std::optional<std::uint64_t> until;
    std::vector<std::string> tags;
    Value extra;
    bool operator==(const Sample&) const = default;
};

constexpr auto kSampleFields = std::tuple{
    required("name", &Sample::name),   required("level", &Sample::level), defaulted("flag", &Sample::flag),
    defaulted("until", &Sample::until), defaulted("tags", &Sample::tags),  defaulted("extra", &Sample::extra),
};

struct RecordCase {
    const char* name;
    std::string text;
    std::optional<Sample> expected;
    std::string reason = {};  // the error text, when refused
};

TEST(JsonRecord, FieldTablesReadTypedFields) {
    const RecordCase cases[] = {
        {"required fields only", R"({"name":"n","level":3})", Sample{"n", 3}},
        {"every field, any order, unknown keys skipped",
         R"({"extra":{"a":[1]},"tags":["t"],"until":9,"x":1,"flag":true,"level":0,"name":""})",
         Sample{"", 0, true, 9, {"t"}, Value::parse(R"({"a":[1]})")}},
        {"null for an optional value", R"({"name":"n","level":1,"until":null})", Sample{"n", 1}},
        {"repeated unknown key", R"({"name":"n","level":1,"x":1,"x":2})", Sample{"n", 1}},
        {"missing required field", R"({"level":1})", std::nullopt, R"(missing field "name")"},
        {"null for a defaulted, not optional, field", R"({"name":"n","level":1,"flag":null})", std::nullopt,
         R"(invalid type for "flag": expected a boolean, found null)"},
        {"integer beyond the member's range", R"({"name":"n","level":256})", std::nullopt,
         R"(invalid type for "level": expected an integer from 0 to 255, found number 256)"},
        {"integer with a fraction", R"({"name":"n","level":1.0})", std::nullopt,
         R"(invalid type for "level": expected an integer from 0 to 255, found number 1.0)"},
        {"wrong element in a list", R"({"name":"n","level":1,"tags":["a",2]})", std::nullopt,
         R"(invalid type for "tags": expected an array, each element a string, found array)"},
        {"repeated field", R"({"name":"a","level":1,"name":"b"})", std::nullopt, R"(duplicate field "name")"},
        {"not an object", R"(["n",1])", std::nullopt, "invalid type: expected an object, found array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = parse(c.text);
        ASSERT_TRUE(doc.ok()) << doc.error().full();
        const auto sample = read_record(*doc, kSampleFields);
        if (c.expected) {
            ASSERT_TRUE(sample.ok()) << sample.error().full();
            EXPECT_EQ(*sample, *c.expected);
        } else {
            ASSERT_FALSE(sample.ok());
            EXPECT_EQ(sample.error().full(), c.reason);
        }
    }
}

TEST(JsonRecord, ANestedObjectOrALastWinsDocumentTakesTheLastOfRepeatedKeys) {
    const auto last_wins = parse(R"({"name":"a","level":1,"name":"b"})", {.repeats = Repeats::LastWins});
    ASSERT_TRUE(last_wins.ok());
    const auto sample = read_record(*last_wins, kSampleFields);
    ASSERT_TRUE(sample.ok()) << sample.error().full();
    EXPECT_EQ(sample->name, "b");
}

// ---- Tagged unions ---------------------------------------------------------

struct Move {
    float x = 0;
    float y = 0;
    bool operator==(const Move&) const = default;
};
struct Say {
    std::string text;
    std::string to;
    bool operator==(const Say&) const = default;
};
struct Stop {
    bool operator==(const Stop&) const = default;
};
using Message = std::variant<Move, Say, Stop>;

constexpr auto kMessageShapes = std::tuple{
    shape("move", required("x", &Move::x), required("y", &Move::y)),
    shape("say", required("text", &Say::text), defaulted("to", &Say::to)),
    shape<Stop>("stop"),
};

struct TaggedCase {
    const char* name;
    std::string text;
    std::optional<Message> expected;
    std::string reason = {};  // part of the error text, when refused
};

TEST(JsonTagged, ReadsObjectAndArrayForms) {
    const TaggedCase cases[] = {
        {"object form", R"({"t":"move","x":0.5,"y":1})", Message{Move{0.5f, 1.0f}}},
        {"tag last", R"({"text":"hi","t":"say"})", Message{Say{"hi", ""}}},
        {"tag only", R"({"t":"stop","x":[1]})", Message{Stop{}}},
        {"array form", R"(["say","hi","you"])", Message{Say{"hi", "you"}}},
        {"array form without its defaulted tail", R"(["say","hi"])", Message{Say{"hi", ""}}},
        {"missing tag", R"({"x":1,"y":2})", std::nullopt, R"(missing field "t")"},
        {"repeated tag", R"({"t":"stop","t":"stop"})", std::nullopt, R"(duplicate field "t")"},
        {"tag not a string", R"({"t":1})", std::nullopt, R"(invalid type for "t": expected a string, found number 1)"},
        {"tag in other case", R"({"t":"Stop"})", std::nullopt,
         R"(unknown variant "Stop", expected one of "move", "say", "stop")"},
        {"missing field", R"({"t":"move","x":1})", std::nullopt, R"(missing field "y")"},
        {"repeated field", R"({"t":"move","x":1,"y":2,"y":2})", std::nullopt, R"(duplicate field "y")"},
        {"array form too short", R"(["move",1])", std::nullopt, R"(missing field "y")"},
        {"array form too long", R"(["stop",1])", std::nullopt, R"(too many elements for "stop": expected at most 1)"},
        {"array form empty", "[]", std::nullopt, "missing tag"},
        {"array form with a numeric tag", "[1]", std::nullopt, R"(invalid type for "t")"},
        {"neither object nor array", R"("stop")", std::nullopt, "expected an object or an array, found string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = parse(c.text);
        ASSERT_TRUE(doc.ok()) << doc.error().full();
        const auto message = read_tagged<Message>(*doc, "t", kMessageShapes);
        if (c.expected) {
            ASSERT_TRUE(message.ok()) << message.error().full();
            EXPECT_EQ(*message, *c.expected);
        } else {
            ASSERT_FALSE(message.ok());
            EXPECT_NE(message.error().full().find(c.reason), std::string::npos) << message.error().full();
        }
    }
}

// ---- Writing ---------------------------------------------------------------

TEST(JsonDump, ReplacesInvalidUtf8InsteadOfFailing) {
    const Value object = {{"a", "ok\xff|\xE2\x82"}, {"b", "\xC3\xA9"}};
    EXPECT_EQ(dump_lossy(object), "{\"a\":\"ok\xEF\xBF\xBD|\xEF\xBF\xBD\",\"b\":\"\xC3\xA9\"}");
    nlohmann::ordered_json ordered;
    ordered["z"] = 1;
    ordered["a"] = "\x80";
    EXPECT_EQ(dump_lossy(ordered), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace veltor::json
