// "screenshot", "clip_get" and "clip_set": the screen and the clipboard, each
// reached on the pool for blocking work while the request's task waits.
#include <utility>

#include "ctl/desktop_ops.hpp"
#include "ctl/ops.hpp"
#include "veltor/crypto.hpp"

namespace veltor_agent::ctl {
namespace {

namespace asio = boost::asio;

// A blocking job that ended abnormally answers with the operation's own code.
constexpr const char* kJobEnded = "background task failed";

Reply screenshot_reply(const pipeline::PipelineConfig& cfg, std::optional<std::uint64_t> max_width,
                       std::optional<std::uint64_t> quality) {
    auto taken = desktop::screenshot(cfg, max_width, quality);
    if (!taken) return std::move(taken).error();
    const shot::Shot& shot = *taken;
    Json body = Json::object();
    body["format"] = "jpeg";
    body["width"] = shot.width;
    body["height"] = shot.height;
    body["src_width"] = shot.src_width;
    body["src_height"] = shot.src_height;
    body["data"] = veltor::crypto::base64_encode(shot.jpeg);
    return body;
}

Reply clip_get_reply() {
    auto read = desktop::clipboard_text();
    if (!read) return std::move(read).error();
    Json body = Json::object();
    body["text"] = std::move(*read);
    return body;
}

}  // namespace

asio::awaitable<Reply> screenshot(CtxRef ctx, RequestRef request) {
    auto capturing = run_blocking(*ctx->runtime.blocking, [cfg = ctx->config, width = request->uint("max_width"),
                                                           quality = request->uint("quality")] {
        return screenshot_reply(cfg, width, quality);
    });
    auto reply = co_await std::move(capturing);
    if (!reply) co_return fail(codes::kCapture, kJobEnded);
    co_return std::move(*reply);
}

asio::awaitable<Reply> clip_get(CtxRef ctx, RequestRef) {
    auto reading = run_blocking(*ctx->runtime.blocking, [] { return clip_get_reply(); });
    auto reply = co_await std::move(reading);
    if (!reply) co_return fail(codes::kClipboard, kJobEnded);
    co_return std::move(*reply);
}

asio::awaitable<Reply> clip_set(CtxRef ctx, RequestRef request) {
    auto text = request->s("text");
    if (!text) co_return std::move(text).error();
    auto writing = run_blocking(*ctx->runtime.blocking, [ctx, text = std::move(*text)]() mutable -> Reply {
        // Recorded before the clipboard is touched: the record stays when the write fails.
        audit(*ctx, desktop::clip_set_record(text));
        auto written = desktop::set_clipboard_text(std::move(text));
        if (!written) return written.error();
        return Json::object();
    });
    auto reply = co_await std::move(writing);
    if (!reply) co_return fail(codes::kClipboard, kJobEnded);
    co_return std::move(*reply);
}

}  // namespace veltor_agent::ctl
