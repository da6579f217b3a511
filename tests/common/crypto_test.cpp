#include "veltor/crypto.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace veltor::crypto {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes from_hex(std::string_view hex) {
    auto out = hex_decode(hex);
    EXPECT_TRUE(out.has_value()) << hex;
    return out.value_or(Bytes{});
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
    const Bytes bytes = from_hex(hex);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N) << hex;
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

TEST(Hex, DecodesStrictly) {
    struct Case {
        std::string text;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"00ff7f", Bytes{0x00, 0xff, 0x7f}},
        {"ABcdEf", Bytes{0xab, 0xcd, 0xef}},
        {"abc", std::nullopt},
        {"0", std::nullopt},
        {"00fg", std::nullopt},
        {"00ff\n", std::nullopt},
        {"00ff  ", std::nullopt},
        {" 00f", std::nullopt},
        {"0x00", std::nullopt},
        {"+1", std::nullopt},
        {std::string("00\0\0", 4), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_decode(c.text), c.expected) << '"' << c.text << '"';
}

TEST(RandomHex, GivesTwoLowerCaseDigitsPerByte) {
    for (std::size_t n : {0u, 3u, 4u, 16u, 24u, 300u}) {
        const std::string hex = random_hex(n);
        EXPECT_EQ(hex.size(), 2 * n);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
    EXPECT_NE(random_hex(16), random_hex(16));
}

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
    EXPECT_EQ(hex_encode(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
    EXPECT_EQ(hex_encode(Bytes{}), "");
}

TEST(Base64Url, MatchesRfc4648VectorsWithoutPadding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64url_encode(as_bytes(plain)), encoded);
        EXPECT_EQ(base64url_decode(encoded), bytes_of(plain)) << encoded;
    }
}

TEST(Base64Url, RejectsPaddingOtherAlphabetAndJunk) {
    for (std::string_view text : {"Zg==", "Zm8=", "+/+/", "Zm9v\n", "Zm 9v", "Z", "Zm9vY", "Zh"}) {
        EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
    }
}

TEST(Base64, MatchesRfc4648VectorsWithPadding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
        EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
    }
}

TEST(Base64, AcceptsOnlyTheCanonicalPaddedForm) {
    const std::string_view cases[] = {
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Zg===",     // padding too long
        "Zm9v====",  // padding after a full block
        "Zh==",      // unused bits not zero
        "Zm9=",      // unused bits not zero
        "-_-_",      // the URL alphabet
        "Zm9v\n",    // white space after
        " Zm9v",     // white space before
        "Zm 9v",     // white space inside
        "Zg==Zg==",  // text after the padding
        "Zg=a",      // padding in the middle
        "Z",         // a lone character
        "Zm9vY",     // a block cut short
        std::string_view("Zm9v\0", 5),  // a NUL byte
    };
    for (std::string_view text : cases) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    }
}

// RFC 4231 test cases 1, 2 and 6 (the last with a key longer than a block).
TEST(HmacSha256, MatchesRfc4231Vectors) {
    const struct {
        std::string key;
        std::string message;
        std::string_view mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.message)), c.mac) << c.message;
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519, MatchesRfc8032Vectors) {
    const struct {
        std::string_view seed;
        std::string_view public_key;
        std::string message;
        std::string_view signature;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f05"
         "95bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb"
         "4302aeeb00d291612bb0c00"},
    };
    for (const auto& c : cases) {
        const SigningKey key(array_from_hex<32>(c.seed));
        EXPECT_EQ(hex_encode(key.public_key()), c.public_key);
        const Signature signature = key.sign(c.message);
        EXPECT_EQ(hex_encode(signature), c.signature);
        EXPECT_TRUE(ed25519_verify(key.public_key(), signature, c.message));
    }
}

TEST(Ed25519, VerifyRejectsAnyChange) {
    const SigningKey key(array_from_hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    const SigningKey other(array_from_hex<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
    const std::string message = "veltor-register|123456789|abc";
    const Signature signature = key.sign(message);
    Signature flipped = signature;
    flipped[10] ^= 0x01;

    EXPECT_TRUE(ed25519_verify(key.public_key(), signature, message));
    EXPECT_FALSE(ed25519_verify(key.public_key(), signature, "veltor-register|123456789|abd"));
    EXPECT_FALSE(ed25519_verify(key.public_key(), flipped, message));
    EXPECT_FALSE(ed25519_verify(other.public_key(), signature, message));
}

TEST(EqualConstantTime, ComparesWholeContentAndLength) {
    const struct {
        std::string_view a;
        std::string_view b;
        bool equal;
    } cases[] = {
        {"", "", true},           {"abcdef", "abcdef", true}, {"abcdef", "xbcdef", false},
        {"abcdef", "abcdex", false}, {"abc", "abcdef", false},  {"abcdef", "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equal_constant_time(as_bytes(c.a), as_bytes(c.b)), c.equal) << c.a << " / " << c.b;
    }
}

// The source is read in pieces; a request longer than one piece must be
// filled to its end.
TEST(RandomBytes, FillsEveryPieceOfALongRequest) {
    Bytes first(1000, 0);
    Bytes second(1000, 0);
    random_bytes(first);
    random_bytes(second);
    EXPECT_NE(first, second);
    for (std::size_t at = 0; at < first.size(); at += 200) {
        const auto piece = std::span(first).subspan(at, 200);
        EXPECT_TRUE(std::any_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b != 0; })) << at;
    }
}

// Makes the getrandom system call fail in this process, as on a kernel that
// lacks it; every other call goes through.
void break_the_random_source() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("seccomp");
        std::_Exit(3);
    }
}

// A failing source ends the thread that asked, and with it the process, with
// a text that says why.
TEST(RandomBytesDeathTest, AFailingSourceEndsTheProcessSayingWhy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            break_the_random_source();
            std::thread([] {
                Bytes nonce(16, 0);
                random_bytes(nonce);
            }).join();
        },
        "OS randomness unavailable");
}

}  // namespace
}  // namespace veltor::crypto
