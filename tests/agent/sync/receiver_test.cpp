#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "test_support.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

namespace fs = std::filesystem;
using veltor_test::ScopedEnv;
using veltor_test::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> chunk_message(std::uint32_t id, std::string_view data) {
    std::vector<std::uint8_t> out(4 + data.size());
    out[0] = static_cast<std::uint8_t>(id >> 24);
    out[1] = static_cast<std::uint8_t>(id >> 16);
    out[2] = static_cast<std::uint8_t>(id >> 8);
    out[3] = static_cast<std::uint8_t>(id);
    std::copy(data.begin(), data.end(), out.begin() + 4);
    return out;
}

// A file's content made of its offsets, so that a lost or repeated chunk shows.
std::string content(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Upload : public ::testing::Test {
protected:
    Upload() : dir_env_("VELTORA_DOWNLOAD_DIR", dir().string()) {}

    fs::path dir() const { return tmp_.path() / "in"; }

    void text(std::string_view message, bool clipboard_on = true) {
        receiver.handle(bytes_of(message), true, clipboard_on);
    }
    void start(std::uint32_t id, std::string_view name, std::uint64_t size) {
        text(R"({"t":"fs","id":)" + std::to_string(id) + R"(,"name":")" + std::string(name) + R"(","size":)" +
             std::to_string(size) + "}");
    }
    void chunk(std::uint32_t id, std::string_view data) { receiver.handle(chunk_message(id, data), false, true); }
    // `data` in chunks of `piece` bytes, as the viewer cuts a file.
    void chunks(std::uint32_t id, std::string_view data, std::size_t piece = 15'000) {
        for (std::size_t at = 0; at < data.size(); at += piece) chunk(id, data.substr(at, piece));
    }
    void end(std::uint32_t id) { text(R"({"t":"fe","id":)" + std::to_string(id) + "}"); }
    void cancel(std::uint32_t id) { text(R"({"t":"fc","id":)" + std::to_string(id) + "}"); }

    // The names in the download folder, sorted.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir(), ec)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Takes the answers so far.
    std::vector<std::string> answers() { return std::exchange(replies_, {}); }

    std::string done(std::uint32_t id, std::uint64_t bytes, const std::string& name) const {
        return R"({"t":"fa","id":)" + std::to_string(id) + R"(,"ok":true,"bytes":)" + std::to_string(bytes) +
               R"(,"name":")" + name + R"(","dir":")" + dir().string() + R"("})";
    }
    static std::string failed(std::uint32_t id, const std::string& error) {
        return R"({"t":"fa","id":)" + std::to_string(id) + R"(,"ok":false,"error":")" + error + R"("})";
    }

    TempDir tmp_;
    ScopedEnv dir_env_;
    ScopedEnv limit_env_{"VELTORA_MAX_FILE_MB", std::nullopt};
    std::vector<std::string> replies_;
    std::vector<std::string> clips_;
    Receiver receiver{[this](std::string json) { replies_.push_back(std::move(json)); },
                      [this](std::string clip) {
                          clips_.push_back(std::move(clip));
                          return true;
                      }};
};

TEST_F(Upload, SavesTheBytesUnderACleanFreeNameWithProgressEveryMebibyte) {
    fs::create_directories(dir());
    std::ofstream(dir() / "passwd") << "already here";
    const std::string data = content(2'500'000);
    start(1, "../../etc/passwd", data.size());
    EXPECT_EQ(listing(), (std::vector<std::string>{"passwd", "passwd (1).part"}));
    chunks(1, data);
    end(1);
    EXPECT_EQ(answers(), (std::vector<std::string>{R"({"t":"fp","id":1,"bytes":1050000})",
                                                   R"({"t":"fp","id":1,"bytes":2100000})",
                                                   done(1, data.size(), "passwd (1)")}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"passwd", "passwd (1)"}));
    EXPECT_TRUE(read_file(dir() / "passwd (1)") == data);
    EXPECT_EQ(read_file(dir() / "passwd"), "already here");
}

