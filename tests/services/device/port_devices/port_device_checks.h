// What every port device's tests check alike: the refusal of an address it
// does not drive, and the report of a device that does not open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "services/device/ports.h"
#include "tests/services/device/documents.h"
#include "tests/services/device/system/fakes.h"
#include "tests/support/run_time_error.h"

namespace lf::test {

struct Refusal {
    std::uint16_t address;
    const char* detail;
};

/// A write of 05h to each address stops with "Device unavailable" and the
/// refusal's detail.
inline void expectRefusals(PortDevice& device, const std::vector<Refusal>& refusals) {
    for (const auto& refusal : refusals) {
        const auto error = raisedBy([&] { device.write(refusal.address, 0x05, Site::current()); });
        ASSERT_TRUE(error) << std::hex << refusal.address;
        EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
        EXPECT_EQ(error->detail(), refusal.detail);
    }
}

/// One way a device fails to open: with `map`, the error `error` (0: none
/// set, the device itself is wrong) at `request` on `path` (0: the open
/// itself), and the report it gives.
struct OpenFailure {
    const char* name;
    const char* map;
    const char* path;
    unsigned long request;
    int error;
    RunTimeError kind;
    const char* detail;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

/// Makes `files` fail as `c` says.
inline void failAsIn(FakeDeviceFiles& files, const OpenFailure& c) {
    if (c.error == 0) return;
    if (c.request == 0) {
        files.openErrors[c.path] = c.error;
    } else {
        files.ioctlErrors[{c.path, c.request}] = c.error;
    }
}

/// A device that did not open: the report's kind and detail, quoted whole
/// in docs/hardware.md (but for the system's own text, an I/O error), and
/// nothing of it left open.
inline void expectOpenFailure(const std::optional<ProgramError>& error, RunTimeError kind, const char* detail,
                              const FakeDeviceFiles& files) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), kind);
    EXPECT_EQ(error->detail(), detail);
    if (kind != RunTimeError::DeviceIoError) {
        EXPECT_TRUE(guideQuotes(detail)) << "docs/hardware.md";
    }
    EXPECT_TRUE(files.openFds.empty()) << "a half-opened device is closed again";
}

}  // namespace lf::test
