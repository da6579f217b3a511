// update_check and update_install: the updater's tasks on the shared
// runtime. They answer the page when they end; the installation carries its
// download progress to every page as "update://progress" and, once the new
// bundle is in place, restarts into it instead of answering.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <spdlog/spdlog.h>

#include "commands/command.hpp"
#include "update/config.hpp"
#include "update/update.hpp"
#include "update_watch.hpp"
#include "veltor_agent/host/runtime.hpp"

namespace veltor_desktop::commands {
namespace {

namespace asio = boost::asio;

constexpr const char* kProgressEvent = "update://progress";

// Failures reach the page as their text alone.
Outcome failed(const veltor::Error& error) { return veltor::Error(error.full()); }

// The record is the updater's own text, its keys in the order the page is
// given them; parsing into the ordered type keeps that order.
Value as_value(const std::string& record) { return Value::parse(record); }

// The settings are taken by value: the task's frame keeps them for as long
// as the updater refers to them.
asio::awaitable<void> check(update::Settings settings, Respond reply) {
    const auto offer = co_await update::update_check(settings);
    if (!offer) co_return reply(failed(offer.error()));
    reply(*offer ? as_value(update::to_json(**offer)) : Value(nullptr));
}

asio::awaitable<void> install(update::Settings settings, Shell& shell, Respond reply) {
    const auto bundle = update::running_bundle();
    if (!bundle) co_return reply(failed(bundle.error()));
    const update::InstallHooks hooks{
        [&shell](const update::Progress& progress) {
            shell.emit_event(kProgressEvent, as_value(update::to_json(progress)));
        },
        // The restart waits on the main thread until the pages have the
        // "installing" event; the command answers only if it fails, when
        // the new bundle is in place and the next start runs it.
        [&shell, &bundle, reply] {
            shell.restart([target = *bundle, reply] {
                // The process is replaced as it stands: what the log holds
                // must reach its file first.
                spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
                const veltor::Error why = update::restart(target);
                reply(veltor::Error("the update was installed, but the new version could not be started (" +
                                    why.full() + "); restart Veltora"));
            });
        },
    };
    const auto installed = co_await update::update_install(settings, *bundle, hooks);
    if (!installed) reply(failed(installed.error()));
}

// Each task on a strand of its own: the runtime has several threads, and a
// request's deadline timers must not fire beside the request they cancel.
template <typename Task>
void spawn(Context& ctx, Task task) {
    asio::co_spawn(asio::make_strand(ctx.runtime.executor()), std::move(task), asio::detached);
}

void update_check(const NoArgs&, Context& ctx, Respond reply) {
    // What the shell found while the window had no page is the page's first
    // answer, so that it shows even when the server has gone quiet since.
    if (ctx.update_watch != nullptr) {
        if (auto held = ctx.update_watch->take_offer()) return reply(as_value(*held));
    }
    spawn(ctx, check(update::configured_settings(), std::move(reply)));
}

void update_install(const NoArgs&, Context& ctx, Respond reply) {
    spawn(ctx, install(update::configured_settings(), ctx.shell, std::move(reply)));
}

// Both run as tasks on the runtime, so that a slow server holds up neither
// the window nor the page.
const Registered registered_update_check{command<NoArgs>("update_check", Runs::Task, kNoFields, update_check)};
const Registered registered_update_install{command<NoArgs>("update_install", Runs::Task, kNoFields, update_install)};

}  // namespace
}  // namespace veltor_desktop::commands
