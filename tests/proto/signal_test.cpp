#include "veltor_proto/signal.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "wire_fixture.hpp"

namespace veltor_proto {

// Failures show the message as its wire text instead of raw bytes.
void PrintTo(const Signal& signal, std::ostream* out) { *out << write(signal); }

namespace {

struct ReadCase {
    const char* name;
    std::string text;
    Signal expected;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.text; }

class ReadAccepts : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadAccepts, YieldsTheMessage) {
    const auto result = read(GetParam().text);
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(*result, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Signal, ReadAccepts,
    testing::Values(
        ReadCase{"registered_with_unknown_keys_of_any_value",
                 R"({"type":"registered","x":1,"device_id":null,"y":{"a":[1,{"b":2}],"a":null},"z":"w"})",
                 Registered{}},
        ReadCase{"unknown_key_repeated_is_skipped", R"({"type":"bye","x":1,"x":"two"})", Bye{}},
        ReadCase{"key_of_another_variant_with_its_type_wrong_is_skipped",
                 R"({"type":"connect","device_id":"123456789","headless":"yes","mac":7})",
                 Connect{"123456789", ""}},
        ReadCase{"connect_without_origin", R"({"type":"connect","device_id":"123456789"})",
                 Connect{"123456789", ""}},
        ReadCase{"type_last", R"({"device_id":"123456789","origin":"o-1","type":"connect"})",
                 Connect{"123456789", "o-1"}},
        ReadCase{"auth_with_proof_only", R"({"type":"auth","proof":"ab"})", Auth{"ab", "", false}},
        ReadCase{"auth_with_every_field", R"({"headless":true,"cred":"c1","proof":"ab","type":"auth"})",
                 Auth{"ab", "c1", true}},
        ReadCase{"whitespace_around_and_inside", " \r\n\t{ \"type\" : \"offer\" ,\n\"sdp\":\"v=0\" }\n ",
                 Offer{"v=0"}},
        ReadCase{"escapes_decoded", R"({"type":"error","message":"q\"b\\s\/n\n\u00e9\ud83d\ude00"})",
                 Error{"q\"b\\s/n\n\xC3\xA9\xF0\x9F\x98\x80"}},
        ReadCase{"escaped_key_names_the_same_key", R"({"typ\u0065":"answer","sdp":"s"})", Answer{"s", ""}},
        ReadCase{"array_form_with_all_fields", R"(["auth","ab","c1",true])", Auth{"ab", "c1", true}},
        ReadCase{"array_form_with_defaulted_tail_omitted", R"(["connect","123456789"])",
                 Connect{"123456789", ""}},
        ReadCase{"array_form_with_part_of_the_tail", R"(["auth","ab","c1"])", Auth{"ab", "c1", false}},
        ReadCase{"array_form_without_fields", R"( ["awaiting_approval"] )", AwaitingApproval{}}),
    [](const auto& c) { return std::string(c.param.name); });

struct RejectCase {
    const char* name;
    std::string text;
    std::string reason;  // a part of the error text that names the reason
};

void PrintTo(const RejectCase& c, std::ostream* out) { *out << c.text; }

class ReadRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(ReadRejects, NamesTheReason) {
    const auto result = read(GetParam().text);
    ASSERT_FALSE(result.ok()) << "read as " << write(*result);
    EXPECT_NE(result.error().full().find(GetParam().reason), std::string::npos) << result.error().full();
}

