// When the capture reads a change of the screen: at once when the screen was
// still, at the next frame's turn when the frame before already showed a
// change, so that a busy screen is captured at the pace asked for and no
// faster.
#pragma once

namespace veltor_agent::platform {

class ScreenChanges {
public:
    // The server told of damage.
    void damaged() { damaged_ = true; }

    // A frame's read begins: the damage told so far is in it.
    void read_begins() {
        shows_change_ = damaged_ && read_before_;
        damaged_ = false;
    }

    // The frame's read has ended. Damage told meanwhile may be missing from
    // it, in part or whole, so it stays news for the next frame; that frame
    // comes at once if this one showed nothing new. The server tells the
    // whole screen as damaged when the damage object is made, which the
    // first frame shows.
    void read_ends() {
        if (!read_before_) damaged_ = false;
        still_ = !shows_change_;
        read_before_ = true;
    }

    bool capture_at_once() const { return damaged_ && still_; }

private:
    bool damaged_ = false;
    bool shows_change_ = false;
    bool still_ = false;
    bool read_before_ = false;
};

}  // namespace veltor_agent::platform
