#include "services/ground/real_user.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace lf {
namespace {

std::uint32_t permittedCapabilities() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return 0;
    return data[0].permitted | data[1].permitted;
}

// Only the calling thread gives them up: the program's own thread keeps what
// it still has to give up in order (after opening the ports).
TEST(RealUser, AThreadGivesUpItsOwnCapabilitiesOnly) {
    if (permittedCapabilities() == 0) GTEST_SKIP() << "the test process holds no capabilities";
    std::uint32_t inThread = ~0u;
    int result = -1;
    std::thread([&] {
        result = giveUpThreadCapabilities();
        inThread = permittedCapabilities();
    }).join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(inThread, 0u);
    EXPECT_NE(permittedCapabilities(), 0u);
}

}  // namespace
}  // namespace lf