INSTANTIATE_TEST_SUITE_P(
    Signal, ReadRejects,
    testing::Values(
        RejectCase{"connect_without_device_id", R"({"type":"connect","origin":"o"})",
                   R"(missing field "device_id")"},
        RejectCase{"error_without_message", R"({"type":"error"})", R"(missing field "message")"},
        RejectCase{"missing_type", R"({"sdp":"s"})", R"(missing field "type")"},
        RejectCase{"tag_in_other_case", R"({"type":"Connect","device_id":"123456789"})",
                   R"(unknown variant "Connect")"},
        RejectCase{"tag_with_trailing_space", R"({"type":"bye "})", R"(unknown variant "bye ")"},
        RejectCase{"numeric_type", R"({"type":4})", R"(invalid type for "type")"},
        RejectCase{"headless_as_string", R"({"type":"auth","proof":"p","headless":"true"})",
                   R"(invalid type for "headless": expected a boolean, found string)"},
        RejectCase{"cred_null", R"({"type":"auth","proof":"p","cred":null})",
                   R"(invalid type for "cred": expected a string, found null)"},
        RejectCase{"number_for_string", R"({"type":"offer","sdp":1})", R"(invalid type for "sdp")"},
        RejectCase{"candidate_as_nested_object", R"({"type":"ice","candidate":{"candidate":"c"}})",
                   R"(invalid type for "candidate")"},
        RejectCase{"type_repeated", R"({"type":"bye","type":"bye"})", R"(duplicate field "type")"},
        RejectCase{"type_repeated_with_another_tag", R"({"type":"offer","sdp":"s","type":"bye"})",
                   R"(duplicate field "type")"},
        RejectCase{"required_field_repeated", R"({"type":"offer","sdp":"a","sdp":"a"})",
                   R"(duplicate field "sdp")"},
        RejectCase{"defaulted_field_repeated", R"({"type":"connect","device_id":"1","origin":"a","origin":"b"})",
                   R"(duplicate field "origin")"},
        RejectCase{"two_objects_in_one_frame", R"({"type":"bye"}{"type":"bye"})", "parse error"},
        RejectCase{"junk_after_the_object", R"({"type":"bye"} x)", "parse error"},
        RejectCase{"trailing_comma", R"({"type":"bye",})", "parse error"},
        RejectCase{"empty_text", "", "parse error"},
        RejectCase{"invalid_utf8_in_a_skipped_value", "{\"type\":\"bye\",\"x\":\"\xff\"}", "UTF-8"},
        RejectCase{"byte_order_mark", "\xEF\xBB\xBF{\"type\":\"bye\"}", "byte order mark"},
        RejectCase{"text_after_a_nul", std::string("{\"type\":\"bye\"}\0{\"type\":\"bye\"}", 29), "NUL"},
        RejectCase{"nested_deeper_than_64_levels",
                   "{\"type\":\"bye\",\"x\":" + std::string(64, '[') + std::string(64, ']') + "}",
                   "nested deeper than 64 levels"},
        RejectCase{"larger_than_a_mebibyte", "{\"type\":\"bye\",\"x\":\"" + std::string(1 << 20, 'a') + "\"}",
                   "more than the limit"},
        RejectCase{"string_instead_of_object", R"("bye")", "expected an object or an array, found string"},
        RejectCase{"null_instead_of_object", "null", "expected an object or an array, found null"},
        RejectCase{"array_form_empty", "[]", "missing tag"},
        RejectCase{"array_form_numeric_tag", "[1]", R"(invalid type for "type")"},
        RejectCase{"array_form_unknown_tag", R"(["hello"])", R"(unknown variant "hello")"},
        RejectCase{"array_form_missing_required", R"(["connect"])", R"(missing field "device_id")"},
        RejectCase{"array_form_too_many_elements", R"(["offer","a","b"])", "too many elements"},
        RejectCase{"array_form_wrong_type", R"(["auth","p","c",null])", R"(invalid type for "headless")"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(SignalRead, UnknownTagListsEveryValidTag) {
    const auto result = read(R"({"type":"hello"})");
    ASSERT_FALSE(result.ok());
    for (const char* tag : {"register", "register_challenge", "register_proof", "registered", "connect",
                            "auth_required", "auth", "awaiting_approval", "offer", "answer", "ice", "error",
                            "bye"}) {
        EXPECT_NE(result.error().message().find('"' + std::string(tag) + '"'), std::string::npos) << tag;
    }
}

struct WriteCase {
    const char* name;
    Signal signal;
    std::string text;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.text; }

class Write : public testing::TestWithParam<WriteCase> {};

TEST_P(Write, IsCompactWithFixedKeyOrder) { EXPECT_EQ(write(GetParam().signal), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Signal, Write,
    testing::Values(
        WriteCase{"auth_writes_defaulted_fields", Auth{"ab", "", false},
                  R"({"type":"auth","proof":"ab","cred":"","headless":false})"},
        WriteCase{"auth_headless", Auth{"ab", "c1", true}, R"({"type":"auth","proof":"ab","cred":"c1","headless":true})"},
        WriteCase{"awaiting_approval_is_type_only", AwaitingApproval{}, R"({"type":"awaiting_approval"})"},
        WriteCase{"register_writes_empty_public_key", Register{"123456789", ""},
                  R"({"type":"register","device_id":"123456789","public_key":""})"},
        WriteCase{"connect_fields_in_table_order", Connect{"123456789", "o"},
                  R"({"type":"connect","device_id":"123456789","origin":"o"})"},
        WriteCase{"answer_fields_in_table_order", Answer{"v=0", "m"}, R"({"type":"answer","sdp":"v=0","mac":"m"})"},
        WriteCase{"candidate_is_a_string_value", Ice{R"({"candidate":"c","sdpMid":"0"})"},
                  R"({"type":"ice","candidate":"{\"candidate\":\"c\",\"sdpMid\":\"0\"}"})"},
        WriteCase{"escapes_only_quote_backslash_and_controls",
                  Error{"q\"b\\\n\r\t\b\f\x01\x1f\x7f/\xC3\xA9\xF0\x9F\x98\x80"},
                  "{\"type\":\"error\",\"message\":\"q\\\"b\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/"
                  "\xC3\xA9\xF0\x9F\x98\x80\"}"},
        WriteCase{"nul_is_escaped", Offer{std::string("a\0b", 3)}, R"({"type":"offer","sdp":"a\u0000b"})"},
        WriteCase{"invalid_utf8_becomes_replacement_character", Error{"bad\xff|\xE2\x82"},
                  "{\"type\":\"error\",\"message\":\"bad\xEF\xBF\xBD|\xEF\xBF\xBD\"}"}),
    [](const auto& c) { return std::string(c.param.name); });

// Every variant, with values that are not defaults, survives writing and reading.
TEST(SignalWrite, EveryVariantRoundTripsThroughRead) {
    const std::string tricky = "\"quoted\" \\ line\nbreak \xC3\xA9 \x01";
    const Signal all[] = {
        Register{"123456789", std::string(64, 'a')},
        RegisterChallenge{tricky},
        RegisterProof{std::string(128, 'f')},
        Registered{},
        Connect{"987654321", tricky},
        AuthRequired{"0123456789abcdef0123456789abcdef"},
        Auth{"proof", "cred-1", true},
        AwaitingApproval{},
        Offer{"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},
        Answer{"v=0\r\n", "mac"},
        Ice{R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})"},
        Error{tricky},
        Bye{},
    };
    ASSERT_EQ(std::size(all), std::variant_size_v<Signal>);
    for (const Signal& signal : all) {
        ASSERT_EQ(signal.index(), static_cast<std::size_t>(&signal - all)) << "one case per variant, in order";
        const auto back = read(write(signal));
        ASSERT_TRUE(back.ok()) << write(signal) << ": " << back.error().full();
        EXPECT_EQ(*back, signal);
    }
}

// The golden messages shared with the viewer's suites: the host or the
// relay writes those it sends byte for byte, and every one reads back as the
// message it names.
struct GoldenCase {
    const char* file;
    Signal signal;
    bool host_writes;  // false: written by the viewer only
};

void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.file; }

const std::string kGoldenCandidate =
    R"({"candidate":"candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host","sdpMid":"0","sdpMLineIndex":0})";

const GoldenCase kGolden[] = {
    {"signalling/connect.json", Connect{"123456789", ""}, false},
    {"signalling/auth.json", Auth{"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "", false},
     false},
    {"signalling/answer.json",
     Answer{"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n",
            "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"},
     false},
    {"signalling/ice.json", Ice{kGoldenCandidate}, true},
    {"signalling/offer.json", Offer{"v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"}, true},
    {"signalling/auth_required.json", AuthRequired{"c2a1f0e5b7d94a68"}, true},
    {"signalling/awaiting_approval.json", AwaitingApproval{}, true},
    {"signalling/error_invalid_password.json", Error{std::string(kInvalidPassword)}, true},
    {"signalling/error_too_many_attempts.json", Error{too_many_attempts(27)}, true},
    {"signalling/error_not_approved.json", Error{std::string(kNotApproved)}, true},
    {"signalling/error_device_offline.json", Error{std::string(kDeviceOffline)}, true},
    {"signalling/error_device_went_offline.json", Error{std::string(kDeviceWentOffline)}, true},
    {"signalling/error_replaced.json", Error{std::string(kReplacedText)}, true},
};

std::vector<GoldenCase> host_written() {
    std::vector<GoldenCase> out;
    for (const GoldenCase& c : kGolden) {
        if (c.host_writes) out.push_back(c);
    }
    return out;
}

std::string golden_name(const testing::TestParamInfo<GoldenCase>& info) {
    std::string name = info.param.file;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

class GoldenRead : public testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenRead, YieldsTheMessage) {
    const auto result = read(veltor_test::wire_fixture(GetParam().file));
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(*result, GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Wire, GoldenRead, testing::ValuesIn(kGolden), golden_name);

class GoldenWrite : public testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenWrite, ProducesTheFile) {
    EXPECT_EQ(write(GetParam().signal), veltor_test::wire_fixture(GetParam().file));
}

INSTANTIATE_TEST_SUITE_P(Wire, GoldenWrite, testing::ValuesIn(host_written()), golden_name);

TEST(RegisterMessage, JoinsWithoutTrimming) {
    EXPECT_EQ(register_message("123456789", "abc"), "veltor-register|123456789|abc");
    EXPECT_EQ(register_message(" 12 ", " n|x \n"), "veltor-register| 12 | n|x \n");
    EXPECT_EQ(register_message("", ""), "veltor-register||");
}

}  // namespace
}  // namespace veltor_proto