TEST_F(Upload, ShowsTheDefaultFolderInsideTheHomeDirectory) {
    ScopedEnv home("HOME", tmp_.path().string());
    ScopedEnv unset("VELTORA_DOWNLOAD_DIR", std::nullopt);
    start(5, "notes.txt", 3);
    chunk(5, "abc");
    end(5);
    EXPECT_EQ(answers(), (std::vector<std::string>{
                             R"({"t":"fa","id":5,"ok":true,"bytes":3,"name":"notes.txt","dir":"~/Downloads/Veltora"})"}));
    EXPECT_EQ(read_file(tmp_.path() / "Downloads" / "Veltora" / "notes.txt"), "abc");
}

TEST_F(Upload, SavesAnEmptyFile) {
    start(2, "empty", 0);
    end(2);
    EXPECT_EQ(answers(), (std::vector<std::string>{done(2, 0, "empty")}));
    EXPECT_EQ(fs::file_size(dir() / "empty"), 0u);
}

TEST_F(Upload, AChunkPastTheAnnouncedSizeEndsTheTransferWithNothingOfItWritten) {
    start(3, "a.bin", 10);
    chunk(3, "12345");
    chunk(3, "67890");  // exactly the size: written
    chunk(3, "x");      // one byte over
    chunk(3, "y");      // the transfer is gone: ignored
    end(3);             // no second answer
    EXPECT_EQ(answers(), (std::vector<std::string>{failed(3, "received more data than announced")}));
    EXPECT_TRUE(listing().empty());
}

TEST_F(Upload, AnEndBeforeEveryByteArrivedDeletesThePartialFile) {
    start(4, "short.bin", 10);
    chunk(4, "12345");
    end(4);
    EXPECT_EQ(answers(), (std::vector<std::string>{failed(4, "incomplete transfer")}));
    EXPECT_TRUE(listing().empty());
}

// Writes that fell too far behind are no full disk: the answer says the disk
// could not keep up, the partial file goes and the other uploads go on.
TEST_F(Upload, WritesThatFallBehindEndTheUploadAsADiskThatCouldNotKeepUp) {
    start(4, "slow.bin", 10);
    start(5, "other", 2);
    chunk(4, "abc");
    receiver.overrun(4, "writing fell more than 16777216 bytes behind the data received");
    chunk(4, "defghij");
    end(4);
    chunk(5, "ok");
    end(5);
    EXPECT_EQ(answers(), (std::vector<std::string>{failed(4, "disk write failed: the disk could not keep up"),
                                                   done(5, 2, "other")}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"other"}));
}

TEST_F(Upload, IgnoresChunksItCannotPlace) {
    chunk(6, "before its start");
    start(6, "x", 4);
    receiver.handle(chunk_message(6, ""), false, true);  // an id without data
    receiver.handle(std::vector<std::uint8_t>{0, 0, 0}, false, true);
    chunk(7, "unknown id");
    chunk(6, "data");
    end(6);
    EXPECT_EQ(answers(), (std::vector<std::string>{done(6, 4, "x")}));
    EXPECT_EQ(read_file(dir() / "x"), "data");
}

TEST_F(Upload, KeepsAtMostFourOpenAndRefusesAnIdThatIsOpen) {
    for (std::uint32_t id = 1; id <= 4; ++id) start(id, "f" + std::to_string(id), 1);
    start(5, "fifth", 1);
    start(2, "again", 1);
    EXPECT_EQ(answers(), (std::vector<std::string>{failed(5, "too many transfers in progress"),
                                                   failed(2, "too many transfers in progress")}));
    EXPECT_EQ(receiver.open_transfers(), 4u);
    chunk(2, "2");
    end(2);
    EXPECT_EQ(read_file(dir() / "f2"), "2");
    start(5, "fifth", 1);  // room again
    chunk(5, "5");
    end(5);
    EXPECT_EQ(answers(), (std::vector<std::string>{done(2, 1, "f2"), done(5, 1, "fifth")}));
}

TEST_F(Upload, RefusesFilesOverTheLimit) {
    ScopedEnv limit("VELTORA_MAX_FILE_MB", "0");
    start(1, "one byte", 1);
    start(2, "nothing", 0);
    end(2);
    EXPECT_EQ(answers(), (std::vector<std::string>{failed(1, "file too large"), done(2, 0, "nothing")}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"nothing"}));
}

