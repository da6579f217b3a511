#include "platform/thread_priority.hpp"

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>

#include "veltor/log.hpp"

namespace veltor_agent::platform::priority {
namespace {

constexpr int kRealtimePriority = 3;
constexpr int kPathNice = -10;
// Linux maps a nice value n to the limit 20 - n.
constexpr long kNiceLimitBase = 20;
constexpr int kLowestNice = -20;

long soft_limit(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return 1'000'000;
    return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1'000'000));
}

bool holds_sys_nice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

pid_t this_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Only ever lowers the thread's nice value: a thread already above the
// target keeps its place.
Plan apply_nice(const Plan& plan) {
    if (plan.kind != Plan::Kind::Nice) return {};
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()));
    if (errno != 0) return {};
    if (now <= plan.value) return {Plan::Kind::Nice, now};
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()), plan.value) != 0) return {};
    return plan;
}

Plan apply(const Allowance& allowance) {
    const Plan plan = plan_for(allowance);
    if (plan.kind != Plan::Kind::RealTime) return apply_nice(plan);
    const sched_param param{plan.value};
    if (::pthread_setschedparam(::pthread_self(), SCHED_RR, &param) == 0) return plan;
    return apply_nice(plan_for({0, allowance.nice_limit, allowance.privileged}));
}

}  // namespace

Plan plan_for(const Allowance& allowance) {
    if (allowance.privileged) return {Plan::Kind::RealTime, kRealtimePriority};
    if (allowance.realtime_limit >= 1) {
        return {Plan::Kind::RealTime, static_cast<int>(std::min<long>(allowance.realtime_limit, kRealtimePriority))};
    }
    const long lowest = std::clamp<long>(kNiceLimitBase - allowance.nice_limit, kLowestNice, kNiceLimitBase);
    if (lowest >= 0) return {};
    return {Plan::Kind::Nice, static_cast<int>(std::max<long>(lowest, kPathNice))};
}

Allowance current_allowance() { return {soft_limit(RLIMIT_RTPRIO), soft_limit(RLIMIT_NICE), holds_sys_nice()}; }

Plan raise_this_thread() {
    const Plan applied = apply(current_allowance());
    static std::once_flag logged;
    std::call_once(logged, [&] {
        veltor::log::get("veltor_agent::priority")->debug("threads on the way from input to frame: {}", describe(applied));
    });
    return applied;
}

std::string describe(const Plan& plan) {
    switch (plan.kind) {
        case Plan::Kind::RealTime:
            return fmt::format("real-time round robin at priority {}", plan.value);
        case Plan::Kind::Nice:
            return fmt::format("nice {}", plan.value);
        case Plan::Kind::Unchanged:
            break;
    }
    return "unchanged (neither real-time scheduling nor a lower nice value is permitted)";
}

}  // namespace veltor_agent::platform::priority
