#include "services/device/guardian.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/gpio.h>
#include <linux/kd.h>
#include <linux/ppdev.h>
#include <signal.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "services/device/clock.h"
#include "services/device/ports.h"
#include "services/device/system/syscalls.h"

namespace lf {

namespace {

enum class Kind : char { Write = 'W', Trace = 'T', Terminal = 'R', Done = 'D' };

constexpr std::size_t kMaxTerminalBytes = 64;

struct Message {
    Kind kind = Kind::Write;
    GuardedWrite write;
    struct termios modes;
    std::uint8_t byteCount = 0;
    char bytes[kMaxTerminalBytes];
};

// What puts the terminal back, in the guardian.
struct Terminal {
    int fd = -1;
    struct termios modes;
    std::uint8_t byteCount = 0;
    char bytes[kMaxTerminalBytes];
};

constexpr int kMaxWrites = 16;
constexpr unsigned kWriteSeconds = 2;  // the guardian's writes end, or it does, within this
constexpr int kGuardianSocket = 3;
constexpr int kCannotDrop = 1;  // the guardian's status when it could not give up its privileges

// Puts `write` in the table: over the write to the same address, or in a
// new slot; a full table makes room by dropping the port keyed longest ago
// (never the speaker). The descriptor a replaced or dropped write leaves,
// for the caller to close; -1 for none. When nothing makes room, the
// write's own descriptor is returned and the table is left as it was.
// Both sides keep their tables by it, so the program's copy is what its
// guardian holds.
bool placeWrite(GuardedWrite (&writes)[kMaxWrites], int& count, const GuardedWrite& write, int& left) {
    int slot = 0;
    while (slot < count && writes[slot].address != write.address) ++slot;
    left = -1;
    if (slot == kMaxWrites) {
        int oldest = 0;
        while (oldest < count && writes[oldest].address == port::kSpeaker) ++oldest;
        if (oldest == count) return false;
        left = writes[oldest].fd;
        for (int i = oldest; i + 1 < count; ++i) writes[i] = writes[i + 1];
        slot = --count;
    } else if (slot < count) {
        left = writes[slot].fd;
    }
    writes[slot] = write;
    if (slot == count) ++count;
    return true;
}

// ---- The guardian's side: a fork of a threaded program, so only calls that
// are safe after such a fork (no allocation, no locks), and no exit handlers.

void blockSignals(std::uint64_t mask) {
    // The raw call: the C library's own would leave its two signals (32, 33) open.
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
}

// Appends what is written to a fixed buffer; never overflows it.
struct Line {
    char text[512];
    std::size_t size = 0;
    void add(const char* s) {
        while (*s && size < sizeof text) text[size++] = *s++;
    }
    void hex(unsigned value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            if (size < sizeof text) text[size++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
        }
    }
    void decimal(unsigned long long value, int minDigits) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || n < minDigits);
        while (n > 0 && size < sizeof text) text[size++] = digits[--n];
    }
};

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The trace line of a write, in the program's own format ("%.6f %04X %02X").
void traceWrite(int traceFd, std::uint16_t address, std::uint8_t value) {
    if (traceFd < 0) return;
    const double seconds = programSeconds();
    const unsigned long long micros = seconds > 0 ? static_cast<unsigned long long>(seconds * 1e6 + 0.5) : 0;
    Line line;
    line.decimal(micros / 1000000, 1);
    line.add(".");
    line.decimal(micros % 1000000, 6);
    line.add(" ");
    line.hex(address, 4);
    line.add(" ");
    line.hex(value, 2);
    line.add("\n");
    writeAll(traceFd, line.text, line.size);
}

