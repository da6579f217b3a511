#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/xcb_connection.hpp"
#include "test_support.hpp"
#include "thread_probe.hpp"
#include "xclip.hpp"
#include "xvfb.hpp"

namespace veltor_agent::platform {
namespace {

using namespace std::chrono_literals;
using veltor_test::ScopedEnv;
using veltor_test::xclip_read;
using veltor_test::XclipOwner;
using veltor_test::Xvfb;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Clipboard> open_on(const std::string& display, const ClipboardDeadlines& deadlines = {}) {
    ScopedEnv env("DISPLAY", display);
    auto opened = open_clipboard(deadlines);
    if (!opened) throw std::runtime_error(opened.error().text());
    return std::move(*opened);
}

// A text of `size` bytes that shows where a piece went missing or was doubled.
std::string large_text(std::size_t size) {
    std::string text;
    text.reserve(size + 16);
    for (std::size_t line = 0; text.size() < size; ++line) text += "line " + std::to_string(line) + " ü\n";
    text.resize(size);
    return text;
}

// A test's own X client that asks for or holds the CLIPBOARD selection.
class SelectionClient : private veltor_test::XClient {
public:
    explicit SelectionClient(const std::string& display) : XClient(display) {
        window_ = xcb_generate_id(conn_);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        clipboard_ = atom("CLIPBOARD");
        sync();
    }

    // Takes the selection and then never answers a request for it.
    void own_silently() {
        xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
        sync();
    }

    // The type of the property that the owner answers a request for `target`
    // with, as an atom name ("" when it refuses); the text itself is not read.
    std::string answer_type(const std::string& target) {
        const xcb_atom_t property = atom("TEST_ANSWER");
        xcb_convert_selection(conn_, window_, clipboard_, atom(target), property, XCB_CURRENT_TIME);
        xcb_flush(conn_);
        const auto until = Clock::now() + 5s;
        while (Clock::now() < until) {
            pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&p, 1, 100);
            while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_)) {
                const x11::Owned<xcb_generic_event_t> event(raw);
                if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
                const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(raw);
                if (notify->property == XCB_NONE) return "";
                const x11::Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                    conn_, xcb_get_property(conn_, 0, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
                return reply ? name(reply->type) : "?";
            }
        }
        throw std::runtime_error("the owner did not answer");
    }

private:
    xcb_atom_t atom(const std::string& name) {
        const x11::Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
        return reply->atom;
    }
    std::string name(xcb_atom_t atom) {
        const x11::Owned<xcb_get_atom_name_reply_t> reply(
            xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr));
        return std::string(xcb_get_atom_name_name(reply.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    }

    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = 0;
};

TEST(X11Clipboard, WithoutAReachableDisplayIsNotSupported) {
    std::string gone;
    {
        Xvfb stopped({"320x240x24"});
        gone = stopped.display();
    }
    for (const std::optional<std::string>& display : {std::optional<std::string>(), std::optional<std::string>(""),
                                                      std::optional<std::string>(gone)}) {
        ScopedEnv env("DISPLAY", display);
        const auto opened = open_clipboard();
        ASSERT_FALSE(opened.ok()) << display.value_or("(unset)");
        EXPECT_EQ(opened.error().fault, ClipboardFault::NotSupported);
        EXPECT_EQ(opened.error().text(),
                  "The selected clipboard is not supported with the current system configuration.");
    }
}

TEST(X11Clipboard, HoldsNoTextWhenNobodyOwnsItOrTheOwnerOffersNoText) {
    Xvfb xvfb({"320x240x24"});
    const auto clipboard = open_on(xvfb.display());
    auto empty = clipboard->read_text();
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().fault, ClipboardFault::NotAvailable);

    XclipOwner picture(xvfb.display(), "\x89PNG not really", "image/png");
    auto no_text = clipboard->read_text();
    ASSERT_FALSE(no_text.ok());
    EXPECT_EQ(no_text.error().fault, ClipboardFault::NotAvailable);
}

TEST(X11Clipboard, ReadsTheTextThatAnotherProgramOwns) {
    struct Case {
        const char* name;
        std::string offered;
        std::string target;  // what xclip offers; its text forms when empty
        std::optional<std::string> read;  // nothing: a conversion failure
    };
    const std::string several_mb = large_text(5 * 1024 * 1024 + 17);
    const std::vector<Case> cases = {
        {"ascii", "hello", "", "hello"},
        {"utf-8 with a character outside the BMP", "grüße 🎉\nzwei", "", "grüße 🎉\nzwei"},
        {"latin-1 only", "gr\xfc\xdf" "e", "STRING", "grüße"},
        {"several megabytes in pieces", several_mb, "", several_mb},
        {"bytes that are not utf-8", "ok \xff\xfe", "UTF8_STRING", std::nullopt},
    };
    Xvfb xvfb({"320x240x24"});
    const auto clipboard = open_on(xvfb.display());
    for (const auto& c : cases) {
        XclipOwner owner(xvfb.display(), c.offered, c.target);
        auto read = clipboard->read_text();
        if (!c.read) {
            ASSERT_FALSE(read.ok()) << c.name;
            EXPECT_EQ(read.error().fault, ClipboardFault::Conversion) << c.name;
            continue;
        }
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().text();
        EXPECT_EQ(read->size(), c.read->size()) << c.name;
        EXPECT_TRUE(*read == *c.read) << c.name;
    }
}

