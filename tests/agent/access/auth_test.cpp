#include "veltor_agent/access/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>

#include "log_capture.hpp"
#include "test_support.hpp"
#include "veltor/fs.hpp"
#include "veltor/log.hpp"

namespace {

using namespace std::chrono_literals;
using veltor_agent::auth::Auth;
using veltor_agent::auth::Clock;
using veltor_agent::auth::Verdict;
using veltor_test::LogCapture;
using veltor_test::ScopedEnv;
using veltor_test::StateDirFixture;

constexpr const char* kPassword = "ABCDEF";
const Clock::time_point kStart = Clock::time_point{} + 1000h;

std::string lock_line(const std::string& source, int seconds) {
    return "warning veltor_agent::auth: too many failed access attempts from source " + source +
           ": locked for " + std::to_string(seconds) + "s\n";
}

std::string prove(std::string_view key, std::string_view message) {
    return veltor::crypto::hex_encode(veltor::crypto::hmac_sha256(key, message));
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

std::string read_file(const std::filesystem::path& path) {
    return veltor::fs::read(path).value_or("<missing>");
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool is_lower_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Random values and passwords

TEST(Normalize, KeepsAsciiLettersAndDigitsUpperCased) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"ab c-1\xc3\xa9" "2", "ABC12"},
        {"", ""},
        {"x7k p9q\n", "X7KP9Q"},
        {"\xef\xbc\xa1\xef\xbc\x91z", "Z"},  // full-width A and 1 vanish
    };
    for (const auto& c : cases) EXPECT_EQ(veltor_agent::auth::normalize(c.in), c.out) << c.in;
}

TEST(GeneratePassword, DrawsEightCharactersFromTheWholeAlphabet) {
    std::set<char> seen;
    for (int i = 0; i < 300; ++i) {
        const std::string password = veltor_agent::auth::generate_password();
        ASSERT_EQ(password.size(), 8u);
        for (char c : password) {
            EXPECT_NE(veltor_agent::auth::PASSWORD_ALPHABET.find(c), std::string_view::npos) << password;
            seen.insert(c);
        }
        EXPECT_EQ(password.find_first_of("IO01"), std::string::npos) << password;
    }
    // 2400 draws leave a character out with a probability near 1e-32.
    EXPECT_EQ(seen.size(), veltor_agent::auth::PASSWORD_ALPHABET.size());
}

bool is_generated_password(std::string_view text) {
    return text.size() == 8 &&
           text.find_first_not_of(veltor_agent::auth::PASSWORD_ALPHABET) == std::string_view::npos;
}

