// The clipboard on X11: the CLIPBOARD selection, through xcb (no Xlib, whose
// I/O error handler would end the process when the X server goes away).
//
// X11 keeps no clipboard content of its own: a text lives in the program that
// owns the selection and is gone when that program disconnects. So one
// process-wide owner per display, with its own connection, hidden window and
// thread, holds what we write and hands it to other programs for as long as
// the process runs or until another program takes the selection, whichever
// session or request wrote it. Reading another owner's text is a conversation
// with that owner, bounded by deadlines so that an owner that never answers
// cannot hold up the caller; reading our own text needs no conversation.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard.hpp"
#include "veltor/env.hpp"
#include "veltor/utf8.hpp"
#include "veltor_agent/platform/thread_name.hpp"
#include "xcb_connection.hpp"

namespace veltor_agent::platform {
namespace {

using Clock = std::chrono::steady_clock;
using x11::Connection;
using x11::Owned;

// Texts above this size go to other programs in pieces (the INCR protocol):
// many clients read a property only up to what fits into one request of a
// server without BIG-REQUESTS, 256 KiB.
constexpr std::size_t kIncrPiece = 256 * 1024;
// The bytes of a ChangeProperty request besides its data, with the longer
// header that BIG-REQUESTS adds.
constexpr std::size_t kChangePropertyHeader = 28;

// Server times are milliseconds that wrap around after 49 days.
bool earlier(xcb_timestamp_t a, xcb_timestamp_t b) { return static_cast<std::int32_t>(a - b) < 0; }

ClipboardError fault(ClipboardFault kind) { return ClipboardError{kind, {}}; }
ClipboardError other(std::string detail) { return ClipboardError{ClipboardFault::Other, std::move(detail)}; }

// Latin-1 (the STRING type) to UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xc0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3f));
        }
    }
    return out;
}

// UTF-8 to Latin-1; characters that Latin-1 lacks become "?".
std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = veltor::utf8::decode(text, i, &code);
        out += length != 0 && code <= 0xff ? static_cast<char>(code) : '?';
        i += length != 0 ? length : 1;
    }
    return out;
}

struct Atoms {
    xcb_atom_t clipboard = XCB_NONE;
    xcb_atom_t targets = XCB_NONE;
    xcb_atom_t timestamp = XCB_NONE;
    xcb_atom_t utf8_string = XCB_NONE;
    xcb_atom_t text = XCB_NONE;
    xcb_atom_t incr = XCB_NONE;
    // Our window's property that other owners write their text into.
    xcb_atom_t transfer = XCB_NONE;
    // Our window's property that we touch to learn the server's time.
    xcb_atom_t stamp = XCB_NONE;
};

std::optional<Atoms> intern_atoms(xcb_connection_t* conn) {
    Atoms atoms;
    const std::array<std::pair<const char*, xcb_atom_t*>, 8> names = {{
        {"CLIPBOARD", &atoms.clipboard},
        {"TARGETS", &atoms.targets},
        {"TIMESTAMP", &atoms.timestamp},
        {"UTF8_STRING", &atoms.utf8_string},
        {"TEXT", &atoms.text},
        {"INCR", &atoms.incr},
        {"VELTOR_CLIPBOARD", &atoms.transfer},
        {"VELTOR_STAMP", &atoms.stamp},
    }};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        cookies[i] = xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(names[i].first)), names[i].first);
    }
    bool all = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, cookies[i], nullptr));
        if (reply) {
            *names[i].second = reply->atom;
        } else {
            all = false;
        }
    }
    if (!all) return std::nullopt;
    return atoms;
}

struct Job {
    enum class Kind { Read, Write };
    Kind kind = Kind::Read;
    std::string text;  // what a write puts on the clipboard
    ClipboardDeadlines deadlines;
    Clock::time_point until;  // the whole job's deadline
    std::promise<ClipboardResult<std::string>> done;
};

// A text that another program reads from us in pieces.
struct Sending {
    xcb_window_t requestor = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
};

