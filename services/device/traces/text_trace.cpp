/*
 * Records port writes as text lines in a file that can be reopened while the program runs.
 * openTraceFile serves both the first open and reopen, lookTraceFile tries a path beforehand, and
 * both report a refusal through refuseTrace. TextTrace owns the open descriptor and lends it to
 * the guardian, so a change of descriptor has to reach both.
 */
#include "services/device/traces/text_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/device/guardian.h"
#include "services/device/output_file.h"
#include "services/ground/real_user.h"

namespace lf {

namespace {

constexpr int kTraceFileMode = 0644;

class TextTrace : public PortObserver {
public:
    TextTrace(int fd, const std::string& path) : fd_(fd), path_(path), what_("port trace " + path) {}
    ~TextTrace() override { ::close(fd_); }
    TextTrace(const TextTrace&) = delete;
    TextTrace& operator=(const TextTrace&) = delete;

    void portWritten(double seconds, std::uint16_t address, std::uint8_t value) override {
        // 582 acknowledgements a second while a tone plays would bury the rest.
        if (address == port::kPicCommand && value == 0x20) return;
        char line[64];
        const int length = std::snprintf(line, sizeof line, "%.6f %04X %02X\n", seconds, address, value);
        writeOutputFile(fd_, what_, line, static_cast<std::size_t>(length));
    }

    // Lent, not given away: the descriptor is still closed by this object.
    int guardianTraceFd() const override { return fd_; }

    // The file at the path now, which a rotation may have moved the old one
    // from; the guardian's last words follow it there.
    void reopen() override {
        // Opened before the old one is closed: if this raises, fd_ is still valid and the trace
        // goes on in the old file.
        const int fd = openTraceFile(path_, true);
        ::close(fd_);
        fd_ = fd;
        // The number the guardian may hold was closed above, so it is given the new one.
        if (guardianRunning()) guardTraceFile(fd_);
    }

private:
    int fd_;
    std::string path_;
    std::string what_;  // names the file in a failure, formed once
};

}  // namespace

namespace {

[[noreturn]] void refuseTrace(const std::string& path, bool refused, int error, const Site& site) {
    // Tested first, because a refusal by kind of file is explained without errno.
    if (refused) {
        raiseError(RunTimeError::PathFileAccessError,
                   "The port trace " + path + " is a FIFO or a socket, whose reader could hold up the keying: name a file", site);
    }
    raiseError(createFailure(error), "Cannot open the port trace " + path + ": " + std::strerror(error), site);
}

}  // namespace

void lookTraceFile(const std::string& path, const Site& site) {
    bool refused = false, fifo = false;
    if (lookOutputFile(path.c_str(), OutputKind::NoFifo, refused, fifo) != 0) refuseTrace(path, refused, errno, site);
}

int openTraceFile(const std::string& path, bool append, const Site& site) {
    // Appending keeps earlier lines; truncating suits a format that must begin with its own
    // header, such as the VCD trace.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    bool refused = false;
    const int fd = openOutputFile(path.c_str(), flags, kTraceFileMode, OutputKind::NoFifo, refused);
    if (fd < 0) refuseTrace(path, refused, errno, site);
    return fd;
}

std::unique_ptr<PortObserver> makeTextTrace(const std::string& path, const Site& site) {
    return std::make_unique<TextTrace>(openTraceFile(path, true, site), path);
}

}  // namespace lf
