#include "platform/thread_priority.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <thread>

namespace {

using veltor_agent::platform::priority::Allowance;
using veltor_agent::platform::priority::Plan;
using veltor_agent::platform::priority::plan_for;
using veltor_agent::platform::priority::raise_this_thread;
using Kind = Plan::Kind;

TEST(ThreadPriorityPlanTest, TakesTheMostTheAllowanceGivesUpToTheTarget) {
    const struct {
        const char* name;
        Allowance allowance;
        Kind kind;
        int value;
    } cases[] = {
        {"privileged", {0, 0, true}, Kind::RealTime, 3},
        {"real-time limit above the target", {99, 0, false}, Kind::RealTime, 3},
        {"real-time limit below the target", {1, 0, false}, Kind::RealTime, 1},
        {"real-time limit wins over the nice limit", {2, 40, false}, Kind::RealTime, 2},
        {"nothing allowed", {0, 0, false}, Kind::Unchanged, 0},
        {"nice limit reaching only 0", {0, 20, false}, Kind::Unchanged, 0},
        {"nice limit reaching -5", {0, 25, false}, Kind::Nice, -5},
        {"nice limit past the target", {0, 40, false}, Kind::Nice, -10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Plan plan = plan_for(c.allowance);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.value, c.value);
    }
}

pid_t this_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the calling thread runs as `plan` says; `nice_before` is its nice
// value before the plan was applied.
bool runs_as(const Plan& plan, int nice_before) {
    const int policy = ::sched_getscheduler(0);
    sched_param param{};
    ::sched_getparam(0, &param);
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()));
    switch (plan.kind) {
        case Kind::RealTime:
            return policy == SCHED_RR && param.sched_priority == plan.value;
        case Kind::Nice:
            return policy == SCHED_OTHER && nice == plan.value;
        case Kind::Unchanged:
            return policy == SCHED_OTHER && nice == nice_before;
    }
    return false;
}

// The encoder's worker threads are started by the raised thread and must
// run the same way, or every frame waits for a worker that runs as any other.
TEST(ThreadPriorityTest, RaisedThreadAndThreadsItStartsRunAsReported) {
    bool raised_ok = false;
    bool child_ok = false;
    std::thread raised([&] {
        const int nice_before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()));
        const Plan plan = raise_this_thread();
        raised_ok = runs_as(plan, nice_before);
        std::thread child([&] { child_ok = runs_as(plan, nice_before); });
        child.join();
    });
    raised.join();
    EXPECT_TRUE(raised_ok);
    EXPECT_TRUE(child_ok);
}

bool drop_sys_nice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    data[CAP_TO_INDEX(CAP_SYS_NICE)].permitted &= ~CAP_TO_MASK(CAP_SYS_NICE);
    return ::syscall(SYS_capset, &header, data) == 0;
}

constexpr int kAsPlanned = 0;
constexpr int kOtherwise = 1;
constexpr int kCannotSetUp = 2;

// In a child process without the privilege and with the given limits: the
// thread gets what the limits allow, and nothing where they allow nothing.
int raise_with_limits(rlim_t realtime_limit, rlim_t nice_limit, Kind expected_kind, int expected_value) {
    const rlimit realtime{realtime_limit, realtime_limit};
    const rlimit nice{nice_limit, nice_limit};
    if (!drop_sys_nice() || ::setrlimit(RLIMIT_RTPRIO, &realtime) != 0 || ::setrlimit(RLIMIT_NICE, &nice) != 0) {
        return kCannotSetUp;
    }
    const int nice_before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()));
    if (::sched_getscheduler(0) != SCHED_OTHER) return kCannotSetUp;
    const Plan plan = raise_this_thread();
    if (plan.kind != expected_kind || plan.value != expected_value) return kOtherwise;
    return runs_as(plan, nice_before) ? kAsPlanned : kOtherwise;
}

TEST(ThreadPriorityTest, WithoutPrivilegeTheLimitsDecideAndNothingIsForced) {
    const struct {
        const char* name;
        rlim_t realtime_limit, nice_limit;
        Kind kind;
        int value;
    } cases[] = {
        {"no limits: the thread is left as it is", 0, 0, Kind::Unchanged, 0},
        {"a real-time limit of 2", 2, 0, Kind::RealTime, 2},
        {"a nice limit of 25", 0, 25, Kind::Nice, -5},
    };
    // Raising a limit takes a privilege of its own that a container may
    // withhold; such cases are left out, not failed.
    std::string left_out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(raise_with_limits(c.realtime_limit, c.nice_limit, c.kind, c.value));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == kCannotSetUp) {
            left_out += std::string(left_out.empty() ? "" : "; ") + c.name;
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), kAsPlanned);
    }
    if (!left_out.empty()) std::cout << "left out, cannot be set up here: " << left_out << "\n";
}

}  // namespace
