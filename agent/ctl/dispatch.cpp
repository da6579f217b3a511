// The message handler of the control channel, the request task it starts
// for every complete request, and the dispatcher with its operation table.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <csignal>
#include <mutex>
#include <variant>

#include "ctl/channel.hpp"
#include "ctl/ops.hpp"

namespace veltor_agent::ctl {
namespace {

namespace asio = boost::asio;

struct Entry {
    std::string_view op;
    std::string_view scope;  // empty: none needed
    Operation run;
};

constexpr Entry kOperations[] = {
    {"ping", "", &ping},
    {"hello", "", &hello},
    {"exec", "exec", &exec},
    {"spawn", "exec", &spawn_job},
    {"job", "exec", &job_read},
    {"jobs", "exec", &jobs_list},
    {"kill", "exec", &job_kill},
    {"fs_list", "files", &fs_list},
    {"fs_stat", "files", &fs_stat},
    {"fs_read", "files", &fs_read},
    {"fs_write", "files", &fs_write},
    {"fs_rename", "files", &fs_rename},
    {"fs_remove", "files", &fs_remove},
    {"screenshot", "view", &screenshot},
    {"clip_get", "input", &clip_get},
    {"clip_set", "input", &clip_set},
};

const Entry* find_operation(std::string_view op) {
    for (const Entry& entry : kOperations) {
        if (entry.op == op) return &entry;
    }
    return nullptr;
}

constexpr std::string_view kRevokedForHost = "agent access was revoked";

// The agent's credential, read again from the store: revoked or expired
// credentials end the session.
asio::awaitable<bool> credential_still_valid(const Ctx& ctx) {
    if (!ctx.role.cred) co_return true;
    auto looking = run_blocking(*ctx.runtime.blocking, [id = *ctx.role.cred] { return agents::lookup(id).has_value(); });
    const auto found = co_await std::move(looking);
    co_return found.value_or(false);
}

Json reply_object(Reply reply) {
    if (!reply) return failure_json(reply.error());
    Json body = std::move(*reply);
    if (body.is_object() && !body.contains("ok")) body["ok"] = true;
    return body;
}

}  // namespace

asio::awaitable<Json> dispatch(CtxRef ctx, RequestRef request) {
    const std::string op = request->op();
    auto checking = credential_still_valid(*ctx);
    if (!co_await std::move(checking)) {
        ctx->outgoing.send(session::Outgoing::error(ctx->session_no, std::string(kRevokedForHost)));
        co_return failure_json(fail(codes::kRevoked, "this agent credential was revoked or has expired"));
    }
    const Entry* entry = find_operation(op);
    if (entry == nullptr) co_return failure_json(fail(codes::kUnknownOp, "unknown operation '" + op + "'"));
    if (!entry->scope.empty()) {
        if (auto missing = need(*ctx, entry->scope)) co_return failure_json(*missing);
    }
    auto running = entry->run(ctx, request);
    Reply reply = co_await std::move(running);
    co_return reply_object(std::move(reply));
}

asio::awaitable<void> serve(CtxRef ctx, std::uint32_t id, std::string bytes) {
    Json reply;
    try {
        auto parsed = Request::parse(bytes);
        bytes = {};  // the text is not needed beside its value
        if (!parsed) {
            reply = failure_json(fail(codes::kBadRequest, "request is not valid JSON"));
        } else {
            auto request = std::make_shared<const Request>(std::move(*parsed));
            auto dispatching = dispatch(ctx, std::move(request));
            reply = co_await std::move(dispatching);
        }
    } catch (const std::exception&) {
        // Out of memory or a fault of the runtime: the task failed, and the
        // agent still gets an answer.
        reply = failure_json(background_failure());
    }
    if (reply.is_object()) reply["id"] = id;
    send_reply(*ctx->channel, id, serialize(reply));
}

MessageHandler::MessageHandler(CtxRef ctx) : ctx_(std::move(ctx)), pending_(std::make_shared<Reassembler>()) {}

namespace {

// Answers `id` with `refusal` from the runtime, off the channel's thread.
void refuse(const CtxRef& ctx, std::uint32_t id, veltor::Error refusal) {
    asio::post(ctx->runtime.executor, [ctx, id, refusal = std::move(refusal)] {
        Json reply = failure_json(refusal);
        reply["id"] = id;
        send_reply(*ctx->channel, id, serialize(reply));
    });
}

}  // namespace

void MessageHandler::operator()(std::span<const std::uint8_t> message, bool text) const {
    if (text) {
        const std::uint32_t id = message.size() < kFrameHeader ? 0 : frame_id(message);
        refuse(ctx_, id, fail(codes::kBadRequest, "frames are binary messages: a text message is refused"));
        return;
    }
    auto outcome = pending_->add(message);
    if (auto* complete = std::get_if<Reassembler::Complete>(&outcome)) {
        asio::co_spawn(asio::make_strand(ctx_->runtime.executor), serve(ctx_, complete->id, std::move(complete->bytes)),
                       asio::detached);
    } else if (const auto* too_large = std::get_if<Reassembler::TooLarge>(&outcome)) {
        refuse(ctx_, too_large->id, fail(codes::kTooLarge, "request too large"));
    }
}

void ignore_write_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        std::signal(SIGXFSZ, SIG_IGN);
    });
}

}  // namespace veltor_agent::ctl
