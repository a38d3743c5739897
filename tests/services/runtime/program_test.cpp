// How a program ends when its body fails in a way no error number names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "services/ground/run_time_error.h"
#include "services/runtime/program.h"
#include "tests/support/station.h"

namespace lf {
namespace {

// Runs `body` as a whole program on the simulated station in a child without
// a terminal, its standard output in a file; the child then copies that file
// to standard error, where the death test can read it, and exits with the
// program's status.
template <typename Body>
void runAsProgram(Body body) {
    ::setsid();
    char path[] = "/tmp/lf-program-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ::dup2(fd, STDOUT_FILENO);
    test::SimulatedStation station;
    const int status = runProgram("TEST", body);
    char buffer[4096];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
        ssize_t ignored = ::write(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
        (void)ignored;
    }
    ::unlink(path);
    std::_Exit(status);
}

TEST(ProgramEnd, AnUnforeseenFaultIsReportedAndEndsInOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runAsProgram([] { throw std::logic_error("no such state"); }), ::testing::ExitedWithCode(1),
                "Unprintable error in module TEST     at address 0000:0000\r\nno such state");
    EXPECT_EXIT(runAsProgram([] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); }),
                ::testing::ExitedWithCode(1), "Out of memory in module TEST");
}

TEST(ProgramEnd, StatusesOfTheOrderlyEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runAsProgram([] { endProgram(); }), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(runAsProgram([] { raiseError(RunTimeError::DiskFull); }), ::testing::ExitedWithCode(1),
                "Disk full in module TEST");
}

}  // namespace
}  // namespace lf