// The owner of one display's CLIPBOARD selection and the reader of other
// owners' texts. Every X request is made on its own thread, which also
// answers other programs; callers hand it jobs.
class SelectionService {
public:
    static ClipboardResult<std::shared_ptr<SelectionService>> connect(const std::string& display) {
        int screen_number = 0;
        Connection conn(xcb_connect(display.c_str(), &screen_number));
        if (xcb_connection_has_error(conn.get()) != 0) return fault(ClipboardFault::NotSupported);
        const xcb_screen_t* screen = x11::screen_of(conn.get(), screen_number);
        const auto atoms = screen != nullptr ? intern_atoms(conn.get()) : std::nullopt;
        if (!atoms) return other("the X display " + display + " did not answer");
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return other(std::string("cannot create an event descriptor: ") + std::strerror(errno));
        return std::shared_ptr<SelectionService>(new SelectionService(display, std::move(conn), *screen, *atoms, wake));
    }

    ~SelectionService() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        ::close(wake_fd_);
    }

    SelectionService(const SelectionService&) = delete;
    SelectionService& operator=(const SelectionService&) = delete;

    const std::string& display() const { return display_; }

    bool alive() const {
        std::lock_guard lock(mutex_);
        return alive_;
    }

    // Our own text while we own the selection.
    std::optional<std::string> own_text() const {
        std::lock_guard lock(mutex_);
        if (!owned_) return std::nullopt;
        return *owned_;
    }

    std::future<ClipboardResult<std::string>> submit(Job::Kind kind, std::string text,
                                                     const ClipboardDeadlines& deadlines) {
        Job job{kind, std::move(text), deadlines, Clock::now() + deadlines.whole, {}};
        auto result = job.done.get_future();
        {
            std::lock_guard lock(mutex_);
            if (!alive_) {
                job.done.set_value(lost());
                return result;
            }
            jobs_.push_back(std::move(job));
        }
        wake();
        return result;
    }