TEST_F(Upload, ACancelDeletesThePartialFileWithoutAnswer) {
    start(1, "gone", 10);
    chunk(1, "12345");
    cancel(1);
    cancel(1);
    cancel(99);
    chunk(1, "67890");
    end(1);
    EXPECT_TRUE(answers().empty());
    EXPECT_TRUE(listing().empty());
}

TEST_F(Upload, TheChannelClosingDeletesEveryPartialFile) {
    start(1, "one", 10);
    start(2, "two", 10);
    chunk(1, "12345");
    receiver.abort_all();
    EXPECT_TRUE(listing().empty());
    EXPECT_EQ(receiver.open_transfers(), 0u);
    // Whatever comes after the close leaves nothing behind either.
    start(3, "late", 1);
    EXPECT_TRUE(listing().empty());
    EXPECT_TRUE(answers().empty());
}

TEST_F(Upload, AFileThatAppearedUnderTheNameMeanwhileIsReplaced) {
    start(1, "report.txt", 3);
    std::ofstream(dir() / "report.txt") << "someone else's";
    chunk(1, "new");
    end(1);
    EXPECT_EQ(answers(), (std::vector<std::string>{done(1, 3, "report.txt")}));
    EXPECT_EQ(read_file(dir() / "report.txt"), "new");
}

TEST_F(Upload, AFolderThatCannotBeMadeMeansTheHostCannotSaveFiles) {
    std::ofstream(tmp_.path() / "plain") << "a file, not a folder";
    ScopedEnv blocked("VELTORA_DOWNLOAD_DIR", (tmp_.path() / "plain" / "in").string());
    veltor_test::LogCapture log;
    start(1, "a", 1);
    EXPECT_EQ(answers(), (std::vector<std::string>{failed(1, "host cannot save files")}));
    EXPECT_TRUE(log.has("warning veltor_agent::sync: cannot create " + (tmp_.path() / "plain" / "in").string() +
                        ": Not a directory (os error 20)"))
        << log.text();
}

TEST_F(Upload, IgnoresTextItCannotRead) {
    for (const char* message : {"{", "[]", R"({"t":"fs","id":1,"name":"a","size":1.5})", R"({"t":"zz","id":1})",
                                R"({"t":"fs","id":1,"id":2,"name":"a","size":1})"}) {
        text(message);
    }
    EXPECT_TRUE(answers().empty());
    EXPECT_TRUE(listing().empty());
}

TEST_F(Upload, HandsClipboardTextsOnOnlyWhenTheExchangeIsOnAndWithinTheLimit) {
    const std::string at_limit(Receiver::kMaxClipChars - 1, 'a');
    const std::string emoji_at_limit = at_limit + "🎉";  // characters, not bytes, count
    const std::string over = std::string(Receiver::kMaxClipChars, 'a') + "b";
    text(R"({"t":"clip","text":"on"})");
    text(R"({"t":"clip","text":"off"})", false);
    text(R"({"t":"clip","text":")" + emoji_at_limit + R"("})");
    text(R"({"t":"clip","text":")" + over + R"("})");
    ASSERT_EQ(clips_.size(), 2u);
    EXPECT_EQ(clips_[0], "on");
    EXPECT_TRUE(clips_[1] == emoji_at_limit);
    EXPECT_TRUE(answers().empty());
}

// A full disk, or here the file-size limit, ends the upload with an answer and
// leaves no partial file; the limit's signal must not end the process.
TEST(UploadLimits, AWriteFailureAnswersAndLeavesNothing) {
    TempDir tmp;
    ScopedEnv dir("VELTORA_DOWNLOAD_DIR", tmp.path().string());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string said;
        Receiver receiver([&said](std::string json) { said += json + "\n"; }, {});
        const auto message = bytes_of(R"({"t":"fs","id":9,"name":"big.bin","size":200000})");
        receiver.handle(message, true, true);
        const std::string data = content(200'000);
        for (std::size_t at = 0; at < data.size(); at += 15'000) {
            receiver.handle(chunk_message(9, std::string_view(data).substr(at, 15'000)), false, true);
        }
        receiver.handle(bytes_of(R"({"t":"fe","id":9})"), true, true);
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(said, R"x({"t":"fa","id":9,"ok":false,"error":"disk write failed (disk full?)"})x"
                    "\n");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace veltor_agent::sync
