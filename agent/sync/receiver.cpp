// Uploads from a person's viewer: each file is written to a ".part" file in
// the download folder as its chunks arrive and renamed to a free name once
// every byte is on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "veltor/fs.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/sync.hpp"

namespace veltor_agent::sync {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_agent::sync"); }

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Writes all of `data`, however many calls that takes; the error text of
// the call that failed, if one did.
std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

void discard(Transfer& transfer) {
    ::close(std::exchange(transfer.fd, -1));
    ::unlink(transfer.part.c_str());
}

// Past the file-size limit a write fails instead of the process being
// killed, so the upload ends with an answer and its ".part" goes.
void ignore_file_size_signal() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}

}  // namespace

Receiver::Receiver(ReplySink reply, ClipSink clip) : reply_(std::move(reply)), clip_(std::move(clip)) {
    ignore_file_size_signal();
}

Receiver::~Receiver() { abort_all(); }

void Receiver::reply(std::string json) const {
    if (reply_) reply_(std::move(json));
}

void Receiver::fail(std::uint32_t id, std::string error) {
    reply(to_json(Done{id, false, std::nullopt, std::nullopt, std::nullopt, std::move(error)}));
}

std::size_t Receiver::open_transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_.size();
}

void Receiver::handle(std::span<const std::uint8_t> message, bool text, bool clipboard_on) {
    if (!text) {
        if (message.size() < 5) return;
        const std::uint32_t id = (std::uint32_t{message[0]} << 24) | (std::uint32_t{message[1]} << 16) |
                                 (std::uint32_t{message[2]} << 8) | std::uint32_t{message[3]};
        chunk(id, message.subspan(4));
        return;
    }
    auto parsed = parse_in(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    if (!parsed) return;
    if (auto* clip = std::get_if<Clip>(&*parsed)) {
        if (!clipboard_on || !clip_ || char_count(clip->text) > kMaxClipChars) return;
        (void)clip_(std::move(clip->text));  // dropped once the exchange has ended
    } else if (const auto* begin = std::get_if<Start>(&*parsed)) {
        start(*begin);
    } else if (const auto* end = std::get_if<End>(&*parsed)) {
        finish(end->id);
    } else {
        cancel(std::get<Cancel>(*parsed).id);
    }
}

void Receiver::start(const Start& start) {
    if (start.size > max_file_bytes()) {
        fail(start.id, "file too large");
        return;
    }
    bool room = false;
    {
        std::lock_guard lock(mutex_);
        room = !transfers_.contains(start.id) && transfers_.size() < kMaxTransfers;
    }
    if (!room) {
        fail(start.id, "too many transfers in progress");
        return;
    }
    const fs::path dir = download_dir();
    // The empty folder is the current directory, which exists.
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            logger()->warn("cannot create {}: {}", veltor::fs::lossy_text(dir), os_error_text(ec.value()));
            fail(start.id, "host cannot save files");
            return;
        }
    }
    Transfer transfer;
    transfer.dest = unique_path(dir, sanitize_name(start.name));
    transfer.part = part_path(transfer.dest);
    transfer.size = start.size;
    transfer.fd = ::open(transfer.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (transfer.fd < 0) {
        logger()->warn("cannot create upload file: {}", os_error_text(errno));
        fail(start.id, "host cannot save files");
        return;
    }
    logger()->info("receiving {} ({} bytes)", veltor::fs::lossy_text(transfer.dest), start.size);
    std::lock_guard lock(mutex_);
    if (closed_) {
        // The channel closed while the file was being made: nothing may stay.
        discard(transfer);
        return;
    }
    transfers_.emplace(start.id, std::move(transfer));
}

void Receiver::chunk(std::uint32_t id, std::span<const std::uint8_t> data) {
    std::unique_lock lock(mutex_);
    const auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    Transfer& transfer = found->second;
    if (data.size() > transfer.size - transfer.received) {
        Transfer taken = std::move(transfer);
        transfers_.erase(found);
        lock.unlock();
        discard(taken);
        fail(id, "received more data than announced");
        return;
    }
    if (auto failed = write_all(transfer.fd, data)) {
        Transfer taken = std::move(transfer);
        transfers_.erase(found);
        lock.unlock();
        logger()->warn("write failed: {}", *failed);
        discard(taken);
        fail(id, "disk write failed (disk full?)");
        return;
    }
    transfer.received += data.size();
    if (transfer.received - transfer.last_progress < kProgressStep) return;
    transfer.last_progress = transfer.received;
    const std::uint64_t received = transfer.received;
    lock.unlock();
    reply(to_json(Progress{id, received}));
}

void Receiver::finish(std::uint32_t id) {
    std::optional<Transfer> taken;
    {
        std::lock_guard lock(mutex_);
        const auto found = transfers_.find(id);
        if (found == transfers_.end()) return;
        taken = std::move(found->second);
        transfers_.erase(found);
    }
    if (taken->received != taken->size) {
        discard(*taken);
        fail(id, "incomplete transfer");
        return;
    }
    // On disk before the viewer hears that it is saved: data and metadata
    // synchronised, then the name it keeps.
    std::optional<std::string> failed;
    if (::fsync(taken->fd) != 0) failed = os_error_text(errno);
    if (::close(std::exchange(taken->fd, -1)) != 0 && !failed) failed = os_error_text(errno);
    if (!failed && ::rename(taken->part.c_str(), taken->dest.c_str()) != 0) failed = os_error_text(errno);
    if (failed) {
        logger()->warn("finalizing upload failed: {}", *failed);
        fail(id, "could not save file");
        return;
    }
    logger()->info("saved {}", veltor::fs::lossy_text(taken->dest));
    reply(to_json(Done{id, true, taken->received, veltor::fs::lossy_text(taken->dest.filename()), display_download_dir(),
                       std::nullopt}));
}

void Receiver::cancel(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    const auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    discard(found->second);
    transfers_.erase(found);
}

void Receiver::overrun(std::uint32_t id, std::string_view why) {
    std::optional<Transfer> taken;
    {
        std::lock_guard lock(mutex_);
        const auto found = transfers_.find(id);
        if (found == transfers_.end()) return;
        taken = std::move(found->second);
        transfers_.erase(found);
    }
    logger()->warn("write failed: {}", why);
    discard(*taken);
    // Nothing failed on the disk: it wrote slower than the data came in.
    fail(id, "disk write failed: the disk could not keep up");
}

void Receiver::abort_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, transfer] : transfers_) discard(transfer);
    transfers_.clear();
}

}  // namespace veltor_agent::sync