TEST(X11Clipboard, ServesWhatWasWrittenAfterTheHandleIsGone) {
    struct Case {
        const char* name;
        std::string written;
        std::string target;  // what xclip asks for
        std::string served;
    };
    const std::string several_mb = large_text(4 * 1024 * 1024 + 3);
    const std::vector<Case> cases = {
        {"utf-8", "grüße 🎉", "UTF8_STRING", "grüße 🎉"},
        {"text, the owner's choice", "grüße 🎉", "TEXT", "grüße 🎉"},
        {"latin-1 with what it lacks replaced", "grüße 🎉", "STRING", "gr\xfc\xdf" "e ?"},
        {"the forms on offer", "x", "TARGETS", "TARGETS\nTIMESTAMP\nUTF8_STRING\nTEXT\nSTRING\n"},
        {"the empty text", "", "UTF8_STRING", ""},
        {"several megabytes in pieces", several_mb, "UTF8_STRING", several_mb},
    };
    Xvfb xvfb({"320x240x24"});
    for (const auto& c : cases) {
        {
            const auto clipboard = open_on(xvfb.display());
            ASSERT_TRUE(clipboard->write_text(c.written).ok()) << c.name;
        }
        const auto out = xclip_read(xvfb.display(), c.target);
        EXPECT_EQ(out.status, 0) << c.name << ": " << out.text.substr(0, 200);
        EXPECT_EQ(out.text.size(), c.served.size()) << c.name;
        EXPECT_TRUE(out.text == c.served) << c.name;
    }
}

TEST(X11Clipboard, LargeTextsGoToOtherProgramsInPieces) {
    Xvfb xvfb({"320x240x24"});
    SelectionClient requestor(xvfb.display());
    const auto clipboard = open_on(xvfb.display());
    ASSERT_TRUE(clipboard->write_text(std::string(1000, 'a')).ok());
    EXPECT_EQ(requestor.answer_type("UTF8_STRING"), "UTF8_STRING");
    ASSERT_TRUE(clipboard->write_text(large_text(3 * 1024 * 1024)).ok());
    EXPECT_EQ(requestor.answer_type("UTF8_STRING"), "INCR");
    EXPECT_EQ(requestor.answer_type("image/png"), "");
}

TEST(X11Clipboard, ReadsItsOwnTextWithoutAskingTheServer) {
    Xvfb xvfb({"320x240x24"});
    const auto clipboard = open_on(xvfb.display());
    ASSERT_TRUE(clipboard->write_text("mine").ok());
    xvfb.pause();
    const auto start = Clock::now();
    auto read = clipboard->read_text();
    const auto took = Clock::now() - start;
    xvfb.resume();
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, "mine");
    EXPECT_LT(took, 200ms);
}

TEST(X11Clipboard, AnOwnerThatNeverAnswersLeavesItOccupiedWithinTheDeadline) {
    Xvfb xvfb({"320x240x24"});
    SelectionClient silent(xvfb.display());
    silent.own_silently();
    const auto clipboard = open_on(xvfb.display(), ClipboardDeadlines{300ms, 3s});
    const auto start = Clock::now();
    auto read = clipboard->read_text();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().fault, ClipboardFault::Occupied);
    EXPECT_EQ(read.error().text(), "The native clipboard is not accessible due to being held by another party.");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
}

TEST(X11Clipboard, TheLastWriterWins) {
    Xvfb xvfb({"320x240x24"});
    const auto clipboard = open_on(xvfb.display());
    ASSERT_TRUE(clipboard->write_text("ours").ok());
    {
        XclipOwner theirs(xvfb.display(), "theirs");
        // The takeover reaches our owner as an event of its own.
        EXPECT_TRUE(veltor_test::eventually([&] {
            auto read = clipboard->read_text();
            return read.ok() && *read == "theirs";
        }));
        ASSERT_TRUE(clipboard->write_text("ours again").ok());
    }
    EXPECT_EQ(xclip_read(xvfb.display()).text, "ours again");
}

}  // namespace
}  // namespace veltor_agent::platform
