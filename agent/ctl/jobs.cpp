// Background jobs: "spawn" starts a command whose output goes to a log file
// in the state directory and answers at once; "job", "jobs" and "kill" read,
// list and end them. Jobs belong to the host process, not to a session.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "ctl/exec.hpp"
#include "ctl/jobs.hpp"
#include "ctl/ops.hpp"
#include "veltor/crypto.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/access/agents.hpp"
#include "veltor_agent/host/state_dir.hpp"

namespace veltor_agent::ctl {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = platform::process;
using process::UniqueFd;

// A job's log holds everything its command printed, secrets included.
constexpr mode_t kLogMode = 0600;
// Logs not written for this long go when the next job starts.
constexpr std::int64_t kLogLifetimeSeconds = 72 * 3600;
constexpr std::uint64_t kDefaultReadMax = 65536;
constexpr std::uint64_t kReadMaxLimit = 262144;

// The state of one job, shared by its table entry and its waiter. The waiter
// reaps the process only under this lock, and "kill" signals only under it
// while the job still runs, so a signal can never reach a reused process id.
struct JobState {
    std::mutex mutex;
    bool running = true;
    process::ExitStatus exit;
    int pidfd = -1;  // open while running
};

struct Job {
    std::string command;
    fs::path log;
    std::shared_ptr<JobState> state;
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
};

struct JobTable {
    std::mutex mutex;
    std::map<std::uint32_t, Job> jobs;
};

JobTable& job_table() {
    static JobTable table;
    return table;
}

std::atomic<std::uint32_t> next_job{1};

std::error_code last_error() { return {errno, std::system_category()}; }

Json state_json(const JobState& state) {
    if (state.running) return Json{{"state", "running"}};
    const auto number = [](const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); };
    return Json{{"state", "exited"}, {"exit_code", number(state.exit.code)}, {"signal", number(state.exit.signal)}};
}

Json state_of(const Job& job) {
    std::lock_guard lock(job.state->mutex);
    return state_json(*job.state);
}

void prune_job_logs(const fs::path& dir) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    const auto now = static_cast<std::int64_t>(agents::unix_now());
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::int64_t modified = st.st_mtim.tv_sec;
        if (modified > now || now - modified <= kLogLifetimeSeconds) continue;
        (void)::unlinkat(::dirfd(listing), entry->d_name, 0);  // a folder stays
    }
    ::closedir(listing);
}

veltor::Result<UniqueFd> create_log(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kLogMode));
    if (!fd) return io_fail(last_error());
    // A file that was there before keeps its old mode through O_CREAT.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_fail(last_error());
    if ((st.st_mode & 07777) != kLogMode && ::fchmod(fd.get(), kLogMode) != 0) return io_fail(last_error());
    return fd;
}

struct Started {
    process::Child child;
    std::string log;
};

// Steps of "spawn" that touch the file system, from the jobs folder to the
// started process.
veltor::Result<Started> start_job(const Ctx& ctx, const Prepared& prepared, std::uint32_t id) {
    const fs::path dir = jobs_dir();
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return io_fail(error);
    prune_job_logs(dir);
    const fs::path log = dir / (std::to_string(id) + "-" + veltor::crypto::random_hex(3) + ".log");
    auto output = create_log(log);
    if (!output) return std::move(output).error();
    audit(ctx, "spawn job " + std::to_string(id) + ": " + prepared.command);
    UniqueFd second(::fcntl(output->get(), F_DUPFD_CLOEXEC, 0));
    if (!second) return io_fail(last_error());
    Started started{{}, log.native()};
    if (const auto failed = process::spawn(
            command_for(prepared, process::Stdio::null(), process::Stdio::to(second.get()),
                        process::Stdio::to(output->get())),
            started.child)) {
        return fail(codes::kSpawn, "could not start the shell: " + os_error_text(failed));
    }
    return started;
}

asio::awaitable<void> job_waiter(asio::posix::stream_descriptor pidfd, std::shared_ptr<JobState> state) {
    auto [error] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;  // the runtime is going away
    std::lock_guard lock(state->mutex);
    std::optional<process::ExitStatus> status;
    const auto failed = process::reap(pidfd.native_handle(), /*wait=*/true, status);
    state->running = false;
    state->exit = failed || !status ? process::ExitStatus{} : *status;
    state->pidfd = -1;
}

std::optional<std::uint32_t> job_number(const Request& request) {
    const auto job = request.uint("job");
    if (!job) return std::nullopt;
    return static_cast<std::uint32_t>(*job);
}