TEST(LoadOrCreatePassword, FollowsEnvironmentThenFileThenGenerates) {
    constexpr const char* kGenerated = "<generated>";
    const std::string env_ignored =
        "warning veltor_agent::auth: VELTORA_PASSWORD ignored: must have at least 6 letters/digits\n";
    // A damaged file is replaced, and the log says which file and why.
    const auto replaced = [](std::string_view trouble) {
        return [trouble](const std::filesystem::path& path) {
            return "warning veltor_agent::auth: " + path.string() + " was damaged (" + std::string(trouble) +
                   ") and has been replaced: viewers need the new password\n";
        };
    };
    const auto quiet = [](const std::filesystem::path&) { return std::string(); };
    const struct {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> file;
        std::string expected;  // kGenerated: a new password, stored in the file
        std::function<std::string(const std::filesystem::path&)> log;
    } cases[] = {
        {"env wins and file untouched", "abc-def", "QWERTY99", "ABCDEF", quiet},
        {"env wins with no file", "abc-def", std::nullopt, "ABCDEF", quiet},
        {"short env warns, file consulted", "ab-cd", "x7k p9q\n", "X7KP9Q",
         [&](const std::filesystem::path&) { return env_ignored; }},
        {"short env warns, then generates", "ab-cd", std::nullopt, kGenerated,
         [&](const std::filesystem::path&) { return env_ignored; }},
        {"env not UTF-8 passed over silently", "\xff\xfe" "ABCDEFGH", "x7k p9q\n", "X7KP9Q", quiet},
        {"file normalised, not rewritten", std::nullopt, "x7k p9q\n", "X7KP9Q", quiet},
        {"long file kept", std::nullopt, "abcdefghijklmnop", "ABCDEFGHIJKLMNOP", quiet},
        {"short file replaced", std::nullopt, "ab12", kGenerated, replaced("it holds fewer than 6 letters or digits")},
        {"file not UTF-8 replaced", std::nullopt, "ABCDEFGH\xff", kGenerated, replaced("it is not UTF-8 text")},
        {"no file", std::nullopt, std::nullopt, kGenerated, quiet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateDirFixture state;
        ScopedEnv env("VELTORA_PASSWORD", c.env);
        const auto path = state.file("password");
        if (c.file) write_file(path, *c.file);
        LogCapture log;

        const std::string password = veltor_agent::auth::load_or_create_password();

        if (c.expected == kGenerated) {
            EXPECT_TRUE(is_generated_password(password)) << password;
            EXPECT_EQ(read_file(path), password);
            EXPECT_EQ(mode_of(path), 0600u);
        } else {
            EXPECT_EQ(password, c.expected);
            EXPECT_EQ(read_file(path), c.file.value_or("<missing>"));
        }
        EXPECT_EQ(log.text(), c.log(path));
    }
}

TEST(RegeneratePassword, ReplacesAValidFileAndNarrowsItsMode) {
    StateDirFixture state;
    ScopedEnv env("VELTORA_PASSWORD", "abc-def");
    write_file(state.file("password"), "QWERTY99", 0644);

    const std::string password = veltor_agent::auth::regenerate_password();

    EXPECT_TRUE(is_generated_password(password)) << password;
    EXPECT_EQ(read_file(state.file("password")), password);
    EXPECT_EQ(mode_of(state.file("password")), 0600u);
    EXPECT_EQ(veltor_agent::auth::load_or_create_password(), "ABCDEF");
}

TEST(StoredSecrets, AreStillReturnedWhenNothingCanBeWritten) {
    veltor_test::TempDir tmp;
    write_file(tmp.path() / "blocker", "a file where a directory should be");
    ScopedEnv state("VELTORA_STATE_DIR", (tmp.path() / "blocker" / "state").string());
    ScopedEnv env("VELTORA_PASSWORD", std::nullopt);

    EXPECT_TRUE(is_generated_password(veltor_agent::auth::load_or_create_password()));
    const auto first = veltor_agent::auth::load_or_create_device_key();
    const auto second = veltor_agent::auth::load_or_create_device_key();
    EXPECT_NE(first.public_key(), second.public_key());
}

// ---------------------------------------------------------------------------
// Device key

// RFC 8032, section 7.1, test 1.
constexpr const char* kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(DeviceKey, KeepsAValidSeedFileUnchanged) {
    const std::string seed = kRfcSeed;
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"lower case", seed},
        {"upper case", upper(seed)},
        {"trailing line break", seed + "\n"},
        {"white space around", " \t" + seed + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateDirFixture state;
        write_file(state.file("device_key"), c.content, 0640);

        const auto key = veltor_agent::auth::load_or_create_device_key();

        EXPECT_EQ(veltor::crypto::hex_encode(key.seed()), seed);
        EXPECT_EQ(veltor::crypto::hex_encode(key.public_key()), kRfcPublic);
        EXPECT_EQ(read_file(state.file("device_key")), c.content);
        EXPECT_EQ(mode_of(state.file("device_key")), 0640u);
    }
}

