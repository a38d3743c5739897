/*
 * Turns port writes into a Value Change Dump of one-bit wires. The constructor registers the
 * wires, and writeHeader declares them in that same order; portWritten then passes the new levels
 * to set, which collects the differences, and puts them out as one block under a time stamp. The
 * levels kept in wires_ let reopen start a new file from the present state, and lastTicks_ keeps
 * the stamps from going backwards across writes, reopen and flush.
 */
#include "services/device/traces/vcd_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "services/device/clock.h"
#include "services/device/timer2_decoder.h"
#include "services/device/output_file.h"
#include "services/device/traces/text_trace.h"

namespace lf::backend {

namespace {

constexpr double kTicksPerSecond = 1e6;  // timescale 1 us
constexpr int kControlBits = 4;
constexpr int kDataBits = 8;
constexpr int kDivisorBits = 16;
constexpr const char* kControlNames[kControlBits] = {"strobe", "autofd", "init", "selin"};

// A signal of the dump: id is its short code in the file, value the level last recorded. Other
// code refers to a wire by its index in wires_, which stays good when the vector grows.
struct Wire {
    std::string id;
    std::string name;
    char value = '0';
};

// Identifier codes: printable characters, '#' and '$' left out because
// readers confuse them with time stamps and keywords.
std::string wireId(std::size_t index) {
    // The 94 characters from '!' to '~' less the two left out make 92 digits.
    static const std::string alphabet = [] {
        std::string text;
        for (char c = '!'; c <= '~'; ++c)
            if (c != '#' && c != '$') text += c;
        return text;
    }();
    std::string id;
    do {
        // The index in base 92, lowest digit first: 0 gives "!", 1 gives a double quote, 2 gives
        // "%", and 92 gives "!" followed by a double quote. Different indexes give different
        // codes.
        id += alphabet[index % alphabet.size()];
        index /= alphabet.size();
    } while (index > 0);
    return id;
}

class VcdTrace : public PortObserver {
public:
    VcdTrace(int fd, const std::string& path, const std::vector<std::uint16_t>& bases)
        : fd_(fd), path_(path), what_("port trace " + path) {
        // A port takes 13 wires in a row: key, four control lines, eight data lines. The first
        // port has indexes 0 to 12, the second 13 to 25. writeHeader relies on the last data line
        // closing the port's run.
        for (auto base : bases) {
            Port port;
            port.base = base;
            // Room enough for the longest suffix, "_FFFF" and its null.
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, "_%X", base);
            port.key = addWire(std::string("key") + suffix);
            for (int bit = 0; bit < kControlBits; ++bit) port.control[bit] = addWire(kControlNames[bit] + std::string(suffix));
            for (int bit = 0; bit < kDataBits; ++bit) port.data[bit] = addWire("d" + std::to_string(bit) + suffix);
            ports_.push_back(port);
        }
        // The timer's wires come after those of the ports, so the header can put everything left
        // over into the timer's scope.
        gate_ = addWire("gate");
        speaker_ = addWire("spkr");
        tone_ = addWire("tone");
        for (int bit = 0; bit < kDivisorBits; ++bit) divisor_[bit] = addWire("div" + std::to_string(bit));
        try {
            writeHeader();
        } catch (...) {
            ::close(fd_);  // no destructor runs for a constructor that throws
            throw;
        }
    }
    ~VcdTrace() override { ::close(fd_); }
    VcdTrace(const VcdTrace&) = delete;
    VcdTrace& operator=(const VcdTrace&) = delete;

