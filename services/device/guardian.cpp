#include "services/device/guardian.h"

#include <errno.h>
#include <fcntl.h>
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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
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

[[noreturn]] void guardianMain(int socket, backend::Privileges& privileges) {
    blockSignals(~std::uint64_t{0});
    // Its own process group: the terminal's Ctrl-C, Ctrl-Z and hang-up, and a
    // kill of the program's group, are for the program; this process ends
    // with it, by the socket.
    (void)::setpgid(0, 0);
    (void)::prctl(PR_SET_NAME, "lf-guardian", 0, 0, 0);
    closeAllBut(socket);
    if (privileges.dropToRealUser() < 0) ::_exit(1);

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
        int slot = 0;
        while (slot < count && writes[slot].address != message.write.address) ++slot;
        if (slot == kMaxWrites) {
            // Full: the port keyed longest ago makes room (not the speaker).
            int oldest = 0;
            while (oldest < count && writes[oldest].address == port::kSpeaker) ++oldest;
            if (oldest == count) {
                if (fd >= 0) ::close(fd);
                continue;
            }
            if (writes[oldest].fd >= 0) ::close(writes[oldest].fd);
            for (int i = oldest; i + 1 < count; ++i) writes[i] = writes[i + 1];
            slot = --count;
        }
        if (slot < count && writes[slot].fd >= 0) ::close(writes[slot].fd);
        writes[slot] = message.write;
        if (slot == count) ++count;
    }
    quietStation(writes, count, traceFd, terminal);
}

// ---- The program's side.

std::mutex gLock;
std::atomic<bool> gRunning{false};
int gSocket = -1;
std::atomic<bool> gGone{false};
bool gWarningShown = false;
struct KeyUp {
    std::uint16_t address;
    std::uint8_t value;
};
std::vector<KeyUp> gKeyUps;

// Under gLock. A guardian that no longer takes messages is noted once; the
// station stays on the air.
void send(Message message, int fd) {
    if (gSocket < 0) return;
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
    if (n == static_cast<ssize_t>(sizeof message)) return;
    gGone.store(true);
    gRunning.store(false);
    ::close(gSocket);
    gSocket = -1;
}

void send(Kind kind, const GuardedWrite& write, int fd) {
    Message message{};
    message.kind = kind;
    message.write = write;
    send(message, fd);
}

}  // namespace

std::string startGuardian(backend::Privileges& privileges) {
    std::lock_guard guard(gLock);
    if (gSocket >= 0) return {};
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
    if (pid == 0) guardianMain(pair[1], privileges);
    ::close(pair[1]);
    gSocket = pair[0];
    gRunning.store(true);
    return {};
}

bool guardianRunning() noexcept { return gRunning.load(std::memory_order_relaxed); }

void guardWrite(const GuardedWrite& write) {
    std::lock_guard guard(gLock);
    send(Kind::Write, write, write.fd);
}

void guardTraceFile(int fd) {
    std::lock_guard guard(gLock);
    send(Kind::Trace, GuardedWrite{}, fd);
}

void guardTerminal(int fd, const struct termios& modes, const std::string& bytes) {
    Message message{};
    message.kind = Kind::Terminal;
    message.modes = modes;
    message.byteCount = static_cast<std::uint8_t>(std::min(bytes.size(), kMaxTerminalBytes));
    std::memcpy(message.bytes, bytes.data(), message.byteCount);
    std::lock_guard guard(gLock);
    send(message, fd);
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
    std::lock_guard guard(gLock);
    send(Kind::Write, write, write.fd);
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
    send(Kind::Done, GuardedWrite{}, -1);
    if (gSocket >= 0) ::close(gSocket);
    gSocket = -1;
    gRunning.store(false);
}

std::string takeGuardianWarning() {
    if (!gGone.load(std::memory_order_relaxed)) return {};
    std::lock_guard guard(gLock);
    if (gWarningShown) return {};
    gWarningShown = true;
    return "The guardian has gone: a kill -9 now leaves the key as it is";
}

}  // namespace lf