TEST(DeviceKey, ReplacesAnInvalidOrMissingSeedWithAStoredNewOne) {
    const std::string seed = kRfcSeed;
    constexpr const char* kNotHex = "it does not hold 64 hexadecimal digits";
    const struct {
        const char* name;
        std::optional<std::string> content;
        const char* trouble;  // what the warning says; none for a first start
    } cases[] = {
        {"no file", std::nullopt, nullptr},
        {"62 digits", seed.substr(0, 62), kNotHex},
        {"66 digits", seed + "ab", kNotHex},
        {"a non-hex digit", "g" + seed.substr(1), kNotHex},
        {"odd length", seed.substr(0, 63), kNotHex},
        {"white space inside", seed.substr(0, 32) + " " + seed.substr(32), kNotHex},
        {"not UTF-8", seed + "\xff", "it is not UTF-8 text"},
        {"empty", "", kNotHex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateDirFixture state;
        const auto path = state.file("device_key");
        if (c.content) write_file(path, *c.content, 0644);
        LogCapture log;

        const auto key = veltor_agent::auth::load_or_create_device_key();

        // The new key costs the device its identity: never without a word.
        EXPECT_EQ(log.text(), c.trouble == nullptr
                                  ? ""
                                  : "warning veltor_agent::auth: " + path.string() + " was damaged (" + c.trouble +
                                        ") and has been replaced: the device has a new identity, and a server that "
                                        "knew the old key will take it for another device and refuse its device id\n");

        const std::string stored = read_file(path);
        EXPECT_EQ(stored, veltor::crypto::hex_encode(key.seed()));
        EXPECT_EQ(stored.size(), 64u);
        EXPECT_TRUE(is_lower_hex(stored)) << stored;
        EXPECT_NE(stored, seed);
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(veltor_agent::auth::load_or_create_device_key().public_key(), key.public_key());
    }
}

// ---------------------------------------------------------------------------
// Challenges, proofs and lock-out

// One attempt as the host makes it: a challenge for the origin, then the
// proof, made with `key` over the nonce, checked at `now`.
Verdict attempt(Auth& auth, const std::string& origin, Clock::time_point now, std::string_view key,
                std::string_view cred = "") {
    const std::string nonce = auth.challenge(origin);
    return auth.verify_at(now, prove(key, nonce), cred, false);
}

Verdict wrong_attempt(Auth& auth, const std::string& origin, Clock::time_point now) {
    return attempt(auth, origin, now, "WRONG1");
}

// Four wrong proofs that stay below the lock.
void four_wrong(Auth& auth, const std::string& origin, Clock::time_point now) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(wrong_attempt(auth, origin, now), Verdict::wrong());
}

TEST(Challenge, IsAFreshNonceForTheLatestOrigin) {
    Auth auth(kPassword);
    EXPECT_EQ(auth.pending_origin(), "");
    const std::string first = auth.challenge("A");
    const std::string second = auth.challenge("B");
    EXPECT_EQ(first.size(), 32u);
    EXPECT_TRUE(is_lower_hex(first)) << first;
    EXPECT_NE(first, second);
    EXPECT_EQ(auth.pending_origin(), "B");
}

