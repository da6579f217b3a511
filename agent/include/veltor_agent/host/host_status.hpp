// The device's identity and the process-wide host status that the host task
// shares with the shell: the identifier in use, the agent in session, the
// approver and the three flags.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace veltor_agent::host {

// A prompt that asks the person at the device. Destroying it withdraws the
// prompt; its answer may then still arrive and is ignored.
class PendingApproval {
public:
    virtual ~PendingApproval() = default;
};

// Called at most once, from any thread: true allows, false denies.
using ApprovalAnswer = std::function<void(bool allowed)>;

// The shell's approval callback. Given the requester's one-line label it
// starts a prompt and returns at once; it never blocks.
using ApproverFn = std::function<std::unique_ptr<PendingApproval>(std::string label, ApprovalAnswer answer)>;
using Approver = std::shared_ptr<const ApproverFn>;

// (state directory as text, that text + "/device_id").
std::pair<std::string, std::string> id_path();
std::string generate_device_id();
std::string device_id();
std::string reset_device_id();

std::string current_device_id();
void set_current_device_id(std::string id);
std::optional<std::string> agent_session();
void set_agent_session(std::optional<std::string> name);
void set_approver(Approver approver);
Approver approver();
void set_require_approval(bool required);

extern std::atomic<bool> IN_SESSION;
extern std::atomic<bool> REGISTERED;
extern std::atomic<bool> REQUIRE_APPROVAL;

}  // namespace veltor_agent::host