    void portWritten(double seconds, std::uint16_t address, std::uint8_t value) override {
        changes_.clear();
        for (const auto& port : ports_) {
            if (address == port.base + port::kDataRegister) {
                for (int bit = 0; bit < kDataBits; ++bit) set(port.data[bit], (value >> bit) & 1);
            } else if (address == port.base + port::kControlRegister) {
                // A control byte of 05h sets strobe and init and clears autofd and selin; bits 4
                // to 7 have no wire.
                for (int bit = 0; bit < kControlBits; ++bit) set(port.control[bit], (value >> bit) & 1);
                set(port.key, (value & port::kControlPinMask) != 0);
            }
        }
        if (port::isSpeakerPort(address)) {
            // The decoder keeps state from byte to byte, so it is fed before the levels are read,
            // even when the write ends up changing no wire.
            timer_.write(address, value);
            const ToneState state = timer_.state();
            set(gate_, (timer_.speakerPort() & port::kSpeakerGate) != 0);
            set(speaker_, (timer_.speakerPort() & port::kSpeakerData) != 0);
            set(tone_, state.sounding);
            // A divisor of 1193 (04A9h) sets div0, div3, div5, div7 and div10.
            for (int bit = 0; bit < kDivisorBits; ++bit) set(divisor_[bit], (state.divisor >> bit) & 1);
        }
        // A write that leaves all levels as they were adds nothing, not even a time stamp.
        if (changes_.empty()) return;
        // Time never runs backwards in a dump, whatever the clock reads.
        const auto ticks = static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds) * kTicksPerSecond));
        std::string block;
        // A change at or before the last stamp gets none of its own and counts at that stamp:
        // after #1500000, one at 1499990 us is written bare.
        if (!timeWritten_ || ticks > lastTicks_) {
            block = "#" + std::to_string(ticks) + "\n";
            lastTicks_ = ticks;
            timeWritten_ = true;
        }
        block += changes_;
        put(block);
    }

    // A dump of its own: the header again, then the lines as they are now,
    // from the time of the last change on.
    void reopen() override {
        // Truncates, as the header must come first. If it raises, fd_ still holds the old dump.
        const int fd = openTraceFile(path_, false);
        ::close(fd_);
        fd_ = fd;
        writeHeader(lastTicks_);
    }

    void flush() noexcept override {
        // A closing time stamp, so viewers show how long the last state lasted.
        const auto ticks = static_cast<std::uint64_t>(std::llround(programSeconds() * kTicksPerSecond));
        // Without later time to show, a stamp would repeat the last one or step back.
        if (ticks <= lastTicks_) return;
        lastTicks_ = ticks;
        try {
            put("#" + std::to_string(ticks) + "\n");
        } catch (const ProgramError&) {
            // The program is ending; the dump is complete without the stamp.
        }
    }

private:
    // A parallel port's base address and the indexes of its wires in wires_.
    struct Port {
        std::uint16_t base = 0;
        std::size_t key = 0;
        std::size_t control[kControlBits]{};
        std::size_t data[kDataBits]{};
    };

    std::size_t addWire(const std::string& name) {
        wires_.push_back(Wire{wireId(wires_.size()), name, '0'});
        return wires_.size() - 1;
    }

    // Records a level only if it differs from the last one, as value and code with no space: wire
    // 0 going high adds the line "1!".
    void set(std::size_t wire, bool high) {
        const char value = high ? '1' : '0';
        if (wires_[wire].value == value) return;
        wires_[wire].value = value;
        changes_ += value;
        changes_ += wires_[wire].id;
        changes_ += '\n';
    }

    void writeHeader(std::uint64_t ticks = 0) {
        const std::time_t now = std::time(nullptr);
        char date[64] = "";
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        std::string text = "$date " + std::string(date) + " $end\n$version port trace $end\n$timescale 1 us $end\n";
        // Runs on from port to port and into the timer's scope, so each wire is declared once.
        std::size_t next = 0;
        for (const auto& port : ports_) {
            char scope[32];
            std::snprintf(scope, sizeof scope, "$scope module lpt_%X $end\n", port.base);
            text += scope;
            for (; next <= port.data[kDataBits - 1]; ++next) text += "$var wire 1 " + wires_[next].id + " " + wires_[next].name + " $end\n";
            text += "$upscope $end\n";
        }
        text += "$scope module timer2 $end\n";
        for (; next < wires_.size(); ++next) text += "$var wire 1 " + wires_[next].id + " " + wires_[next].name + " $end\n";
        // The stamp and the $dumpvars block give the starting levels: all 0 in a first dump, the
        // present ones after reopen.
        text += "$upscope $end\n$enddefinitions $end\n#" + std::to_string(ticks) + "\n$dumpvars\n";
        for (const auto& wire : wires_) text += wire.value + wire.id + "\n";
        text += "$end\n";
        put(text);
        // The header already holds this stamp, so a change in the same microsecond needs no other.
        timeWritten_ = true;
        lastTicks_ = ticks;
    }

    void put(const std::string& text) {
        // One write per change, so the file is whole at any moment.
        writeOutputFile(fd_, what_, text.data(), text.size());
    }

    int fd_;
    std::string path_;
    std::string what_;  // names the file in a failure, formed once
    std::vector<Wire> wires_;
    std::vector<Port> ports_;
    std::size_t gate_ = 0, speaker_ = 0, tone_ = 0;
    std::size_t divisor_[kDivisorBits]{};
    Timer2Decoder timer_;
    std::string changes_;
    bool timeWritten_ = false;
    std::uint64_t lastTicks_ = 0;
};

}  // namespace

std::unique_ptr<PortObserver> makeVcdTrace(const std::string& path, const std::vector<std::uint16_t>& parallelBases,
                                           const Site& site) {
    // From empty, since a dump has one header, at its start. The VcdTrace takes over the
    // descriptor and closes it even if writing the header fails.
    const int fd = openTraceFile(path, false, site);
    return std::make_unique<VcdTrace>(fd, path, parallelBases);
}

}  // namespace lf::backend