TEST(VerifyCred, ChecksTheProofFormatStrictly) {
    using Tamper = std::string (*)(const std::string& correct);
    const struct {
        const char* name;
        Tamper tamper;
        Verdict expected;
    } cases[] = {
        {"correct", [](const std::string& p) { return p; }, Verdict::ok()},
        {"upper case", [](const std::string& p) { return upper(p); }, Verdict::ok()},
        {"63 digits", [](const std::string& p) { return p.substr(0, 63); }, Verdict::wrong()},
        {"66 digits", [](const std::string& p) { return p + "00"; }, Verdict::wrong()},
        {"62 digits", [](const std::string& p) { return p.substr(0, 62); }, Verdict::wrong()},
        {"non-hex digit", [](const std::string& p) { return "x" + p.substr(1); }, Verdict::wrong()},
        {"white space", [](const std::string& p) { return " " + p.substr(1); }, Verdict::wrong()},
        {"last digit changed", [](const std::string& p) { return p.substr(0, 63) + (p[63] == '0' ? "1" : "0"); },
         Verdict::wrong()},
        {"empty", [](const std::string&) { return std::string(); }, Verdict::wrong()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Auth auth(kPassword);
        const std::string nonce = auth.challenge("A");
        EXPECT_EQ(auth.verify_at(kStart, c.tamper(prove(kPassword, nonce)), "", false), c.expected);
        EXPECT_EQ(auth.pending_origin(), "");
        EXPECT_EQ(auth.failures_in_window(), c.expected == Verdict::ok() ? 0u : 1u);
    }
}

TEST(VerifyCred, KeysPersonsWithTheNormalisedPassword) {
    Auth auth(kPassword);
    EXPECT_EQ(attempt(auth, "A", kStart, "abc-def"), Verdict::wrong());
    EXPECT_EQ(attempt(auth, "A", kStart, kPassword), Verdict::ok());
    EXPECT_EQ(auth.role(), veltor_agent::auth::person_role());
}

TEST(VerifyCred, WithoutAChallengeIsWrongAndCountsNothing) {
    Auth auth(kPassword);
    four_wrong(auth, "", kStart);
    EXPECT_EQ(auth.verify_at(kStart, prove(kPassword, "any nonce"), "", false), Verdict::wrong());
    EXPECT_EQ(auth.failures_in_window(), 4u);
    // Had the attempt without a challenge counted, this would be the sixth failure.
    EXPECT_EQ(wrong_attempt(auth, "", kStart), Verdict::locked_out(30s));
}

TEST(VerifyCred, LockScheduleDoublesUpTo900Seconds) {
    Auth auth(kPassword);
    LogCapture log;
    std::string expected_log;
    Clock::time_point now = kStart;
    for (int seconds : {30, 60, 120, 240, 480, 900, 900}) {
        SCOPED_TRACE(seconds);
        const auto length = std::chrono::seconds(seconds);
        four_wrong(auth, "10.0.0.7", now);
        ASSERT_EQ(wrong_attempt(auth, "10.0.0.7", now), Verdict::locked_out(length));
        expected_log += lock_line("10.0.0.7", seconds);

        EXPECT_EQ(wrong_attempt(auth, "10.0.0.7", now + length - 1ns), Verdict::still_locked_out(1ns));
        // The lock is over at its end time exactly.
        now += length;
    }
    EXPECT_EQ(log.text(), expected_log);
}

TEST(VerifyCred, RunningLockRefusesWithoutCounting) {
    Auth auth(kPassword);
    four_wrong(auth, "A", kStart);
    ASSERT_EQ(wrong_attempt(auth, "A", kStart), Verdict::locked_out(30s));

    // Even the right password is refused; the challenge stays pending.
    EXPECT_EQ(attempt(auth, "A", kStart + 12500ms, kPassword), Verdict::still_locked_out(17500ms));
    EXPECT_EQ(auth.pending_origin(), "A");
    EXPECT_EQ(wrong_attempt(auth, "A", kStart + 30s - 1ns), Verdict::still_locked_out(1ns));
    EXPECT_EQ(auth.failures_in_window(), 5u);

    // Other sources are not affected.
    EXPECT_EQ(attempt(auth, "B", kStart + 1s, kPassword), Verdict::ok());

    // After the lock the source starts again from no failures.
    four_wrong(auth, "A", kStart + 30s);
    EXPECT_EQ(auth.failures_in_window(), 9u);
    EXPECT_EQ(wrong_attempt(auth, "A", kStart + 30s), Verdict::locked_out(60s));
}

TEST(VerifyCred, CorrectProofClearsBothCounters) {
    Auth auth(kPassword);
    four_wrong(auth, "A", kStart);
    ASSERT_EQ(wrong_attempt(auth, "A", kStart), Verdict::locked_out(30s));
    const auto later = kStart + 30s;
    four_wrong(auth, "A", later);
    EXPECT_EQ(attempt(auth, "A", later, kPassword), Verdict::ok());
    four_wrong(auth, "A", later);
    EXPECT_EQ(wrong_attempt(auth, "A", later), Verdict::locked_out(30s));
}

TEST(VerifyCred, CountsDecayWithQuietTime) {
    // A source locked twice (30 s, then 60 s, last failure at kStart + 30s)
    // fails four times after `quiet`, then once more after `pause`.
    const struct {
        const char* name;
        Clock::duration quiet;
        Clock::duration pause;
        Verdict fifth;
    } cases[] = {
        {"no pause: third lock", 60s, 0s, Verdict::locked_out(120s)},
        {"pause of exactly 600 s keeps the failure count", 60s, 600s, Verdict::locked_out(120s)},
        {"pause over 600 s clears the failure count", 60s, 600s + 1ns, Verdict::wrong()},
        {"quiet for exactly 3600 s keeps the lock count", 3600s, 0s, Verdict::locked_out(120s)},
        {"quiet over 3600 s clears the lock count", 3600s + 1ns, 0s, Verdict::locked_out(30s)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Auth auth(kPassword);
        four_wrong(auth, "A", kStart);
        ASSERT_EQ(wrong_attempt(auth, "A", kStart), Verdict::locked_out(30s));
        four_wrong(auth, "A", kStart + 30s);
        ASSERT_EQ(wrong_attempt(auth, "A", kStart + 30s), Verdict::locked_out(60s));
        const auto back = kStart + 30s + c.quiet;
        four_wrong(auth, "A", back);
        EXPECT_EQ(wrong_attempt(auth, "A", back + c.pause), c.fifth);
    }
}

TEST(VerifyCred, GlobalWindowRefusesEveryoneAfterSixtyFailures) {
    Auth auth(kPassword);
    // Sixty sources, one failure each, a second apart: no source is locked.
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(wrong_attempt(auth, "s" + std::to_string(i), kStart + std::chrono::seconds(i)), Verdict::wrong());
    }
    const auto oldest_expires = kStart + 600s;
    const std::string correct = prove(kPassword, auth.challenge("fresh"));
    // Told of once per 30 s, however many attempts come meanwhile.
    const struct {
        Clock::time_point at;
        Verdict expected;
    } refusals[] = {
        {kStart + 60s, Verdict::locked_out(30s)},
        {kStart + 61s, Verdict::still_locked_out(30s)},
        {kStart + 90s - 1ns, Verdict::still_locked_out(30s)},
        {kStart + 90s, Verdict::locked_out(30s)},
        {oldest_expires, Verdict::locked_out(30s)},
    };
    for (const auto& refusal : refusals) {
        EXPECT_EQ(auth.verify_at(refusal.at, correct, "", false), refusal.expected);
        EXPECT_EQ(auth.pending_origin(), "fresh");
        EXPECT_EQ(auth.failures_in_window(), 60u);
    }
    EXPECT_EQ(auth.verify_at(oldest_expires + 1ns, correct, "", false), Verdict::ok());
    EXPECT_EQ(auth.failures_in_window(), 59u);
    // One more failure fills the window again, within the period last told of.
    EXPECT_EQ(wrong_attempt(auth, "other", oldest_expires + 1ns), Verdict::wrong());
    EXPECT_EQ(attempt(auth, "fresh", oldest_expires + 1ns, kPassword), Verdict::still_locked_out(30s));
}

TEST(VerifyCred, SourceMapDropsUnlockedSourcesPastItsBound) {
    const struct {
        int others;
        std::size_t after;  // sources held after one more check
    } cases[] = {
        {1023, 1025},  // 1024 held: not over the bound
        {1024, 2},     // 1025 held: only the locked source stays, then the new one joins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.others);
        Auth auth(kPassword);
        four_wrong(auth, "locked", kStart);
        ASSERT_EQ(wrong_attempt(auth, "locked", kStart), Verdict::locked_out(30s));
        for (int i = 0; i < c.others; ++i) {
            ASSERT_EQ(attempt(auth, "s" + std::to_string(i), kStart, kPassword), Verdict::ok());
        }
        ASSERT_EQ(auth.sources(), static_cast<std::size_t>(c.others) + 1);
        EXPECT_EQ(attempt(auth, "new", kStart + 1s, kPassword), Verdict::ok());
        EXPECT_EQ(auth.sources(), c.after);
        EXPECT_EQ(attempt(auth, "locked", kStart + 1s, kPassword), Verdict::still_locked_out(29s));
    }
}

TEST(VerifyCred, ANewChallengeReplacesThePendingOne) {
    Auth auth(kPassword);
    four_wrong(auth, "B", kStart);
    const std::string nonce_a = auth.challenge("A");
    auth.challenge("B");
    LogCapture log;
    // A's correct proof is tested against B's nonce and counts against B.
    EXPECT_EQ(auth.verify_at(kStart, prove(kPassword, nonce_a), "", false), Verdict::locked_out(30s));
    EXPECT_EQ(log.text(), lock_line("B", 30));

    Auth other(kPassword);
    other.challenge("A");
    const std::string latest = other.challenge("B");
    EXPECT_EQ(other.verify_at(kStart, prove(kPassword, latest), "", false), Verdict::ok());
}

TEST(VerifyCred, ReadsTheSteadyClock) {
    Auth auth(kPassword);
    for (int i = 0; i < 4; ++i) {
        auth.challenge("A");
        ASSERT_EQ(auth.verify_cred("00", "", false), Verdict::wrong());
    }
    auth.challenge("A");
    ASSERT_EQ(auth.verify_cred("00", "", false), Verdict::locked_out(30s));
    auth.challenge("A");
    const Verdict again = auth.verify_cred("00", "", false);
    EXPECT_EQ(again.kind, Verdict::Kind::LockedOut);
    EXPECT_GT(again.left, 0s);
    EXPECT_LT(again.left, 30s);
}

// ---------------------------------------------------------------------------
// Agent credentials

struct StoredCred {
    std::string id;
    std::string name;
    std::string token;
    std::optional<std::uint64_t> expires;
};

std::string token_of(char digit) { return "vxk_" + std::string(48, digit); }

// The credentials file as the store writes it; every credential has the
// scopes exec, view, exec and the deny rule "shutdown".
std::string agents_json(const std::vector<StoredCred>& creds) {
    std::string out = "[";
    for (std::size_t i = 0; i < creds.size(); ++i) {
        const auto& c = creds[i];
        out += i == 0 ? "\n" : ",\n";
        out += "  {\n    \"id\": \"" + c.id + "\",\n    \"name\": \"" + c.name + "\",\n    \"token\": \"" + c.token +
               "\",\n    \"scopes\": [\n      \"exec\",\n      \"view\",\n      \"exec\"\n    ],\n" +
               "    \"unattended\": true,\n    \"created\": 1700000000,\n    \"expires\": " +
               (c.expires ? std::to_string(*c.expires) : "null") +
               ",\n    \"deny\": [\n      \"shutdown\"\n    ]\n  }";
    }
    return out + (creds.empty() ? "]" : "\n]");
}

constexpr std::uint64_t kLongAgo = 1;  // an expiry in 1970

veltor_agent::agents::Role agent_role(std::string name, std::string id, bool headless) {
    veltor_agent::agents::Role role;
    role.name = std::move(name);
    role.cred = std::move(id);
    role.scopes.view = true;
    role.scopes.exec = true;
    role.deny = {"shutdown"};
    role.unattended = true;
    role.headless = headless;
    return role;
}

TEST(VerifyCred, AgentProofsAreKeyedWithTheStoredToken) {
    const StoredCred bot{"a1b2c3d4", "bot", token_of('1'), std::nullopt};
    const StoredCred other{"b0b0b0b0", "other", token_of('2'), std::nullopt};
    const StoredCred expired_bot{"a1b2c3d4", "old-bot", token_of('3'), kLongAgo};
    const struct {
        const char* name;
        std::optional<std::string> file;
        std::string cred;
        std::string key;
        std::optional<std::string> role_name;  // set: Verdict::Ok with this credential's role
    } cases[] = {
        {"valid token", agents_json({bot, other}), "a1b2c3d4", token_of('1'), "bot"},
        {"token of another credential", agents_json({bot, other}), "a1b2c3d4", token_of('2'), std::nullopt},
        {"password instead of token", agents_json({bot}), "a1b2c3d4", kPassword, std::nullopt},
        {"token without its prefix", agents_json({bot}), "a1b2c3d4", std::string(48, '1'), std::nullopt},
        {"expired credential", agents_json({expired_bot}), "a1b2c3d4", token_of('3'), std::nullopt},
        {"expired first, valid second of one id", agents_json({expired_bot, bot}), "a1b2c3d4", token_of('1'),
         "bot"},
        {"unknown id", agents_json({bot}), "ffffffff", token_of('1'), std::nullopt},
        {"name instead of id", agents_json({bot}), "bot", token_of('1'), std::nullopt},
        {"no credentials file", std::nullopt, "a1b2c3d4", token_of('1'), std::nullopt},
        {"unparsable credentials file", agents_json({bot}) + "x", "a1b2c3d4", token_of('1'), std::nullopt},
    };
    for (const auto& c : cases) {
        for (bool headless : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (headless ? ", headless" : ""));
            StateDirFixture state;
            if (c.file) write_file(state.file("agents.json"), *c.file, 0600);
            Auth auth(kPassword);
            const std::string nonce = auth.challenge("agent-origin");

            const Verdict verdict = auth.verify_at(kStart, prove(c.key, nonce), c.cred, headless);

            EXPECT_EQ(verdict, c.role_name ? Verdict::ok() : Verdict::wrong());
            EXPECT_EQ(auth.failures_in_window(), c.role_name ? 0u : 1u);
            if (c.role_name) {
                EXPECT_EQ(auth.role(), agent_role(*c.role_name, c.cred, headless));
                EXPECT_TRUE(auth.verify_answer("v=0", prove(c.key, nonce + "|v=0")));
            }
        }
    }
}

