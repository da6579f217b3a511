#include "runtime.hpp"

#include <utility>

namespace veltor_desktop {

class Runtime::Handle final : public HostTask {
public:
    Handle(Runtime& runtime, std::uint64_t generation) : runtime_(&runtime), generation_(generation) {}
    ~Handle() override { cancel(); }

    void cancel() override {
        Runtime* runtime = std::exchange(runtime_, nullptr);
        if (runtime == nullptr) return;
        std::lock_guard lock(runtime->mutex_);
        // A later start already cancelled this task and runs its own.
        if (runtime->generation_ != generation_) return;
        runtime->host_.abort();
    }

private:
    Runtime* runtime_;
    const std::uint64_t generation_;
};

Runtime::Runtime(unsigned threads) : host_(veltor_agent::HostRuntime::Options{.workers = threads}) {}

Runtime::Runtime(veltor_agent::HostRuntime::Options options) : host_(std::move(options)) {}

std::unique_ptr<HostTask> Runtime::start_host_task(HostTaskArgs args) {
    std::lock_guard lock(mutex_);
    host_.replace(veltor_agent::HostSettings{std::move(args.server_url), std::move(args.device_id),
                                           std::move(args.password), args.cfg});
    return std::make_unique<Handle>(*this, ++generation_);
}

}  // namespace veltor_desktop
