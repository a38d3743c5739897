// A VCD trace of a beacon start, written through the trace itself.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "services/device/traces/vcd_trace.h"

namespace lf::test {

constexpr double kUnit = 1.2 / 13;  // one dot at 13 WPM
constexpr std::uint8_t kKeyDown = 5, kKeyUp = 0;

/// The keying of `codes` ("." dot, "-" dash, " " between characters) on
/// 37Ah, as the beacon's elements write it, from `start` on; returns the end.
inline double key(PortObserver& trace, const std::string& codes, double start) {
    double t = start;
    for (char c : codes) {
        if (c == ' ') {
            trace.portWritten(t, 0x37A, kKeyUp);
            t += 2 * kUnit;
            continue;
        }
        trace.portWritten(t, 0x37A, kKeyDown);
        trace.portWritten(t + 0.0001, 0x20, 0x20);  // an acknowledgement in between: not a wire
        t += (c == '.' ? 1 : 3) * kUnit;
        trace.portWritten(t, 0x37A, kKeyUp);
        t += kUnit;
    }
    return t;
}

class VcdFixture : public ::testing::Test {
protected:
    VcdFixture() {
        char pattern[] = "/tmp/lf-vcd-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        path = dir_ + "/trace.vcd";
    }
    ~VcdFixture() override { std::filesystem::remove_all(dir_); }

    /// A start as the beacon makes it: ratio out, tone on, PARIS, tone off.
    void writeBeaconStart() {
        auto trace = backend::makeVcdTrace(path, {0x378, 0x278});
        trace->portWritten(0.010, 0x378, 0x84);  // ratio 132
        trace->portWritten(0.020, 0x43, 0xB6);
        trace->portWritten(0.020, 0x61, 0x03);
        trace->portWritten(0.021, 0x42, 0x84);  // count 900
        trace->portWritten(0.021, 0x42, 0x03);
        const double end = key(*trace, ".--. .- .-. .. ...", 0.5);
        trace->portWritten(end + 1.0, 0x61, 0x00);  // the tone stops a second later
        trace->flush();
    }

    std::string path;

private:
    std::string dir_;
};

}  // namespace lf::test