TEST(VerifyCred, ReadsTheCredentialsAfreshForEveryCheck) {
    StateDirFixture state;
    const StoredCred bot{"a1b2c3d4", "bot", token_of('1'), std::nullopt};
    Auth auth(kPassword);
    write_file(state.file("agents.json"), agents_json({bot}), 0600);
    EXPECT_EQ(attempt(auth, "A", kStart, bot.token, bot.id), Verdict::ok());
    write_file(state.file("agents.json"), agents_json({}), 0600);
    EXPECT_EQ(attempt(auth, "A", kStart, bot.token, bot.id), Verdict::wrong());
}

// Twelve addresses fill the window in ten minutes; the agents' tokens cannot
// be guessed, so they must not be shut out with the person.
TEST(VerifyCred, AFullWindowRefusesThePasswordButNotAValidAgentToken) {
    StateDirFixture state;
    const StoredCred bot{"a1b2c3d4", "bot", token_of('1'), std::nullopt};
    const StoredCred expired{"e0e0e0e0", "old", token_of('3'), kLongAgo};
    write_file(state.file("agents.json"), agents_json({bot, expired}), 0600);
    Auth auth(kPassword);
    for (int i = 0; i < 60; ++i) {
        const auto now = kStart + std::chrono::seconds(i);
        ASSERT_NE(wrong_attempt(auth, "s" + std::to_string(i % 12), now), Verdict::ok());
    }
    ASSERT_EQ(auth.failures_in_window(), 60u);
    const auto full = kStart + 100s;
    const struct {
        const char* name;
        std::string origin;
        std::string key;
        std::string cred;
        Verdict expected;
    } cases[] = {
        {"password", "owner", kPassword, "", Verdict::locked_out(30s)},
        {"password again", "owner", kPassword, "", Verdict::still_locked_out(30s)},
        {"valid agent token", "agent-a", bot.token, bot.id, Verdict::ok()},
        {"wrong token: answered as the full window answers", "agent-b", token_of('2'), bot.id,
         Verdict::still_locked_out(30s)},
        {"token of an expired credential", "agent-b", expired.token, expired.id, Verdict::still_locked_out(30s)},
        {"valid token from a source with failures of its own", "agent-b", bot.token, bot.id, Verdict::ok()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attempt(auth, c.origin, full, c.key, c.cred), c.expected);
        EXPECT_EQ(auth.failures_in_window(), 60u);
    }

    // A source's own failures still lock it while the window is full, and its
    // lock refuses even a valid token.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(attempt(auth, "agent-c", full, token_of('2'), bot.id), Verdict::still_locked_out(30s));
    }
    EXPECT_EQ(attempt(auth, "agent-c", full + 10s, bot.token, bot.id), Verdict::still_locked_out(20s));
    EXPECT_EQ(attempt(auth, "agent-c", full + 30s, bot.token, bot.id), Verdict::ok());
    EXPECT_EQ(attempt(auth, "owner", full + 30s, kPassword), Verdict::locked_out(30s));
}