veltor::Error job_required() { return fail(codes::kBadRequest, "'job' is required"); }

Reply read_log(const Request& request, std::uint32_t job) {
    std::string command;
    fs::path log;
    Json state;
    {
        auto& table = job_table();
        std::lock_guard lock(table.mutex);
        const auto found = table.jobs.find(job);
        if (found == table.jobs.end()) {
            return fail(codes::kNotFound,
                        "no job " + std::to_string(job) + " (jobs are forgotten when the host restarts)");
        }
        state = state_of(found->second);
        command = found->second.command;
        log = found->second.log;
    }
    struct stat st {};
    const std::uint64_t size = ::stat(log.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::uint64_t max = std::clamp<std::uint64_t>(request.uint("max").value_or(kDefaultReadMax), 1, kReadMaxLimit);
    const auto asked = request.uint("offset");
    const std::uint64_t offset = asked ? std::min(*asked, size) : (size < max ? 0 : size - max);

    UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return io_fail(last_error());
    std::string output(max, '\0');
    std::size_t n = 0;
    while (n < max) {
        const ssize_t got = ::pread(fd.get(), output.data() + n, max - n, static_cast<off_t>(offset + n));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_fail(last_error());
        }
        n += static_cast<std::size_t>(got);
    }
    output.resize(n);
    state["command"] = command;
    state["output"] = veltor::utf8::lossy(output);
    state["offset"] = offset;
    state["next_offset"] = offset + n;
    state["size"] = size;
    return state;
}

Reply kill_now(const Ctx& ctx, std::uint32_t job) {
    auto& table = job_table();
    std::lock_guard lock(table.mutex);
    const auto found = table.jobs.find(job);
    if (found == table.jobs.end()) return fail(codes::kNotFound, "no job " + std::to_string(job));
    JobState& state = *found->second.state;
    std::lock_guard state_lock(state.mutex);
    if (state.running) {
        audit(ctx, "kill job " + std::to_string(job));
        process::kill_tree(static_cast<pid_t>(found->second.pid), state.pidfd);
    }
    return Json{{"job", job}};
}

}  // namespace

fs::path jobs_dir() { return state_dir() / "jobs"; }

asio::awaitable<Reply> spawn_job(CtxRef ctx, RequestRef request) {
    auto preparing = on_blocking_pool(*ctx, [ctx, request] { return prepare(*ctx, *request); });
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::move(prepared).error();
    const std::uint32_t id = next_job.fetch_add(1);
    auto starting = on_blocking_pool(*ctx, [ctx, prepared = *prepared, id] { return start_job(*ctx, prepared, id); });
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started).error();

    auto state = std::make_shared<JobState>();
    state->pidfd = started->child.pidfd.get();
    const auto pid = static_cast<std::uint32_t>(started->child.pid);
    asio::co_spawn(asio::make_strand(ctx->runtime.executor),
                   job_waiter(asio::posix::stream_descriptor(ctx->runtime.executor, started->child.pidfd.release()),
                              state),
                   asio::detached);
    {
        auto& table = job_table();
        std::lock_guard lock(table.mutex);
        table.jobs.emplace(id, Job{prepared->command, started->log,
                                   state, pid, agents::unix_now()});
    }
    co_return Json{{"job", id}, {"pid", pid}};
}

asio::awaitable<Reply> job_read(CtxRef ctx, RequestRef request) {
    const auto job = job_number(*request);
    if (!job) co_return job_required();
    auto reading = on_blocking_pool(*ctx, [request, job = *job] { return read_log(*request, job); });
    co_return co_await std::move(reading);
}

asio::awaitable<Reply> jobs_list(CtxRef, RequestRef) {
    Json list = Json::array();
    auto& table = job_table();
    std::lock_guard lock(table.mutex);
    for (const auto& [id, job] : table.jobs) {  // the map is ordered by job number
        Json entry = state_of(job);
        entry["job"] = id;
        entry["command"] = job.command;
        entry["started"] = job.started;
        list.push_back(std::move(entry));
    }
    co_return Json{{"jobs", std::move(list)}};
}

asio::awaitable<Reply> job_kill(CtxRef ctx, RequestRef request) {
    const auto job = job_number(*request);
    if (!job) co_return job_required();
    auto killing = on_blocking_pool(*ctx, [ctx, job = *job] { return kill_now(*ctx, job); });
    co_return co_await std::move(killing);
}

}  // namespace veltor_agent::ctl
