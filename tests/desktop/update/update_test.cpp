// The updater against a local HTTPS update server: what a check reports,
// how an installation proceeds event by event, and how every attack or
// broken answer ends in a clear text with the bundle untouched.
#include "update/update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "update/config.hpp"
#include "update/minisign.hpp"
#include "update_fixture.hpp"
#include "wire_fixture.hpp"
#include "veltor/crypto.hpp"

namespace veltor_update_test {
namespace {

using ::testing::HasSubstr;

std::string check_text(const update::Settings& settings) {
    auto result = run(update::update_check(settings));
    if (!result) return "error: " + result.error().full();
    return *result ? update::to_json(**result) : "null";
}

// The payloads of the "update://progress" event as the page's suites read
// them from the same files.
TEST(UpdateProgress, WritesTheGoldenEventPayloads) {
    const std::pair<update::Progress, const char*> cases[] = {
        {{"download", 1048576, 4194304}, "shell/events/update_progress_download.json"},
        {{"installing", 4194304, 4194304}, "shell/events/update_progress_installing.json"},
    };
    for (const auto& [progress, file] : cases) EXPECT_EQ(update::to_json(progress), veltor_test::wire_fixture(file));
}

TEST(UpdateCheck, ReportsOnlyANewerVersionWithItsNotes) {
    UpdateServer server;
    const json package = {{"url", server.url("/pkg.tar.gz")}, {"signature", "c2ln"}};
    struct Case {
        const char* name;
        json route;
        std::string expected;
    };
    const Case cases[] = {
        {"no content", {{"status", 204}}, "null"},
        {"same version", {{"body", json{{"version", "0.1.1"}, {"platforms", {{"linux-x86_64-bundle", package}}}}.dump()}}, "null"},
        {"lower version", {{"body", json{{"version", "0.1.0"}, {"url", "https://x/p"}, {"signature", "s"}}.dump()}}, "null"},
        {"pre-release of the running version", {{"body", json{{"version", "0.1.1-rc.2"}, {"url", "https://x/p"}, {"signature", "s"}}.dump()}}, "null"},
        {"newer with notes and a leading v",
         {{"body", json{{"version", "v0.2.0"}, {"notes", "Faster video"}, {"platforms", {{"linux-x86_64-bundle", package}}}}.dump()}},
         R"({"version":"0.2.0","currentVersion":"0.1.1","notes":"Faster video"})"},
        {"newer without notes", {{"body", json{{"version", "0.1.2-beta.1"}, {"url", "https://x/p"}, {"signature", "s"}}.dump()}},
         R"({"version":"0.1.2-beta.1","currentVersion":"0.1.1","notes":null})"},
        {"newer with null notes, found under the platform's own key",
         {{"body", json{{"version", "1.0.0"}, {"notes", nullptr}, {"platforms", {{"linux-x86_64", package}, {"darwin-aarch64", package}}}}.dump()}},
         R"({"version":"1.0.0","currentVersion":"0.1.1","notes":null})"},
        {"name in place of version", {{"body", json{{"name", "0.3.0"}, {"url", "https://x/p"}, {"signature", "s"}}.dump()}},
         R"({"version":"0.3.0","currentVersion":"0.1.1","notes":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/updates/latest.json", c.route);
        EXPECT_EQ(check_text(server.settings()), c.expected);
    }
}

TEST(UpdateCheck, FailsWithAClearTextForBadEndpointsAndBadManifests) {
    UpdateServer server;
    SilentServer silent;
    struct Case {
        const char* name;
        std::optional<std::string> endpoint_env;  // nullopt: the configured endpoint
        json route;
        std::string expected;  // the whole text, or a part of it after "~"
    };
    const std::string ok_manifest = json{{"version", "0.2.0"}, {"url", "https://x/p"}, {"signature", "s"}}.dump();
    const Case cases[] = {
        {"endpoint without a scheme", "localhost/updates/latest.json", {{"status", 204}},
         "bad VELTORA_UPDATE_ENDPOINT: relative URL without a base"},
        {"plain http endpoint", "http://localhost:" + std::to_string(server.port()) + "/updates/latest.json",
         {{"status", 204}}, "The configured updater endpoint must use a secure protocol like `https`."},
        {"not JSON", std::nullopt, {{"body", "<html>maintenance</html>"}},
         "~error decoding response body from " + server.url("/updates/latest.json")},
        {"version missing", std::nullopt, {{"body", R"({"notes":"x","url":"https://x/p","signature":"s"})"}},
         "~missing field \"version\""},
        {"version given twice", std::nullopt,
         {{"body", R"({"version":"0.0.1","version":"9.0.0","url":"https://x/p","signature":"s"})"}}, "~error decoding"},
        {"not a Semantic Version", std::nullopt, {{"body", R"({"version":"1.2","url":"https://x/p","signature":"s"})"}},
         "~\"1.2\" is not a Semantic Version"},
        {"no package for this platform", std::nullopt,
         {{"body", json{{"version", "0.2.0"}, {"platforms", {{"darwin-aarch64-app", {{"url", "https://x/p"}, {"signature", "s"}}}}}}.dump()}},
         "None of the fallback platforms `[\"linux-x86_64-bundle\", \"linux-x86_64\"]` were found in the response "
         "`platforms` object"},
        {"package entry without its keys", std::nullopt,
         {{"body", json{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64-bundle", {{"url", "https://x/p"}}}}}}.dump()}},
         "~missing field \"signature\""},
        {"server error", std::nullopt, {{"status", 500}, {"body", ok_manifest}},
         "Could not fetch a valid release JSON from the remote"},
        {"manifest over the size cap", std::nullopt,
         {{"body", json{{"version", "0.2.0"}, {"url", "https://x/p"}, {"signature", std::string(2 << 20, 's')}}.dump()}},
         "~is larger than 1048576 bytes"},
        {"certificate for another host name", server.url("/updates/latest.json", "127.0.0.1"), {{"status", 204}},
         "~TLS handshake"},
        {"server that accepts and never answers",
         "https://localhost:" + std::to_string(silent.port()) + "/updates/latest.json", {{"status", 204}}, "~timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veltor_test::ScopedEnv env("VELTORA_UPDATE_ENDPOINT", c.endpoint_env);
        server.route("/updates/latest.json", c.route);
        const std::string text = check_text(server.settings());
        if (c.expected.starts_with("~")) {
            EXPECT_THAT(text, HasSubstr(c.expected.substr(1)));
            EXPECT_TRUE(text.starts_with("error: "));
        } else {
            EXPECT_EQ(text, "error: " + c.expected);
        }
    }
}

TEST(UpdateCheck, TrustsTheTestAuthorityOnlyThroughTheProcessTrustStore) {
    UpdateServer server;
    server.route("/updates/latest.json", {{"status", 204}});
    EXPECT_EQ(check_text(server.settings()), "null");
    const fs::path empty = server.dir().path() / "empty.pem";
    write_file(empty, "");
    veltor_test::ScopedEnv untrusted("SSL_CERT_FILE", empty.string());
    EXPECT_THAT(check_text(server.settings()), HasSubstr("TLS handshake"));
}

TEST(UpdateCheck, EndpointFromTheEnvironmentIsReadAtEveryCallWithItsPlaceholders) {
    UpdateServer server;
    server.route("/linux/x86_64/0.1.1", {{"status", 204}});
    server.route("/updates/latest.json", {{"body", json{{"version", "0.2.0"}, {"url", "https://x/p"}, {"signature", "s"}}.dump()}});
    const auto settings = server.settings();
    {
        veltor_test::ScopedEnv env("VELTORA_UPDATE_ENDPOINT", server.url("/{{target}}/{{arch}}/{{current_version}}"));
        EXPECT_EQ(check_text(settings), "null");
    }
    {
        veltor_test::ScopedEnv env("VELTORA_UPDATE_ENDPOINT",
                                   "HTTPS://localhost:" + std::to_string(server.port()) + "/%7B%7Btarget%7D%7D/x86_64/0.1.1");
        EXPECT_EQ(check_text(settings), "null");
    }
    {
        veltor_test::ScopedEnv env("VELTORA_UPDATE_ENDPOINT", "");
        EXPECT_THAT(check_text(settings), HasSubstr("\"version\":\"0.2.0\""));
    }
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/linux/x86_64/0.1.1", "/linux/x86_64/0.1.1", "/updates/latest.json"}));
}

TEST(UpdateSettings, CompiledInKeyParsesAndEndpointIsSecure) {
    veltor_test::ScopedEnv env("VELTORA_UPDATE_ENDPOINT", std::nullopt);
    const update::Settings settings = update::configured_settings();
    EXPECT_TRUE(update::minisign::parse_public_key(settings.public_key));
    const auto list = update::endpoints(settings);
    ASSERT_TRUE(list) << list.error().full();
    EXPECT_EQ(list->size(), 1u);
    EXPECT_TRUE(list->front().ends_with("/updates/latest.json"));
}

TEST(UpdateSettings, AProgramOutsideABundleFolderHasNothingToReplace) {
    // This test program lives in the build tree, not at bin/veltora.
    const auto bundle = update::running_bundle();
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().full(), "Failed to determine updater package extract path.");
}

// ---- Installation ---------------------------------------------------------

// Every file, folder and link below `root`, with its kind, permission bits
// and content or target: equal snapshots mean byte-identical trees.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st{};
        ::lstat(entry.path().c_str(), &st);
        std::string value = std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) value += " -> " + fs::read_symlink(entry.path()).string();
        else if (S_ISREG(st.st_mode)) value += " " + read_file(entry.path());
        // Lexically: fs::relative would resolve the links themselves.
        out[entry.path().lexically_relative(root).string()] = value;
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const char* const kNewProgram = "#!/bin/sh\nprintf '0.2.0' > \"$VELTORA_TEST_RESTART_OUT\"\n"
                                "for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$VELTORA_TEST_RESTART_OUT\"; done\n"
                                "if [ -e /proc/$$/fd/37 ]; then printf ' [fd 37 inherited]' >> \"$VELTORA_TEST_RESTART_OUT\"; fi\n";

json new_bundle_spec() {
    return json::array({
        {{"name", "Veltora"}, {"type", "dir"}},
        {{"name", "Veltora/bin"}, {"type", "dir"}},
        {{"name", "Veltora/bin/veltora"}, {"data", kNewProgram}, {"mode", 0755}},
        {{"name", "Veltora/lib"}, {"type", "dir"}},
        {{"name", "Veltora/lib/libveltora-assets.so.2"}, {"data", "new library"}},
        {{"name", "Veltora/lib/libveltora-assets.so"}, {"type", "symlink"}, {"target", "libveltora-assets.so.2"}},
        {{"name", "Veltora/share/veltora/version"}, {"data", "0.2.0"}},
    });
}

// The running installation: a bundle folder alone in its parent folder.
struct Installation {
    veltor_test::TempDir parent;
    update::Bundle bundle;

    Installation() {
        bundle.root = parent.path() / "Veltora";
        bundle.program = update::kBundleProgram;
        bundle.args = {"--minimized", "two words"};
        fs::create_directories(bundle.root / "bin");
        fs::create_directories(bundle.root / "lib");
        fs::create_directories(bundle.root / "share" / "veltora");
        write_file(bundle.root / "bin" / "veltora", "#!/bin/sh\nprintf '0.1.1' > \"$VELTORA_TEST_RESTART_OUT\"\n");
        fs::permissions(bundle.root / "bin" / "veltora", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        write_file(bundle.root / "lib" / "libveltora-assets.so.1", "old library");
        fs::create_symlink("libveltora-assets.so.1", bundle.root / "lib" / "libveltora-assets.so");
        write_file(bundle.root / "share" / "veltora" / "version", "0.1.1");
    }
};

struct InstallRun {
    veltor::Status status;
    std::vector<update::Progress> events;
    int restarts = 0;
};

InstallRun install(const update::Settings& settings, const update::Bundle& bundle) {
    InstallRun out;
    update::InstallHooks hooks{[&](const update::Progress& p) { out.events.push_back(p); }, [&] { ++out.restarts; }};
    out.status = run(update::update_install(settings, bundle, hooks));
    return out;
}

// Publishes `package` as version `version`, signed with the test key and
// the given trusted comment.
void publish(UpdateServer& server, const std::string& package, const std::string& comment,
             const std::string& version = "0.2.0", json route = json::object()) {
    route["file"] = package;
    server.route("/pkg.tar.gz", route);
    server.manifest({{"version", version},
                     {"notes", "New"},
                     {"platforms", {{"linux-x86_64-bundle", {{"url", server.url("/pkg.tar.gz")}, {"signature", server.sign(package, comment)}}}}}});
}

const std::string kSignedFor020 = "timestamp:1760000000\tfile:veltora.tar.gz\tversion:0.2.0";

TEST(UpdateInstall, DownloadsVerifiesSwapsTheBundleAndRestartsTheNewProgram) {
    UpdateServer server;
    const std::string package = server.pack("new.tar.gz", new_bundle_spec());
    const std::uint64_t size = read_file(server.dir().path() / package).size();

    for (const std::string mode : {"length", "chunked"}) {
        SCOPED_TRACE(mode);
        Installation installed;
        publish(server, package, kSignedFor020, "0.2.0", {{"mode", mode}});
        const InstallRun result = install(server.settings(), installed.bundle);
        ASSERT_TRUE(result.status) << result.status.error().full();

        ASSERT_GE(result.events.size(), 2u);
        std::uint64_t previous = 0;
        for (std::size_t i = 0; i + 1 < result.events.size(); ++i) {
            const auto& e = result.events[i];
            EXPECT_EQ(e.phase, "download");
            EXPECT_GT(e.downloaded, previous);
            previous = e.downloaded;
            EXPECT_EQ(e.total, mode == "length" ? std::optional<std::uint64_t>(size) : std::nullopt);
        }
        EXPECT_EQ(previous, size);
        EXPECT_EQ(update::to_json(result.events.back()),
                  R"({"phase":"installing","downloaded":)" + std::to_string(size) + R"(,"total":null})");
        EXPECT_EQ(result.restarts, 1);

        const auto tree = snapshot(installed.bundle.root);
        EXPECT_EQ(tree.at("share/veltora/version").substr(tree.at("share/veltora/version").find(' ') + 1), "0.2.0");
        EXPECT_THAT(tree.at("lib/libveltora-assets.so"), HasSubstr("-> libveltora-assets.so.2"));
        EXPECT_FALSE(tree.contains("lib/libveltora-assets.so.1"));
        EXPECT_EQ(names_in(installed.parent.path()), std::vector<std::string>{"Veltora"});

        // The restart replaces the process with the new program, same arguments.
        const fs::path out = installed.parent.path() / "restarted";
        veltor_test::ScopedEnv restart_out("VELTORA_TEST_RESTART_OUT", out.string());
        const pid_t child = ::fork();
        if (child == 0) {
            // A descriptor of the old program, open across exec unless the
            // restart leaves it behind.
            ::dup2(::open("/dev/null", O_RDONLY), 37);
            (void)update::restart(installed.bundle);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(read_file(out), "0.2.0 [--minimized] [two words]");
    }
}

TEST(UpdateInstall, RefusesEveryTamperedOrBrokenUpdateAndLeavesTheBundleAsItWas) {
    UpdateServer server;
    SilentServer silent;
    const std::string good = server.pack("good.tar.gz", new_bundle_spec());
    const std::string other_bytes = server.pack("other.tar.gz", json::array({
        {{"name", "Veltora/bin/veltora"}, {"data", "#!/bin/sh\nexit 0\n"}, {"mode", 0755}}}));
    auto with = [&](json extra) {
        json spec = new_bundle_spec();
        for (auto& e : extra) spec.push_back(e);
        return spec;
    };
    const std::string escaping = server.pack("escaping.tar.gz", with(json::array({{{"name", "Veltora/../planted"}, {"data", "x"}}})));
    const std::string absolute = server.pack("absolute.tar.gz", with(json::array({{{"name", "/tmp/veltora-planted"}, {"data", "x"}}})));
    const std::string link_out = server.pack("link-out.tar.gz", with(json::array({
        {{"name", "Veltora/share/out"}, {"type", "symlink"}, {"target", "../../.."}}})));
    const std::string link_abs = server.pack("link-abs.tar.gz", with(json::array({
        {{"name", "Veltora/share/etc"}, {"type", "symlink"}, {"target", "/etc"}}})));
    // "here" is the bundle folder itself, so "here/.." is its parent.
    const std::string link_through_link = server.pack("link-through-link.tar.gz", with(json::array({
        {{"name", "Veltora/here"}, {"type", "symlink"}, {"target", "."}},
        {{"name", "Veltora/beside"}, {"type", "symlink"}, {"target", "here/../Veltora-data"}}})));
    const std::string hardlink_out = server.pack("hardlink-out.tar.gz", with(json::array({
        {{"name", "Veltora/share/passwd"}, {"type", "hardlink"}, {"target", "etc/passwd"}}})));
    const std::string two_tops = server.pack("two-tops.tar.gz", with(json::array({{{"name", "Other/file"}, {"data", "x"}}})));
    const std::string fifo = server.pack("fifo.tar.gz", with(json::array({{{"name", "Veltora/pipe"}, {"type", "fifo"}}})));
    const std::string no_program = server.pack("no-program.tar.gz", json::array({
        {{"name", "Veltora/share/veltora/version"}, {"data", "0.2.0"}}}));
    const std::string garbage = server.put("garbage.tar.gz", "this is not a gzip-compressed tar archive");
    const std::string truncated_archive = server.put(
        "cut.tar.gz", read_file(server.dir().path() / good).substr(0, read_file(server.dir().path() / good).size() / 2));

    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string expected;  // a part of the failure text
        bool downloads;        // whether "download" events come before the failure
    };
    const Case cases[] = {
        {"signed by another key", [&] {
             server.route("/pkg.tar.gz", {{"file", good}});
             server.manifest({{"version", "0.2.0"}, {"url", server.url("/pkg.tar.gz")},
                              {"signature", server.sign(good, kSignedFor020, server.other_key_dir())}});
         }, "The signature was created with a different key than the one provided", true},
        {"valid signature over other bytes", [&] {
             server.route("/pkg.tar.gz", {{"file", good}});
             server.manifest({{"version", "0.2.0"}, {"url", server.url("/pkg.tar.gz")}, {"signature", server.sign(other_bytes, kSignedFor020)}});
         }, "The signature verification failed", true},
        {"older release replayed as a newer version",
         [&] { publish(server, good, "timestamp:1\tfile:veltora.tar.gz\tversion:0.1.0", "0.2.0"); },
         "The update was signed for version 0.1.0 but the update endpoint announced version 0.2.0. The endpoint "
         "response may have been tampered with to force installing a different release.", true},
        {"signature naming no version", [&] { publish(server, good, "timestamp:1\tfile:veltora.tar.gz"); },
         "signature names no version", true},
        {"trusted comment altered after signing", [&] {
             publish(server, good, kSignedFor020);
             // Swap the trusted comment line of a valid signature.
             const std::string sig = server.sign(good, kSignedFor020);
             std::string text(reinterpret_cast<const char*>(veltor::crypto::base64_decode(sig)->data()),
                              veltor::crypto::base64_decode(sig)->size());
             text.replace(text.find("version:0.2.0"), 13, "version:0.2.0\tx");
             server.manifest({{"version", "0.2.0"}, {"url", server.url("/pkg.tar.gz")},
                              {"signature", veltor::crypto::base64_encode(veltor::crypto::as_bytes(text))}});
         }, "the trusted comment was altered", true},
        {"signature that is not minisign data", [&] {
             server.route("/pkg.tar.gz", {{"file", good}});
             server.manifest({{"version", "0.2.0"}, {"url", server.url("/pkg.tar.gz")}, {"signature", "bm90IG1pbmlzaWdu"}});
         }, "Invalid encoding in minisign data", false},
        {"manifest missing this platform's keys", [&] {
             server.manifest({{"version", "0.2.0"}, {"platforms", {{"darwin-aarch64", {{"url", server.url("/pkg.tar.gz")}, {"signature", server.sign(good, kSignedFor020)}}}}}});
         }, "None of the fallback platforms", false},
        {"no update", [&] { server.route("/updates/latest.json", {{"status", 204}}); }, "no update available", false},
        {"download answered 404", [&] {
             server.route("/pkg.tar.gz", {{"status", 404}, {"body", "gone"}});
             server.manifest({{"version", "0.2.0"}, {"url", server.url("/pkg.tar.gz")}, {"signature", server.sign(good, kSignedFor020)}});
         }, "`Download request failed with status: 404 Not Found`", false},
        {"plain http download", [&] {
             server.manifest({{"version", "0.2.0"}, {"url", "http://localhost:" + std::to_string(server.port()) + "/pkg.tar.gz"},
                              {"signature", server.sign(good, kSignedFor020)}});
         }, "does not use the `https` protocol", false},
        {"download from a server that never answers", [&] {
             server.manifest({{"version", "0.2.0"}, {"url", "https://localhost:" + std::to_string(silent.port()) + "/pkg.tar.gz"},
                              {"signature", server.sign(good, kSignedFor020)}});
         }, "timed out", false},
        {"package cut short", [&] { publish(server, good, kSignedFor020, "0.2.0", {{"mode", "truncate"}}); },
         "downloading", true},
        {"path leaving the bundle folder", [&] { publish(server, escaping, kSignedFor020); }, "path leaving its folder", true},
        {"absolute path", [&] { publish(server, absolute, kSignedFor020); }, "absolute path", true},
        {"link pointing out of the folder", [&] { publish(server, link_out, kSignedFor020); }, "link pointing out", true},
        {"absolute link", [&] { publish(server, link_abs, kSignedFor020); }, "link pointing out", true},
        {"link climbing through another link", [&] { publish(server, link_through_link, kSignedFor020); }, "link pointing out", true},
        {"hard link to a file outside", [&] { publish(server, hardlink_out, kSignedFor020); }, "link pointing out", true},
        {"two top-level folders", [&] { publish(server, two_tops, kSignedFor020); }, "one top-level folder", true},
        {"special file", [&] { publish(server, fifo, kSignedFor020); }, "neither file, folder nor link", true},
        {"bundle without the program", [&] { publish(server, no_program, kSignedFor020); }, "no program at bin/veltora", true},
        {"archive that does not unpack", [&] { publish(server, garbage, kSignedFor020); }, "cannot be unpacked", true},
        {"archive cut short", [&] { publish(server, truncated_archive, kSignedFor020); }, "cannot be unpacked", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installed;
        const auto before = snapshot(installed.bundle.root);
        c.setup();
        const InstallRun result = install(server.settings(), installed.bundle);
        ASSERT_FALSE(result.status);
        EXPECT_THAT(result.status.error().full(), HasSubstr(c.expected));
        EXPECT_EQ(result.restarts, 0);
        for (const auto& e : result.events) EXPECT_EQ(e.phase, "download");
        EXPECT_EQ(!result.events.empty(), c.downloads);
        EXPECT_EQ(snapshot(installed.bundle.root), before);
        EXPECT_EQ(names_in(installed.parent.path()), std::vector<std::string>{"Veltora"});
    }
    EXPECT_FALSE(fs::exists("/tmp/veltora-planted"));
}

TEST(UpdateInstall, RefusesAPackageOverTheCeilingWithOrWithoutItsLength) {
    UpdateServer server;
    const std::string package = server.pack("big.tar.gz", json::array({
        {{"name", "Veltora/bin/veltora"}, {"data", std::string(300000, 'x')}, {"mode", 0755}},
        {{"name", "Veltora/lib/blob"}, {"data", veltor::crypto::hex_encode(std::vector<std::uint8_t>(200000, 7))}}}));
    const std::uint64_t size = read_file(server.dir().path() / package).size();
    auto settings = server.settings();
    settings.limits.package_bytes = size - 1;
    for (const std::string mode : {"length", "chunked"}) {
        SCOPED_TRACE(mode);
        Installation installed;
        const auto before = snapshot(installed.bundle.root);
        publish(server, package, kSignedFor020, "0.2.0", {{"mode", mode}});
        const InstallRun result = install(settings, installed.bundle);
        ASSERT_FALSE(result.status);
        EXPECT_THAT(result.status.error().full(), HasSubstr("limit of " + std::to_string(size - 1)));
        // With its length announced the package is refused before any byte.
        if (mode == "length") {
            EXPECT_TRUE(result.events.empty());
        }
        for (const auto& e : result.events) EXPECT_LE(e.downloaded, size - 1);
        EXPECT_EQ(snapshot(installed.bundle.root), before);
    }
}

// Text that gzip leaves about as long: hex of random bytes.
std::string random_text(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    veltor::crypto::random_bytes(raw);
    return veltor::crypto::hex_encode(raw);
}

TEST(UpdateInstall, GivesUpADownloadThatTricklesPastItsDeadline) {
    UpdateServer server;
    const std::string package = server.pack("slow.tar.gz", json::array({
        {{"name", "Veltora/bin/veltora"}, {"data", kNewProgram}, {"mode", 0755}},
        {{"name", "Veltora/share/filler"}, {"data", random_text(12000)}}}));
    // 100 bytes every 50 ms keeps every read well inside its limit, and the
    // whole would take several seconds.
    publish(server, package, kSignedFor020, "0.2.0", {{"mode", "trickle"}});
    auto settings = server.settings();
    settings.limits.download = std::chrono::seconds(1);
    Installation installed;
    const auto before = snapshot(installed.bundle.root);
    const InstallRun result = install(settings, installed.bundle);
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().full(),
              "the download of " + server.url("/pkg.tar.gz") + " did not finish within 1 s");
    EXPECT_FALSE(result.events.empty());
    for (const auto& e : result.events) EXPECT_EQ(e.phase, "download");
    EXPECT_EQ(result.restarts, 0);
    EXPECT_EQ(snapshot(installed.bundle.root), before);
}

TEST(UpdateInstall, RefusesAPackageThatUnpacksToMoreEntriesOrBytesThanAllowed) {
    UpdateServer server;
    const json spec = new_bundle_spec();
    const std::size_t entries = spec.size();
    std::uint64_t bytes = 0;
    for (const auto& e : spec) bytes += e.value("data", std::string()).size();
    const std::string bundle = server.pack("bundle.tar.gz", spec);
    // Four MiB of zeros, a few kilobytes once compressed.
    const std::string bomb = server.pack("bomb.tar.gz", json::array({
        {{"name", "Veltora/bin/veltora"}, {"data", kNewProgram}, {"mode", 0755}},
        {{"name", "Veltora/share/zeros"}, {"data", std::string(4 << 20, '\0')}}}));
    ASSERT_LT(read_file(server.dir().path() / bomb).size(), 64u * 1024);

    struct Case {
        const char* name;
        std::string package;
        update::UnpackLimits limits;
        std::string expected;  // a part of the failure text; empty: installed
    };
    const Case cases[] = {
        {"exactly at both limits", bundle, {bytes, entries}, ""},
        {"one entry too many", bundle, {bytes, entries - 1},
         "the update package holds more than " + std::to_string(entries - 1) + " entries"},
        {"one byte too many", bundle, {bytes - 1, entries},
         "the update package unpacks to more than " + std::to_string(bytes - 1) + " bytes"},
        {"a small package of zeros", bomb, {1 << 20, 100}, "the update package unpacks to more than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installed;
        const auto before = snapshot(installed.bundle.root);
        publish(server, c.package, kSignedFor020);
        auto settings = server.settings();
        settings.unpack = c.limits;
        const InstallRun result = install(settings, installed.bundle);
        EXPECT_EQ(names_in(installed.parent.path()), std::vector<std::string>{"Veltora"});
        if (c.expected.empty()) {
            EXPECT_TRUE(result.status) << result.status.error().full();
            EXPECT_EQ(result.restarts, 1);
            continue;
        }
        ASSERT_FALSE(result.status);
        EXPECT_EQ(result.status.error().full(), c.expected);
        EXPECT_EQ(result.restarts, 0);
        EXPECT_EQ(snapshot(installed.bundle.root), before);
    }
}

// Events as the page gets them, watched from the test's thread while the
// installation runs on its own.
class WatchedInstall {
public:
    WatchedInstall(const update::Settings& settings, const update::Bundle& bundle)
        : started_(std::chrono::steady_clock::now()), thread_([this, settings, bundle] {
              update::InstallHooks hooks{[this](const update::Progress& p) {
                                             std::lock_guard lock(mutex_);
                                             events_.push_back(p);
                                             changed_.notify_all();
                                         },
                                         [] {}};
              const veltor::Status status = run(update::update_install(settings, bundle, hooks));
              std::lock_guard lock(mutex_);
              status_ = status;
              changed_.notify_all();
          }) {}
    ~WatchedInstall() { thread_.join(); }

    // The events so far once `done` holds for them, or nothing after 20 s.
    std::optional<std::vector<update::Progress>> wait(const std::function<bool(const std::vector<update::Progress>&)>& done) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(events_) || status_.has_value(); }) ||
            !done(events_)) {
            return std::nullopt;
        }
        return events_;
    }
    std::optional<veltor::Status> status() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return status_.has_value(); });
        return status_;
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<update::Progress> events_;
    std::optional<veltor::Status> status_;
    std::chrono::steady_clock::time_point started_;
    std::thread thread_;
};

TEST(UpdateInstall, ReportsTheDownloadAtMostOncePerIntervalAndNeverLagsBehindAStall) {
    UpdateServer server;
    // Several megabytes that gzip cannot shrink: hundreds of network reads.
    const std::string package = server.pack("large.tar.gz", json::array({
        {{"name", "Veltora/bin/veltora"}, {"data", kNewProgram}, {"mode", 0755}},
        {{"name", "Veltora/share/filler"}, {"data", random_text(3 << 20)}}}));
    const std::uint64_t size = read_file(server.dir().path() / package).size();
    const std::uint64_t hold = size / 2;
    publish(server, package, kSignedFor020, "0.2.0", {{"hold", hold}});
    const auto settings = server.settings();
    const auto at_most = [&](std::chrono::milliseconds elapsed) {
        return static_cast<std::size_t>(2 + elapsed / settings.progress_interval);
    };

    Installation installed;
    std::optional<std::vector<update::Progress>> held;
    std::chrono::milliseconds held_after{};
    {
        WatchedInstall watched(settings, installed.bundle);
        // The server stops half-way: the page learns of every byte that came.
        held = watched.wait([&](const auto& events) { return !events.empty() && events.back().downloaded == hold; });
        held_after = watched.elapsed();
        server.route("/pkg.tar.gz", {{"file", package}});
        const auto status = watched.status();
        ASSERT_TRUE(status && *status) << (status ? status->error().full() : "still running");
        ASSERT_TRUE(held) << "the page never learnt of the first " << hold << " bytes";
        EXPECT_LE(held->size(), at_most(held_after)) << "after " << held_after.count() << " ms";
        const auto all = *watched.wait([](const auto&) { return true; });
        EXPECT_LE(all.size(), at_most(watched.elapsed()) + 1) << "after " << watched.elapsed().count() << " ms";
        // The last "download" event has the whole package, then "installing".
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all[all.size() - 2].phase, "download");
        EXPECT_EQ(all[all.size() - 2].downloaded, size);
        EXPECT_EQ(all.back().phase, "installing");
        for (std::size_t i = 1; i + 1 < all.size(); ++i) EXPECT_GT(all[i].downloaded, all[i - 1].downloaded);
    }
}

// The update server's requests through the proxy of the environment: every
// spelling that programs use for it, credentials, a list of hosts to reach
// directly, and a proxy that refuses or is not there.
TEST(UpdateProxy, RequestsGoThroughTheEnvironmentsProxyUnlessNoProxyNamesTheHost) {
    UpdateServer server;
    ConnectProxy proxy;
    server.route("/updates/latest.json", {{"status", 204}});
    const std::string tunnel = "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1";
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string closed = [] {
        // A port nothing listens on: bound, then let go.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }();

    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<std::string> tunnelled;  // the proxy's log line, if the request went through it
        std::string expected;                  // the check's outcome
    };
    const Case cases[] = {
        {"https_proxy", {{"https_proxy", proxy.url()}}, tunnel + " -", "null"},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, tunnel + " -", "null"},
        {"the lower-case spelling first", {{"https_proxy", proxy.url()}, {"HTTPS_PROXY", closed}}, tunnel + " -", "null"},
        {"an empty value counts as unset", {{"https_proxy", ""}, {"HTTPS_PROXY", proxy.url()}}, tunnel + " -", "null"},
        {"without a scheme", {{"https_proxy", proxy_address}}, tunnel + " -", "null"},
        {"credentials, percent-encoded in the URL", {{"https_proxy", "http://user:p%40ss@" + proxy_address + "/"}},
         tunnel + " Basic dXNlcjpwQHNz", "null"},
        {"no_proxy names the host", {{"https_proxy", proxy.url()}, {"no_proxy", "localhost"}}, std::nullopt, "null"},
        {"NO_PROXY among others, any case, with blanks",
         {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "example.org , .LocalHost,10.0.0.1"}}, std::nullopt, "null"},
        {"no_proxy for every host", {{"https_proxy", closed}, {"no_proxy", "*"}}, std::nullopt, "null"},
        {"no_proxy names other hosts only", {{"https_proxy", proxy.url()}, {"no_proxy", "host,notlocalhost,127.0.0.1"}},
         tunnel + " -", "null"},
        {"credentials the proxy refuses", {{"https_proxy", "http://user:nope@" + proxy_address}}, tunnel + " Basic dXNlcjpub3Bl",
         "error: the proxy " + proxy_address + " refused a tunnel to localhost:" + std::to_string(server.port()) +
             ": 407 Proxy Authentication Required"},
        {"no proxy listening", {{"https_proxy", closed}}, std::nullopt,
         "~connecting to the proxy " + closed.substr(7)},
        {"a SOCKS proxy", {{"https_proxy", "socks5://" + proxy_address}}, std::nullopt,
         "error: bad https_proxy: only http:// proxies are supported, not socks5://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<veltor_test::ScopedEnv>> env;
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<veltor_test::ScopedEnv>(name, value));
        const std::size_t before = proxy.requests().size();
        const std::string text = check_text(server.settings());
        if (c.expected.starts_with("~")) {
            EXPECT_THAT(text, HasSubstr(c.expected.substr(1)));
            EXPECT_TRUE(text.starts_with("error: ")) << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
        const auto after = proxy.requests();
        const std::vector<std::string> added(after.begin() + static_cast<std::ptrdiff_t>(before), after.end());
        EXPECT_EQ(added, c.tunnelled ? std::vector<std::string>{*c.tunnelled} : std::vector<std::string>{});
    }
}

TEST(UpdateProxy, AnInstallationDownloadsThroughTheProxyToo) {
    UpdateServer server;
    ConnectProxy proxy;
    veltor_test::ScopedEnv env("https_proxy", proxy.url());
    publish(server, server.pack("new.tar.gz", new_bundle_spec()), kSignedFor020);
    Installation installed;
    const InstallRun result = install(server.settings(), installed.bundle);
    ASSERT_TRUE(result.status) << result.status.error().full();
    const std::string tunnel = "CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1 -";
    EXPECT_EQ(proxy.requests(), (std::vector<std::string>{tunnel, tunnel}));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/updates/latest.json", "/pkg.tar.gz"}));
}

}  // namespace
}  // namespace veltor_update_test
