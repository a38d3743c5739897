/*
 * Checks the backend that writes parallel port registers directly, using a fake that records
 * permission grants and output bytes. The allow-list text is parsed into base addresses, the
 * constructor asks for access to three ports from each base, and later writes are checked against
 * that list before a masked byte goes out. A refusal therefore has to leave the record of outputs
 * empty, and a failed grant has to surface from the constructor, before any write is possible.
 */
#include "services/device/port_devices/ioport.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/services/device/system/fakes.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using test::FakePortIo;
using test::raisedBy;
using Grants = std::vector<std::pair<std::uint16_t, unsigned>>;
using Outs = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

TEST(IoPortBackend, OpensExactlyTheAllowedRangesAndWritesThem) {
    FakePortIo io;
    IoPortBackend ports(parsePortAllowList(""), io);
    // Each grant is a first port and a count: 378h with 3 covers data, status and control, 378h to
    // 37Ah. Access is asked for at construction, before any write.
    EXPECT_EQ(io.grants, (Grants{{0x378, 3}, {0x278, 3}}));

    ports.write(0x378, 0x84, Site::current());
    ports.write(0x37A, 0x25, Site::current());  // bit 5 would turn the data lines to input
    ports.write(0x27A, 0x05, Site::current());
    // Only the control register is masked: 25h & 0Fh = 05h, while the data byte 84h passes
    // unchanged.
    EXPECT_EQ(io.outs, (Outs{{0x378, 0x84}, {0x37A, 0x05}, {0x27A, 0x05}}));
}

TEST(IoPortBackend, AnyOtherPortIsRefusedAndReachesNoHardware) {
    FakePortIo io;
    IoPortBackend ports(parsePortAllowList("378"), io);
    // The keyboard controller, a mistyped "0378H" (read as 37h), an unlisted LPT.
    for (std::uint16_t address : {0x60, 0x64, 0x37, 0x3BC, 0x278, 0x37B}) {
        // 37Bh is the first address past the range 378h to 37Ah, so it pins the upper limit of the
        // check.
        const auto error = raisedBy([&] { ports.write(address, 0x05, Site::current()); });
        ASSERT_TRUE(error) << std::hex << address;
        EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
        EXPECT_NE(error->detail().find("is not on the allow-list (378h): set LF_IOPORTS"), std::string::npos)
            << error->detail();
    }
    EXPECT_TRUE(io.outs.empty());
    EXPECT_EQ(io.grants, (Grants{{0x378, 3}})) << "ioperm only for the allow-list";
}

TEST(IoPortBackend, RefusedPortPermissionStopsTheStartUp) {
    FakePortIo io;
    io.grantError = EPERM;
    const auto error = raisedBy([&] { IoPortBackend ports(parsePortAllowList("378"), io); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::PermissionDenied);
    EXPECT_EQ(error->detail(), "LF_IO=ioport: no access to ports 378h-37Ah; run as root or grant CAP_SYS_RAWIO");
}

TEST(PortAllowList, TakesParallelPortBasesOnly) {
    // Spaces, lower case, a 0x prefix and an h suffix are all accepted, and the bases keep the
    // order in which they were written.
    EXPECT_EQ(parsePortAllowList("378, 3bc ,0xD010,278h"), (std::vector<std::uint16_t>{0x378, 0x3BC, 0xD010, 0x278}));
    // Below 100h live the interrupt controller, timer, keyboard and DMA.
    for (const char* bad : {"20", "61", "60", "FF", "xyz", "378,,278", "FFFE", "10000"}) {
        // FFFEh fits in 16 bits, but its control register would be FFFEh + 2 = 10000h, which does
        // not. FFh sits just under the lower limit of 100h.
        const auto error = raisedBy([&] { parsePortAllowList(bad); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
        EXPECT_NE(error->detail().find("LF_IOPORTS"), std::string::npos);
    }
}

}  // namespace
}  // namespace lf::backend
