#include "services/device/system/syscalls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/process.h"

namespace lf::backend {
namespace {

// The console is the one device opened with the program's own rights: any
// other name is refused before it is opened.
TEST(SystemDeviceFiles, OpensNothingButAConsoleWithTheProgramsRights) {
    test::TempDir dir;
    dir.write("file", "not a device\n");
    struct Case {
        std::string path;
        int result;
    } cases[] = {
        {"/dev/null", -ENODEV},  // a character device, but not a console
        {dir.file("file"), -ENODEV},
        {dir.file("missing"), -ENOENT},
    };
    for (const auto& c : cases) EXPECT_EQ(systemDeviceFiles().openConsole(c.path, O_WRONLY | O_NOCTTY), c.result) << c.path;
}

// A check's look: what the name is, whether the real user may open it, and
// who holds it, with no open of the device itself.
TEST(SystemDeviceFiles, ALookTellsTheKindTheRightsAndTheHolders) {
    test::TempDir dir;
    dir.write("file", "not a device\n");
    ::chmod(dir.file("file").c_str(), 0400);
    DeviceLook look;
    EXPECT_EQ(systemDeviceFiles().look(dir.file("missing"), look), -ENOENT);
    ASSERT_EQ(systemDeviceFiles().look(dir.file("file"), look), 0);
    EXPECT_FALSE(look.characterDevice);
    EXPECT_EQ(look.mayReadWrite, ::geteuid() == 0) << "read-only to all but root";
    ASSERT_EQ(systemDeviceFiles().look("/dev/null", look), 0);
    EXPECT_TRUE(look.characterDevice);
    EXPECT_TRUE(look.mayReadWrite);
    if (::access("/sys/dev/char", F_OK) == 0) {
        EXPECT_EQ(look.subsystem, "mem");
    }

    // A terminal a process named lfbeacon holds, and nobody else.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::prctl(PR_SET_NAME, "lfbeacon", 0, 0, 0);
        const int fd = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
        (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(systemDeviceFiles().look(terminal, look), 0);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(master);
    ASSERT_EQ(answer, 'y');
    EXPECT_TRUE(look.characterDevice);
    ASSERT_EQ(look.holders.size(), 1u);
    EXPECT_EQ(look.holders[0].pid, holder);
    EXPECT_EQ(look.holders[0].name, "lfbeacon");
}

}  // namespace
}  // namespace lf::backend