// Makes one write; the byte it left on the port (for the trace and the line).
std::uint8_t carryOut(const GuardedWrite& w) {
    switch (w.way) {
        case GuardedWrite::Way::TraceOnly:
            break;
        case GuardedWrite::Way::PortOutput:
            ::outb(w.deviceByte, w.address);
            break;
        case GuardedWrite::Way::ParallelPort: {
            std::uint8_t byte = w.deviceByte;
            // The program's claim lives on in the open file this descriptor
            // shares; only when it had released the port is it claimed here.
            if (::ioctl(w.fd, w.request, &byte) < 0 && ::ioctl(w.fd, PPCLAIM) == 0) {
                byte = w.deviceByte;
                (void)::ioctl(w.fd, w.request, &byte);
                (void)::ioctl(w.fd, PPRELEASE);
            }
            break;
        }
        case GuardedWrite::Way::SerialLines: {
            int drop = w.dropLines;
            int raise = w.raiseLines;
            if (drop != 0) (void)::ioctl(w.fd, TIOCMBIC, &drop);
            if (raise != 0) (void)::ioctl(w.fd, TIOCMBIS, &raise);
            break;
        }
        case GuardedWrite::Way::GpioLines: {
            // The program's line request lives on in this copy of its
            // descriptor until the guardian exits.
            gpio_v2_line_values values{};
            values.bits = static_cast<unsigned>(w.raiseLines);
            values.mask = static_cast<unsigned>(w.raiseLines | w.dropLines);
            (void)::ioctl(w.fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
            break;
        }
        case GuardedWrite::Way::SpeakerPort: {
            const std::uint8_t off = static_cast<std::uint8_t>(::inb(w.address) & ~port::kSpeakerOn);
            ::outb(off, w.address);
            return off;
        }
        case GuardedWrite::Way::ConsoleSilence:
            (void)::ioctl(w.fd, KIOCSOUND, 0UL);
            break;
    }
    return w.value;
}

[[noreturn]] void quietStation(const GuardedWrite* writes, int count, int traceFd, const Terminal& terminal) {
    // Bounded: a port that cannot be claimed, a terminal held by flow
    // control, must not keep the guardian after its program.
    blockSignals(~(std::uint64_t{1} << (SIGALRM - 1)));
    ::alarm(kWriteSeconds);
    Line written;
    bool keys = false;
    bool speaker = false;
    // Key-up bytes first, the speaker after, as the program's own end does.
    for (const bool speakerPass : {false, true}) {
        for (int i = 0; i < count; ++i) {
            if ((writes[i].address == port::kSpeaker) != speakerPass) continue;
            const std::uint8_t value = carryOut(writes[i]);
            traceWrite(traceFd, writes[i].address, value);
            (speakerPass ? speaker : keys) = true;
            written.add(" ");
            written.hex(writes[i].address, 4);
            written.add(" ");
            written.hex(value, 2);
        }
    }
    Line said;
    said.add(program_invocation_short_name);
    said.add(" ended out of order; its guardian ");
    said.add(keys ? (speaker ? "lifted the key and turned the speaker off:" : "lifted the key:")
                  : (speaker ? "turned the speaker off:" : "had nothing to write"));
    for (std::size_t i = 0; i < written.size && said.size < sizeof said.text; ++i) said.text[said.size++] = written.text[i];
    // The station first, then the terminal the program left in its modes.
    if (terminal.fd >= 0) {
        writeAll(terminal.fd, terminal.bytes, terminal.byteCount);
        (void)::tcsetattr(terminal.fd, TCSANOW, &terminal.modes);
    }
    // A terminal may still be without its output processing.
    const bool onTerminal = ::isatty(STDERR_FILENO) == 1;
    if (onTerminal) writeAll(STDERR_FILENO, "\r\n", 2);
    writeAll(STDERR_FILENO, said.text, said.size);
    writeAll(STDERR_FILENO, onTerminal ? "\r\n" : "\n", onTerminal ? 2 : 1);
    ::_exit(0);
}

void closeAllBut(int socket) {
    if (socket != kGuardianSocket) {
        ::dup2(socket, kGuardianSocket);
    }
    if (::syscall(SYS_close_range, kGuardianSocket + 1, ~0U, 0) != 0) {
        rlimit limit{};
        const rlim_t highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
        for (rlim_t fd = kGuardianSocket + 1; fd < highest; ++fd) ::close(static_cast<int>(fd));
    }
    // The terminal or the service's streams: only standard error stays, for
    // the one line it may have to say.
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
}

// Every disposition back to its default: the program's handlers (its crash
// handler) are no use in this process, and what it relies on (SIGALRM ending
// it) must not depend on what the program inherited (an ignored SIGALRM).
void defaultDispositions() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        (void)::sigaction(sig, &byDefault, nullptr);  // the C library's own two refuse: they stay blocked
    }
}

