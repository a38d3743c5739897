// Showing the screen model where there is no terminal: as plain text.
#pragma once

#include <cstdint>
#include <string>

#include "services/console/screen.h"

namespace lf {

/// With no terminal: the characters of the output rules as plain text, a new
/// line as '\n', glyphs in UTF-8, the bell as BEL. Cursor moves are not shown.
/// Output goes out a whole line at a time (a log or journal gets one line per
/// finished screen row); flush() writes a line still being filled.
class PlainTextWriter final : public ScreenObserver {
public:
    explicit PlainTextWriter(int fd) : fd_(fd) {}
    void flush();

    void cellChanged(int, int, std::uint8_t) override {}
    void scrolledUp() override {}
    void cleared(bool wholeScreen) override;
    void cursorChanged(int, int, bool, CursorShape) override {}
    void bell() override;
    void characterWritten(std::uint8_t code) override;
    void changeComplete() override;

private:
    int fd_;
    std::string out_;
    bool midLine_ = false;
};

}  // namespace lf
