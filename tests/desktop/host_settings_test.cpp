#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host_settings.hpp"
#include "test_support.hpp"
#include "veltor/fs.hpp"

namespace {

namespace fs = std::filesystem;

struct UrlCase {
    const char* label;
    const char* requested;
    const char* in_effect;
    std::optional<std::string> adopted;
};

class ServerUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrl, AdoptsOnlyLowerCaseWebSocketAddressesThatChangeSomething) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(veltor_desktop::adoptable_server_url(c.requested, c.in_effect), c.adopted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUrl,
    ::testing::Values(
        UrlCase{"secure_with_blanks", " \t wss://relay.example/ws \n", "ws://127.0.0.1:8080/ws", "wss://relay.example/ws"},
        UrlCase{"plain", "ws://10.0.0.2:8080/ws", "ws://127.0.0.1:8080/ws", "ws://10.0.0.2:8080/ws"},
        UrlCase{"scheme_alone", "ws://", "ws://127.0.0.1:8080/ws", "ws://"},
        UrlCase{"unicode_blanks", "\u00A0ws://a/ws\u2003", "ws://b/ws", "ws://a/ws"},
        UrlCase{"same_as_in_effect", "ws://127.0.0.1:8080/ws", "ws://127.0.0.1:8080/ws", std::nullopt},
        UrlCase{"same_once_trimmed", "  ws://127.0.0.1:8080/ws ", "ws://127.0.0.1:8080/ws", std::nullopt},
        UrlCase{"upper_case_scheme", "WSS://relay.example/ws", "ws://x/ws", std::nullopt},
        UrlCase{"mixed_case_scheme", "Ws://relay.example/ws", "ws://x/ws", std::nullopt},
        UrlCase{"http", "http://relay.example/ws", "ws://x/ws", std::nullopt},
        UrlCase{"no_slashes", "ws:relay", "ws://x/ws", std::nullopt},
        UrlCase{"empty", "", "ws://x/ws", std::nullopt}, UrlCase{"blank", "   ", "ws://x/ws", std::nullopt}),
    [](const auto& c) { return std::string(c.param.label); });

class ReceivedFolder : public ::testing::Test {
protected:
    veltor_test::TempDir tmp;
    std::vector<fs::path> opened;
    veltor_desktop::FolderOpener opener = [this](const fs::path& p) {
        opened.push_back(p);
        return std::error_code{};
    };
};

TEST_F(ReceivedFolder, CreatesMissingParentsWithTheUmaskAndOpensTheFolder) {
    const veltor_test::ScopedUmask mask(022);
    const fs::path folder = tmp.path() / "Downloads" / "Veltora";
    ASSERT_TRUE(veltor_desktop::open_received_folder(folder, opener).ok());
    EXPECT_TRUE(fs::is_directory(folder));
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(opened, (std::vector<fs::path>{folder}));
}

TEST_F(ReceivedFolder, AFileInTheWayFailsWithTheSystemTextAndOpensNothing) {
    const fs::path folder = tmp.path() / "Veltora";
    ASSERT_TRUE(veltor::fs::write(folder, "x", 0644).ok());
    auto result = veltor_desktop::open_received_folder(folder, opener);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              "could not create " + folder.string() + ": " + std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_TRUE(opened.empty());

    const fs::path below = folder / "inner";
    auto nested = veltor_desktop::open_received_folder(below, opener);
    ASSERT_FALSE(nested.ok());
    EXPECT_TRUE(nested.error().message().starts_with("could not create " + below.string() + ": "));
}

TEST_F(ReceivedFolder, AnOpenerThatCannotStartFailsAndTheFolderStays) {
    const fs::path folder = tmp.path() / "new";
    auto result = veltor_desktop::open_received_folder(
        folder, [](const fs::path&) { return std::make_error_code(std::errc::no_such_file_or_directory); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "could not open " + folder.string() + ": " +
                                            std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
