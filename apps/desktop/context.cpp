#include "context.hpp"

namespace veltor_desktop {

veltor::Result<AppContext> build_context() {
    AppContext ctx;
#ifdef VELTORA_DESKTOP_DEV_URL
    ctx.dev_url = VELTORA_DESKTOP_DEV_URL;
#endif
    // Every unknown path is answered with the page, so a table without it
    // could serve nothing at all.
    if (!ctx.assets.get("/index.html")) {
        return veltor::Error("the embedded web interface has no readable /index.html");
    }
    return ctx;
}

}  // namespace veltor_desktop