// ---------------------------------------------------------------------------
// Roles and answer MACs

TEST(Role, IsThePersonRoleUnlessAProofWasVerified) {
    veltor_agent::agents::Role person;
    person.scopes.view = true;
    person.scopes.input = true;
    person.scopes.files = true;
    EXPECT_EQ(veltor_agent::auth::person_role(), person);

    Auth auth(kPassword);
    EXPECT_EQ(auth.role(), person);
}

TEST(VerifyAnswer, ChecksTheMacOnceWithTheVerifiedKey) {
    constexpr const char* kSdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
    using MakeMac = std::string (*)(const std::string& nonce);
    const struct {
        const char* name;
        MakeMac mac;
        bool expected;
    } cases[] = {
        {"correct", [](const std::string& n) { return prove(kPassword, n + "|" + kSdp); }, true},
        {"upper case", [](const std::string& n) { return upper(prove(kPassword, n + "|" + kSdp)); }, true},
        {"other SDP", [](const std::string& n) { return prove(kPassword, n + "|v=1"); }, false},
        {"no separator", [](const std::string& n) { return prove(kPassword, n + kSdp); }, false},
        {"other key", [](const std::string& n) { return prove("GHIJKL", n + "|" + kSdp); }, false},
        {"63 digits", [](const std::string& n) { return prove(kPassword, n + "|" + kSdp).substr(0, 63); }, false},
        {"66 digits", [](const std::string& n) { return prove(kPassword, n + "|" + kSdp) + "00"; }, false},
        {"the proof itself", [](const std::string& n) { return prove(kPassword, n); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Auth auth(kPassword);
        const std::string nonce = auth.challenge("A");
        ASSERT_EQ(auth.verify_at(kStart, prove(kPassword, nonce), "", false), Verdict::ok());
        // A challenge for someone else does not disturb the verified record.
        auth.challenge("B");

        EXPECT_EQ(auth.verify_answer(kSdp, c.mac(nonce)), c.expected);
        // Consumed whatever the result.
        EXPECT_FALSE(auth.verify_answer(kSdp, prove(kPassword, nonce + "|" + kSdp)));
        EXPECT_EQ(auth.role(), veltor_agent::auth::person_role());
    }
}

TEST(VerifyAnswer, FailsWithoutAVerifiedProof) {
    Auth auth(kPassword);
    const std::string nonce = auth.challenge("A");
    EXPECT_FALSE(auth.verify_answer("v=0", prove(kPassword, nonce + "|v=0")));
    ASSERT_EQ(wrong_attempt(auth, "A", kStart), Verdict::wrong());
    EXPECT_FALSE(auth.verify_answer("v=0", prove(kPassword, nonce + "|v=0")));
}

TEST(VerifyAnswer, RefusedAdmissionLeavesNoUsableProof) {
    StateDirFixture state;
    const StoredCred bot{"a1b2c3d4", "bot", token_of('1'), std::nullopt};
    write_file(state.file("agents.json"), agents_json({bot}), 0600);
    Auth auth(kPassword);
    const std::string nonce = auth.challenge("A");
    ASSERT_EQ(auth.verify_at(kStart, prove(bot.token, nonce), bot.id, false), Verdict::ok());

    auth.discard_verified();

    EXPECT_EQ(auth.role(), veltor_agent::auth::person_role());
    EXPECT_FALSE(auth.verify_answer("v=0", prove(bot.token, nonce + "|v=0")));
}

}  // namespace