[[noreturn]] void guardianMain(int socket, int programEnd, backend::Privileges& privileges) {
    blockSignals(~std::uint64_t{0});
    defaultDispositions();
    // The program's end of the pair: kept here, it would never close.
    ::close(programEnd);
    // Its own process group: the terminal's Ctrl-C, Ctrl-Z and hang-up, and a
    // kill of the program's group, are for the program; this process ends
    // with it, by the socket.
    (void)::setpgid(0, 0);
    (void)::prctl(PR_SET_NAME, "lf-guardian", 0, 0, 0);
    closeAllBut(socket);
    // The port grants came with the fork and the devices come over the
    // socket: nothing else is needed, no capability either.
    if (privileges.dropEverything() < 0) ::_exit(kCannotDrop);

    GuardedWrite writes[kMaxWrites];
    int count = 0;
    int traceFd = -1;
    Terminal terminal;
    for (;;) {
        Message message;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec part{&message, sizeof message};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(kGuardianSocket, &header, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the program is gone, by whatever end
        int fd = -1;
        if (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (static_cast<std::size_t>(n) != sizeof message) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        if (message.kind == Kind::Done) ::_exit(0);
        if (message.kind == Kind::Trace) {
            if (traceFd >= 0) ::close(traceFd);
            traceFd = fd;
            continue;
        }
        if (message.kind == Kind::Terminal) {
            if (terminal.fd >= 0) ::close(terminal.fd);
            terminal.fd = fd;
            terminal.modes = message.modes;
            terminal.byteCount = message.byteCount <= kMaxTerminalBytes ? message.byteCount : 0;
            std::memcpy(terminal.bytes, message.bytes, terminal.byteCount);
            continue;
        }
        message.write.fd = fd;
        int left = -1;
        if (!placeWrite(writes, count, message.write, left)) left = fd;
        if (left >= 0) ::close(left);
    }
    quietStation(writes, count, traceFd, terminal);
}

// ---- The program's side.

constexpr double kShortestLife = 1.0;    // s: a new guardian that ends sooner is not started again
constexpr int kDoneWaitMs = 500;         // the last word waits this long for room in a full queue

std::mutex gLock;
// A guardian keeps the station, or is about to again (one that ended is
// replaced at the next check on the thread that holds the port grants).
std::atomic<bool> gRunning{false};
// Set when the guardian was found ended (SIGCHLD) or its socket refused.
std::atomic<bool> gLost{false};
int gSocket = -1;
pid_t gPid = -1;
std::atomic<pid_t> gStarter{-1};  // the thread whose port grants a new guardian inherits
backend::Privileges* gPrivileges = nullptr;
double gStartedAt = 0;
bool gReplacement = false;  // the guardian running is one started after another ended
int gEndStatus = -1;  // of the guardian that ended, as waitpid gave it; -1: not reaped yet
bool gReleased = false;
// A message found the queue full (a stopped guardian): everything is sent
// again once there is room, which the guardian takes as the same writes.
std::atomic<bool> gBehind{false};
std::string gWarning;
std::atomic<bool> gHaveWarning{false};

// What the guardian holds, with descriptors of the program's own, so a new
// guardian is given all of it.
GuardedWrite gWrites[kMaxWrites];
int gWriteCount = 0;
int gTraceFd = -1;
Message gTerminal{};
int gTerminalFd = -1;
bool gHaveTerminal = false;

struct KeyUp {
    std::uint16_t address;
    std::uint8_t value;
};
std::vector<KeyUp> gKeyUps;

enum class Sent { Yes, Full, Refused };

Sent sendLocked(Message message, int fd) {
    message.write.fd = -1;
    iovec part{&message, sizeof message};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    if (fd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do n = ::sendmsg(gSocket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof message)) return Sent::Yes;
    // A guardian that is stopped, or slow to read, is not gone.
    if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) return Sent::Full;
    return Sent::Refused;
}

Message writeMessage(const GuardedWrite& write) {
    Message message{};
    message.kind = Kind::Write;
    message.write = write;
    return message;
}

void closeSocketLocked() {
    if (gSocket >= 0) ::close(gSocket);
    gSocket = -1;
}

// The socket refuses: the guardian has ended; SIGCHLD, or the next check,
// reaps it.
void lostLocked() {
    closeSocketLocked();
    gBehind = false;
    gLost.store(true);
}

// Sends the guardian all it holds; false when the queue was full again.
bool flushLocked() {
    const auto sent = [](Message message, int fd) {
        if (gSocket < 0) return false;
        switch (sendLocked(message, fd)) {
            case Sent::Yes:
                return true;
            case Sent::Full:
                gBehind = true;
                return false;
            case Sent::Refused:
                lostLocked();
                return false;
        }
        return false;
    };
    if (gTraceFd >= 0) {
        Message trace{};
        trace.kind = Kind::Trace;
        if (!sent(trace, gTraceFd)) return false;
    }
    if (gHaveTerminal && !sent(gTerminal, gTerminalFd)) return false;
    for (int i = 0; i < gWriteCount; ++i)
        if (!sent(writeMessage(gWrites[i]), gWrites[i].fd)) return false;
    gBehind = false;
    return true;
}

// After the program's copy has taken a change: the guardian gets it too, or
// everything once the queue has room again.
void deliverLocked(const Message& message, int fd) {
    if (gSocket < 0) return;
    if (gBehind) {
        (void)flushLocked();
        return;
    }
    switch (sendLocked(message, fd)) {
        case Sent::Yes:
            break;
        case Sent::Full:
            gBehind = true;
            break;
        case Sent::Refused:
            lostLocked();
            break;
    }
}

// A descriptor of the program's own for the copy; -1 for none.
int ownCopy(int fd) { return fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1; }

std::string forkLocked() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return std::string("socketpair: ") + std::strerror(errno);
    (void)programSeconds();  // the trace's time base, shared with the child
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        return std::string("fork: ") + std::strerror(error);
    }
    if (pid == 0) guardianMain(pair[1], pair[0], *gPrivileges);
    ::close(pair[1]);
    gSocket = pair[0];
    gPid = pid;
    gStartedAt = programSeconds();
    gEndStatus = -1;
    gBehind = false;
    gRunning.store(true);
    return {};
}

