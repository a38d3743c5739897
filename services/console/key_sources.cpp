#include "services/console/key_sources.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "services/console/console.h"
#include "services/console/pc_keys.h"
#include "services/console/size_notice.h"
#include "services/ground/program_end.h"

namespace lf {

namespace {

using namespace pc_key;

using SteadyClock = std::chrono::steady_clock;

int pollMs(SteadyClock::duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000 * 60));
}

void waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, timeoutMs);
}

// Reads what `fd` has now, without waiting; false at its end (or when it
// cannot be read at all).
template <typename Sink>
bool readNow(int fd, Sink&& sink) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return true;
        if (p.revents & POLLNVAL) return false;
        std::uint8_t buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
    }
}

}  // namespace

int TerminalKeySource::fd() const {
    if (fixedFd_ >= 0) return fixedFd_;
    const int t = terminalFd();
    return t >= 0 ? t : STDIN_FILENO;
}

void TerminalKeySource::readAvailable(std::vector<Key>& out) {
    if (ended_) return;
    errno = 0;  // an end of data sets none
    const bool alive = readNow(fd(), [&](const std::uint8_t* bytes, std::size_t n) {
        lastByte_ = SteadyClock::now();
        // Asked at each read: the modes change when the renderer starts or
        // restores the terminal. What is no terminal has no Ctrl-J to keep.
        struct termios modes {};
        decoder_.setLineFeedIsEnter(::tcgetattr(fd(), &modes) != 0 || (modes.c_iflag & ICRNL) != 0);
        const std::size_t before = out.size();
        for (std::size_t i = 0; i < n; ++i) decoder_.feed(bytes[i], out);
        // Keys typed while the terminal is too small for the screen were
        // typed blind (only the size notice shows): none is acted on.
        int rows = 0, columns = 0;
        if (terminalTooSmall(fd(), rows, columns)) {
            out.resize(before);
            std::vector<Key> unfinished;  // the start of a sequence, too
            decoder_.expire(unfinished);
        }
    });
    inBackground_ = false;
    if (alive) return;
    // A background job may not read its terminal (the kernel would send
    // SIGTTIN, which the program answers): stop in order, read again after.
    if (errno == EIO && terminalInBackground(fd())) {
        inBackground_ = true;
        requestStop(SIGTTIN);
        return;
    }
    ended_ = true;
}

bool TerminalKeySource::wait(std::vector<Key>& out, int timeoutMs) {
    const std::size_t before = out.size();
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        readAvailable(out);
        if (decoder_.pending() && (ended_ || SteadyClock::now() - lastByte_ >= kEscapeTimeout)) decoder_.expire(out);
        if (ended_) return false;
        if (inBackground_) return true;  // the caller's next check stops the program
        if (out.size() > before) return true;
        const auto now = SteadyClock::now();
        auto until = deadline;
        if (decoder_.pending()) until = std::min(until, lastByte_ + kEscapeTimeout);
        if (now >= until) {
            if (now >= deadline) return true;
            continue;
        }
        waitReadable(fd(), std::max(pollMs(until - now), 1));
    }
}

void RedirectedKeySource::readAvailable(std::vector<Key>& out) {
    if (ended_) return;
    const bool alive = readNow(fd_, [&](const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = bytes[i];
            const bool lineFeedAfterReturn = b == '\n' && afterCarriageReturn_;
            afterCarriageReturn_ = b == '\r';
            if (lineFeedAfterReturn) continue;
            if (b == '\n' || b == '\r') out.push_back(Key::character(kEnter));
            else if (b == 0) out.push_back(Key::extended(kScanCtrl2));
            else out.push_back(Key::character(b));
        }
    });
    if (!alive) ended_ = true;
}

bool RedirectedKeySource::wait(std::vector<Key>& out, int timeoutMs) {
    const std::size_t before = out.size();
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        readAvailable(out);
        if (ended_) return false;
        if (out.size() > before) return true;
        const auto now = SteadyClock::now();
        if (now >= deadline) return true;
        waitReadable(fd_, std::max(pollMs(deadline - now), 1));
    }
}

}  // namespace lf
