// Update checks while window "main" has no page to make them: a program kept
// in the tray, as a start at login is, still learns of an update, and the
// page shows what was found when the window opens.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "veltor/error.hpp"

namespace veltor_desktop {

class UpdateWatch {
public:
    // An offered update as the page is given it (JSON), or none.
    using Check = std::function<boost::asio::awaitable<veltor::Result<std::optional<std::string>>>()>;

    UpdateWatch(boost::asio::any_io_executor executor, std::chrono::milliseconds period, Check check);
    ~UpdateWatch();
    UpdateWatch(const UpdateWatch&) = delete;
    UpdateWatch& operator=(const UpdateWatch&) = delete;

    // Window "main" has no page (it never had one, or let it go): a check
    // every period from now on, until it has one again.
    void page_gone();
    void page_opened();

    // The offer the last check found while no page was open, handed over
    // once.
    std::optional<std::string> take_offer();

    // The updater's check with the program's own settings.
    static Check configured_check();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace veltor_desktop