// Reaps the guardian if it has ended; true then.
bool reapLocked() {
    if (gPid <= 0) return gEndStatus >= 0;
    int status = 0;
    if (::waitpid(gPid, &status, WNOHANG) != gPid) return false;
    gPid = -1;
    gEndStatus = status;
    closeSocketLocked();
    gLost.store(true);
    return true;
}

std::string howItEnded(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::string startGuardian(backend::Privileges& privileges) {
    std::lock_guard guard(gLock);
    if (gSocket >= 0) return {};
    gPrivileges = &privileges;
    gStarter = ::gettid();
    return forkLocked();
}

bool guardianRunning() noexcept { return gRunning.load(std::memory_order_relaxed); }

void noteChildEnded() noexcept {
    std::lock_guard guard(gLock);
    (void)reapLocked();
}

void keepGuardian() {
    if (gBehind.load(std::memory_order_relaxed)) {
        // A guardian that was stopped with its queue full may have room now.
        std::lock_guard guard(gLock);
        if (gSocket >= 0 && gBehind.load()) (void)flushLocked();
    }
    if (!gLost.load(std::memory_order_relaxed) || ::gettid() != gStarter.load()) return;
    std::lock_guard guard(gLock);
    if (gReleased || !reapLocked()) return;
    gLost.store(false);
    const std::string how = howItEnded(gEndStatus);
    const bool failedAtOnce = WIFEXITED(gEndStatus) && WEXITSTATUS(gEndStatus) == kCannotDrop;
    // A new guardian that ends at once would only end again.
    const bool shortLived = gReplacement && programSeconds() - gStartedAt < kShortestLife;
    if (!failedAtOnce && !shortLived && forkLocked().empty()) {
        gReplacement = true;
        (void)flushLocked();
        gWarning = "The guardian ended (" + how + "); a new one has taken its place";
        gHaveWarning.store(true);
        return;
    }
    gRunning.store(false);
    gWarning = "Guardian ended (" + how + "), not restarted: a kill -9 would leave the key as it is";
    gHaveWarning.store(true);
}

pid_t guardianProcess() noexcept {
    std::lock_guard guard(gLock);
    return gPid;
}

void guardWrite(const GuardedWrite& write) {
    std::lock_guard guard(gLock);
    if (!gRunning.load() || gReleased) return;
    GuardedWrite copy = write;
    copy.fd = ownCopy(write.fd);
    if (write.fd >= 0 && copy.fd < 0) return;  // no descriptor left: the guardian keeps what it has
    int left = -1;
    if (!placeWrite(gWrites, gWriteCount, copy, left)) left = copy.fd;
    if (left >= 0) ::close(left);
    if (left >= 0 && left == copy.fd) return;
    deliverLocked(writeMessage(copy), copy.fd);
}

void guardTraceFile(int fd) {
    std::lock_guard guard(gLock);
    if (!gRunning.load() || gReleased) return;
    const int copy = ownCopy(fd);
    if (copy < 0) return;
    if (gTraceFd >= 0) ::close(gTraceFd);
    gTraceFd = copy;
    Message message{};
    message.kind = Kind::Trace;
    deliverLocked(message, gTraceFd);
}

void guardTerminal(int fd, const struct termios& modes, const std::string& bytes) {
    Message message{};
    message.kind = Kind::Terminal;
    message.modes = modes;
    message.byteCount = static_cast<std::uint8_t>(std::min(bytes.size(), kMaxTerminalBytes));
    std::memcpy(message.bytes, bytes.data(), message.byteCount);
    std::lock_guard guard(gLock);
    if (!gRunning.load() || gReleased) return;
    const int copy = ownCopy(fd);
    if (fd >= 0 && copy < 0) return;
    if (gTerminalFd >= 0) ::close(gTerminalFd);
    gTerminalFd = copy;
    gTerminal = message;
    gHaveTerminal = true;
    deliverLocked(gTerminal, gTerminalFd);
}

void guardKeyUp(std::uint16_t address, std::uint8_t keyUp, const Site& site) {
    if (!guardianRunning()) return;
    {
        std::lock_guard guard(gLock);
        for (const KeyUp& known : gKeyUps)
            if (known.address == address && known.value == keyUp) return;
    }
    // Outside the guardian's lock: the bus is asked under its own.
    const GuardedWrite write = portBus().guardedWrite(address, keyUp, site);
    guardWrite(write);
    std::lock_guard guard(gLock);
    for (KeyUp& known : gKeyUps) {
        if (known.address == address) {
            known.value = keyUp;
            return;
        }
    }
    // As the guardian does when its table is full (the speaker keeps a slot).
    if (gKeyUps.size() == kMaxWrites - 1) gKeyUps.erase(gKeyUps.begin());
    gKeyUps.push_back({address, keyUp});
}

void releaseGuardian() noexcept {
    std::lock_guard guard(gLock);
    gReleased = true;
    gRunning.store(false);
    if (gSocket < 0) return;
    Message done{};
    done.kind = Kind::Done;
    // The last word must arrive, or the guardian would take the end for an
    // out-of-order one: a full queue is waited on a moment.
    for (int waited = 0;; waited += 10) {
        const Sent sent = sendLocked(done, -1);
        if (sent != Sent::Full || waited >= kDoneWaitMs) break;
        pollfd room{gSocket, POLLOUT, 0};
        (void)::poll(&room, 1, 10);
    }
    closeSocketLocked();
}

std::string takeGuardianWarning() {
    if (!gHaveWarning.load(std::memory_order_relaxed)) return {};
    std::lock_guard guard(gLock);
    gHaveWarning.store(false);
    return std::exchange(gWarning, std::string());
}

}  // namespace lf
