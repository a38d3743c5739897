// The guardian's queue: a guardian that is stopped (SIGSTOP, a debugger)
// lets its socket fill up. That is no end of it: the program keeps its copy
// of what the guardian holds and sends it again once there is room.
#include "services/device/guardian.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "tests/services/device/system/fakes.h"
#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf {
namespace {

constexpr std::uint16_t kFirstAddress = 0x300;
constexpr int kAddresses = 8;
constexpr int kWrites = 4000;  // far more than a socket queues

char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(") ");
    return close == std::string::npos ? '?' : text[close + 2];
}

// Exit statuses of the program stand-in below.
enum Outcome { Done = 0, NoGuardian = 2, TakenForGone = 3, Warned = 4 };

// A program that starts a guardian, stops it, writes until its queue is
// full and beyond, lets it go on, and then dies without a word: the
// guardian's writes must be the last ones made for each address.
[[noreturn]] void programStandIn(const std::string& tracePath) {
    test::FakePrivileges privileges;
    if (!startGuardian(privileges).empty()) ::_exit(NoGuardian);
    const pid_t guardian = guardianProcess();
    guardTraceFile(::open(tracePath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    ::kill(guardian, SIGSTOP);
    for (int waited = 0; waited < 2000 && processState(guardian) != 'T'; ++waited) ::usleep(1000);
    for (int i = 0; i < kWrites; ++i) {
        const auto address = static_cast<std::uint16_t>(kFirstAddress + i % kAddresses);
        const auto value = static_cast<std::uint8_t>(i / kAddresses);
        guardWrite({GuardedWrite::Way::TraceOnly, address, value, value});
    }
    if (!guardianRunning()) ::_exit(TakenForGone);
    if (!takeGuardianWarning().empty()) ::_exit(Warned);
    ::kill(guardian, SIGCONT);
    // The program's checks send what the guardian missed once it reads again.
    for (int i = 0; i < 200; ++i) {
        keepGuardian();
        ::usleep(1000);
    }
    ::_exit(Done);
}

TEST(GuardianQueue, AFullQueueIsNoEndAndWhatItMissedIsSentAgain) {
    test::TempDir dir;
    const std::string tracePath = dir.file("trace");
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        const int errors = ::open(dir.file("errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(errors, STDERR_FILENO);
        programStandIn(tracePath);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), Done) << "2: no guardian, 3: a full queue taken for its end, 4: a warning";
    // The guardian, orphaned now, writes when it sees its program gone.
    std::map<std::uint16_t, int> last;
    for (int waited = 0; waited < 300 && static_cast<int>(last.size()) < kAddresses; ++waited) {
        ::usleep(10000);
        last.clear();
        for (const test::TraceLine& line : test::parseTrace(dir.read("trace"))) last[line.port] = line.value;
    }
    ASSERT_EQ(static_cast<int>(last.size()), kAddresses) << dir.read("errors");
    for (int k = 0; k < kAddresses; ++k) {
        const auto address = static_cast<std::uint16_t>(kFirstAddress + k);
        EXPECT_EQ(last[address], static_cast<std::uint8_t>((kWrites - kAddresses + k) / kAddresses)) << std::hex << address;
    }
}

}  // namespace
}  // namespace lf