private:
    SelectionService(std::string display, Connection conn, const xcb_screen_t& screen, const Atoms& atoms, int wake_fd)
        : display_(std::move(display)), conn_(std::move(conn)), atoms_(atoms), wake_fd_(wake_fd) {
        xcb_connection_t* c = conn_.get();
        window_ = xcb_generate_id(c);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen.root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        const std::size_t max_request = std::size_t{xcb_get_maximum_request_length(c)} * 4;
        piece_ = std::min(kIncrPiece, max_request - kChangePropertyHeader);
        xcb_flush(c);
        thread_ = std::thread([this] {
            name_this_thread("veltor-selowner");
            run();
        });
    }

    ClipboardError lost() const { return other("the connection to the X display " + display_ + " was lost"); }

    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

    // --- The thread ---------------------------------------------------------

    void run() {
        xcb_connection_t* c = conn_.get();
        for (;;) {
            if (stopping()) break;
            if (!current_) take_job();
            drain_events();
            if (xcb_connection_has_error(c) != 0) break;
            expire(Clock::now());
            if (!current_ && has_jobs()) continue;
            xcb_flush(c);
            std::array<pollfd, 2> fds{{{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
            const int polled = ::poll(fds.data(), fds.size(), poll_timeout());
            if (polled < 0 && errno != EINTR) break;
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
            }
        }
        shut_down();
    }

    bool has_jobs() const {
        std::lock_guard lock(mutex_);
        return !jobs_.empty();
    }

    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void take_job() {
        std::optional<Job> job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) return;
            job.emplace(std::move(jobs_.front()));
            jobs_.pop_front();
        }
        start(std::move(*job));
    }

    void shut_down() {
        std::deque<Job> left;
        {
            std::lock_guard lock(mutex_);
            alive_ = false;
            owned_.reset();
            left.swap(jobs_);
        }
        if (current_) finish(lost());
        for (auto& job : left) job.done.set_value(lost());
        // Disconnecting gives the selection up; the text goes with it.
        conn_.reset();
    }

    int poll_timeout() const {
        std::optional<Clock::time_point> next;
        const auto consider = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
        if (current_) consider(step_deadline_);
        for (const auto& sending : sending_) consider(sending.deadline);
        if (!next) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    void drain_events() {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_.get())) {
            const Owned<xcb_generic_event_t> event(raw);
            switch (event->response_type & 0x7f) {
            case XCB_SELECTION_REQUEST:
                serve(*reinterpret_cast<const xcb_selection_request_event_t*>(raw));
                break;
            case XCB_SELECTION_NOTIFY:
                on_converted(*reinterpret_cast<const xcb_selection_notify_event_t*>(raw));
                break;
            case XCB_SELECTION_CLEAR:
                on_cleared(*reinterpret_cast<const xcb_selection_clear_event_t*>(raw));
                break;
            case XCB_PROPERTY_NOTIFY:
                on_property(*reinterpret_cast<const xcb_property_notify_event_t*>(raw));
                break;
            default:
                // Errors of requests whose replies we do not wait for, such as
                // writes to a requestor window that has gone: its transfer ends
                // at its deadline.
                break;
            }
        }
    }

    void expire(Clock::time_point now) {
        if (current_ && now >= step_deadline_) finish(fault(ClipboardFault::Occupied));
        std::erase_if(sending_, [&](const Sending& sending) {
            if (now < sending.deadline) return false;
            stop_watching(sending.requestor);
            return true;
        });
    }

    // --- Jobs ---------------------------------------------------------------

    enum class Phase { Stamping, Converting, Receiving };

    void start(Job job) {
        current_.emplace(std::move(job));
        const Clock::time_point now = Clock::now();
        if (now >= current_->until) {
            finish(fault(ClipboardFault::Occupied));
            return;
        }
        if (current_->kind == Job::Kind::Write) {
            // SetSelectionOwner wants the server's time of the event that
            // caused it; a zero-length append to our own property yields one.
            phase_ = Phase::Stamping;
            step_deadline_ = std::min(now + current_->deadlines.answer, current_->until);
            xcb_change_property(conn_.get(), XCB_PROP_MODE_APPEND, window_, atoms_.stamp, XCB_ATOM_STRING, 8, 0,
                                nullptr);
            return;
        }
        if (auto own = own_text()) {
            finish(std::move(*own));
            return;
        }
        const Owned<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(conn_.get(), xcb_get_selection_owner(conn_.get(), atoms_.clipboard), nullptr));
        if (!owner) {
            finish(lost());
            return;
        }
        if (owner->owner == XCB_NONE || owner->owner == window_) {
            finish(fault(ClipboardFault::NotAvailable));
            return;
        }
        targets_tried_ = 0;
        convert();
    }

    // Text in the form the owner offers first: UTF-8, else Latin-1.
    void convert() {
        const std::array<xcb_atom_t, 2> wanted = {atoms_.utf8_string, XCB_ATOM_STRING};
        if (targets_tried_ == wanted.size()) {
            finish(fault(ClipboardFault::NotAvailable));
            return;
        }
        phase_ = Phase::Converting;
        received_.clear();
        step_deadline_ = std::min(Clock::now() + current_->deadlines.answer, current_->until);
        xcb_delete_property(conn_.get(), window_, atoms_.transfer);
        xcb_convert_selection(conn_.get(), window_, atoms_.clipboard, wanted[targets_tried_++], atoms_.transfer,
                              XCB_CURRENT_TIME);
    }

    void finish(ClipboardResult<std::string> result) {
        if (current_->kind == Job::Kind::Read) xcb_delete_property(conn_.get(), window_, atoms_.transfer);
        current_->done.set_value(std::move(result));
        current_.reset();
        received_.clear();
        received_.shrink_to_fit();
    }

    void on_converted(const xcb_selection_notify_event_t& event) {
        if (!current_ || phase_ != Phase::Converting || event.requestor != window_ ||
            event.selection != atoms_.clipboard) {
            return;
        }
        if (event.property == XCB_NONE) {
            convert();  // not offered in this form
            return;
        }
        auto property = take_property();
        if (!property) {
            finish(lost());
            return;
        }
        if (property->type == atoms_.incr) {
            // The owner now writes the text in pieces, each after we deleted
            // the one before; an empty piece ends it.
            phase_ = Phase::Receiving;
            received_type_ = XCB_NONE;
            step_deadline_ = std::min(Clock::now() + current_->deadlines.answer, current_->until);
            return;
        }
        if (property->type != atoms_.utf8_string && property->type != XCB_ATOM_STRING) {
            // Some owners answer every request with whatever they hold.
            convert();
            return;
        }
        received_type_ = property->type;
        received_ = std::move(property->bytes);
        finish(decoded(property->format));
    }

    void on_piece() {
        auto property = take_property();
        if (!property) {
            finish(lost());
            return;
        }
        if (property->bytes.empty()) {
            finish(decoded(8));
            return;
        }
        if (property->format != 8 || (received_type_ != XCB_NONE && property->type != received_type_)) {
            finish(fault(ClipboardFault::Conversion));
            return;
        }
        received_type_ = property->type;
        received_ += property->bytes;
        step_deadline_ = std::min(Clock::now() + current_->deadlines.answer, current_->until);
    }

    ClipboardResult<std::string> decoded(std::uint8_t format) {
        if (format != 8) return fault(ClipboardFault::Conversion);
        if (received_type_ == atoms_.utf8_string) {
            if (!veltor::utf8::is_valid(received_)) return fault(ClipboardFault::Conversion);
            return std::move(received_);
        }
        if (received_type_ == XCB_ATOM_STRING) return latin1_to_utf8(received_);
        return fault(ClipboardFault::Conversion);
    }

    struct Property {
        xcb_atom_t type = XCB_NONE;
        std::uint8_t format = 0;
        std::string bytes;
    };

    // Reads and deletes our transfer property; the deletion tells an owner
    // sending in pieces to send the next one.
    std::optional<Property> take_property() {
        xcb_connection_t* c = conn_.get();
        const Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c, xcb_get_property(c, 1, window_, atoms_.transfer, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
            nullptr));
        if (!reply) return std::nullopt;
        const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
        const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
        return Property{reply->type, reply->format, std::string(data, length)};
    }

    void take_selection(xcb_timestamp_t time) {
        xcb_connection_t* c = conn_.get();
        taken_at_ = static_cast<std::uint16_t>(xcb_set_selection_owner(c, window_, atoms_.clipboard, time).sequence);
        const Owned<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_.clipboard), nullptr));
        if (!owner) {
            finish(lost());
            return;
        }
        // Another program that took the selection with a later time keeps it.
        if (owner->owner != window_) {
            finish(fault(ClipboardFault::Occupied));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            owned_ = std::make_shared<const std::string>(std::move(current_->text));
        }
        own_time_ = time;
        finish(std::string());
    }

    void on_cleared(const xcb_selection_clear_event_t& event) {
        if (event.selection != atoms_.clipboard || event.owner != window_) return;
        // The server numbers events with the last request it had carried out:
        // a clear from before we took the selection again ends nothing.
        if (static_cast<std::int16_t>(static_cast<std::uint16_t>(event.sequence - taken_at_)) < 0) return;
        std::lock_guard lock(mutex_);
        owned_.reset();
    }

    void on_property(const xcb_property_notify_event_t& event) {
        if (event.window != window_) {
            if (event.state == XCB_PROPERTY_DELETE) send_next_piece(event.window, event.atom);
            return;
        }
        if (!current_ || event.state != XCB_PROPERTY_NEW_VALUE) return;
        if (phase_ == Phase::Stamping && event.atom == atoms_.stamp) {
            take_selection(event.time);
        } else if (phase_ == Phase::Receiving && event.atom == atoms_.transfer) {
            on_piece();
        }
    }

    // --- Serving other programs ---------------------------------------------

    void serve(const xcb_selection_request_event_t& request) {
        // Clients from before ICCCM name no property: the target serves as one.
        const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        std::shared_ptr<const std::string> text;
        {
            std::lock_guard lock(mutex_);
            text = owned_;
        }
        const bool ours = request.selection == atoms_.clipboard && request.owner == window_ && text &&
                          (request.time == XCB_CURRENT_TIME || !earlier(request.time, own_time_));
        const bool answered = ours && answer(request.requestor, property, request.target, text);

        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = answered ? property : XCB_NONE;
        xcb_send_event(conn_.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
    }

    bool answer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target,
                const std::shared_ptr<const std::string>& text) {
        xcb_connection_t* c = conn_.get();
        if (target == atoms_.targets) {
            const std::array<xcb_atom_t, 5> offered = {atoms_.targets, atoms_.timestamp, atoms_.utf8_string,
                                                       atoms_.text, XCB_ATOM_STRING};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(offered.size()), offered.data());
            return true;
        }
        if (target == atoms_.timestamp) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &own_time_);
            return true;
        }
        if (target == atoms_.utf8_string || target == atoms_.text) {
            put_text(requestor, property, atoms_.utf8_string, text);
            return true;
        }
        if (target == XCB_ATOM_STRING) {
            put_text(requestor, property, XCB_ATOM_STRING, std::make_shared<const std::string>(utf8_to_latin1(*text)));
            return true;
        }
        return false;
    }

    void put_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                  std::shared_ptr<const std::string> text) {
        xcb_connection_t* c = conn_.get();
        if (text->size() <= piece_) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                static_cast<std::uint32_t>(text->size()), text->data());
            return;
        }
        // Watch the requestor's properties before telling it: its deletion of
        // the INCR property asks for the first piece.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &events);
        const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(text->size(), UINT32_MAX));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
        std::erase_if(sending_, [&](const Sending& s) { return s.requestor == requestor && s.property == property; });
        sending_.push_back(Sending{requestor, property, type, std::move(text), 0, Clock::now() + kSendingPatience});
    }

    void send_next_piece(xcb_window_t requestor, xcb_atom_t property) {
        const auto found = std::find_if(sending_.begin(), sending_.end(), [&](const Sending& s) {
            return s.requestor == requestor && s.property == property;
        });
        if (found == sending_.end()) return;
        const std::size_t length = std::min(piece_, found->data->size() - found->offset);
        xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, requestor, property, found->type, 8,
                            static_cast<std::uint32_t>(length), found->data->data() + found->offset);
        found->offset += length;
        found->deadline = Clock::now() + kSendingPatience;
        if (length == 0) {  // the empty piece that ends the transfer
            sending_.erase(found);
            stop_watching(requestor);
        }
    }

    void stop_watching(xcb_window_t requestor) {
        const bool still_sending = std::any_of(sending_.begin(), sending_.end(),
                                               [&](const Sending& s) { return s.requestor == requestor; });
        if (still_sending) return;
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(conn_.get(), requestor, XCB_CW_EVENT_MASK, &none);
    }

    // How long a program reading our text in pieces may take for each piece
    // before we give that transfer up.
    static constexpr std::chrono::seconds kSendingPatience{5};

    const std::string display_;
    Connection conn_;
    const Atoms atoms_;
    const int wake_fd_;
    xcb_window_t window_ = XCB_NONE;
    std::size_t piece_ = kIncrPiece;

    mutable std::mutex mutex_;
    bool alive_ = true;
    bool stopping_ = false;
    std::deque<Job> jobs_;
    // What we hand out while we own the selection.
    std::shared_ptr<const std::string> owned_;

    // Used by the thread only.
    std::optional<Job> current_;
    Phase phase_ = Phase::Converting;
    Clock::time_point step_deadline_;
    std::size_t targets_tried_ = 0;
    xcb_atom_t received_type_ = XCB_NONE;
    std::string received_;
    xcb_timestamp_t own_time_ = XCB_CURRENT_TIME;
    std::uint16_t taken_at_ = 0;  // the sequence number of our last SetSelectionOwner
    std::vector<Sending> sending_;

    std::thread thread_;
};

