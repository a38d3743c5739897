#include "services/device/system/syscalls.h"

#include <gtest/gtest.h>

#include <fcntl.h>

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

}  // namespace
}  // namespace lf::backend
