// The two key sources of the keyboard: the host terminal and redirected
// standard input.
#pragma once

#include <chrono>
#include <vector>

#include "services/console/key_decoder.h"
#include "services/console/keyboard.h"

namespace lf {

/// A lone Esc is told from the start of a sequence by the silence after it:
/// a terminal sends a whole sequence in one write, a person never types two
/// keys this close together.
constexpr std::chrono::milliseconds kEscapeTimeout{25};

/// Keys from the host terminal: reads the file descriptor without waiting
/// and decodes it. The descriptor is not owned.
class TerminalKeySource : public KeySource {
public:
    /// fd < 0: the console's terminal (terminalFd()), or 0 when it has none.
    explicit TerminalKeySource(int fd = -1) : fixedFd_(fd) {}
    void pump(std::vector<Key>& out) override { (void)wait(out, 0); }
    bool wait(std::vector<Key>& out, int timeoutMs) override;

private:
    int fd() const;
    void readAvailable(std::vector<Key>& out);
    KeyDecoder decoder_;
    std::chrono::steady_clock::time_point lastByte_{};
    int fixedFd_;
    bool ended_ = false;
    bool inBackground_ = false;  // the last read was refused to a background job
};

/// Keys from redirected standard input: every byte is the character key of
/// its code, a line end ("\n", "\r" or "\r\n") is one Enter. The descriptor is
/// not owned.
class RedirectedKeySource : public KeySource {
public:
    explicit RedirectedKeySource(int fd = 0) : fd_(fd) {}
    void pump(std::vector<Key>& out) override { (void)wait(out, 0); }
    bool wait(std::vector<Key>& out, int timeoutMs) override;

private:
    void readAvailable(std::vector<Key>& out);
    int fd_;
    bool afterCarriageReturn_ = false;
    bool ended_ = false;
};

}  // namespace lf