// The service of the display that DISPLAY names; a new one when the display
// changed or the old one lost its connection.
class Services {
public:
    ClipboardResult<std::shared_ptr<SelectionService>> get(const std::string& display) {
        std::lock_guard lock(mutex_);
        if (current_ && current_->display() == display && current_->alive()) return current_;
        auto made = SelectionService::connect(display);
        if (!made) return made.error();
        current_ = *made;
        return current_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<SelectionService> current_;
};

Services& services() {
    static Services instance;
    return instance;
}

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(std::shared_ptr<SelectionService> service, const ClipboardDeadlines& deadlines)
        : service_(std::move(service)), deadlines_(deadlines) {}

    ClipboardResult<std::string> read_text() override {
        if (auto own = service_->own_text()) return std::move(*own);
        return wait(service_->submit(Job::Kind::Read, {}, deadlines_));
    }

    ClipboardResult<void> write_text(std::string text) override {
        auto written = wait(service_->submit(Job::Kind::Write, std::move(text), deadlines_));
        if (written) return {};
        return written.error();
    }

private:
    // The service keeps the deadlines itself; this one only covers a service
    // thread that waits for a server that stopped answering altogether.
    ClipboardResult<std::string> wait(std::future<ClipboardResult<std::string>> result) const {
        if (result.wait_for(deadlines_.whole + deadlines_.answer) != std::future_status::ready) {
            return fault(ClipboardFault::Occupied);
        }
        return result.get();
    }

    std::shared_ptr<SelectionService> service_;
    ClipboardDeadlines deadlines_;
};

}  // namespace

ClipboardResult<std::unique_ptr<Clipboard>> open_clipboard(const ClipboardDeadlines& deadlines) {
    const std::optional<std::string> display = veltor::env::bytes("DISPLAY");
    if (!display || display->empty()) return fault(ClipboardFault::NotSupported);
    auto service = services().get(*display);
    if (!service) return service.error();
    return std::unique_ptr<Clipboard>(std::make_unique<X11Clipboard>(std::move(*service), deadlines));
}

}  // namespace veltor_agent::platform
