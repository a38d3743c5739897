// A setuid-root install run by an ordinary user: the files and devices the
// environment names are opened with that user's rights, so root's files stay
// untouched and root's devices unopened.
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
const std::string kRootOnly = "root's own\n";

class SetuidInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a setuid-root copy";
        struct statvfs fs {};
        if (::statvfs(dir.path().c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID)) GTEST_SKIP() << "nosuid mount";
        ::chmod(dir.path().c_str(), 0755);
        program = dir.file("lfbeacon");
        std::filesystem::copy_file(programPath("lfbeacon"), program);
        ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
        for (const char* name : {"trace", "tone.wav", "screen"}) {
            dir.write(name, kRootOnly);
            ASSERT_EQ(::chmod(dir.file(name).c_str(), 0600), 0);
        }
        work = dir.file("work");
        std::filesystem::create_directory(work);
        ::chmod(work.c_str(), 0777);
        dir.write("work/LFKY.CFG", "\"E\",1325,132,175000,25,890,888,5,0,0\r\n");
    }

    ProcessOptions asNobody(std::vector<std::string> environment) const {
        ProcessOptions options;
        options.directory = work;
        options.environment = std::move(environment);
        options.beforeExec = [] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                ::_exit(125);
        };
        return options;
    }

    ProcessResult runAsNobody(std::vector<std::string> environment, std::string input = "") {
        ProcessOptions options = asNobody(std::move(environment));
        if (!input.empty()) options.input = {{2.0, input}};
        return runProcess(program, options);
    }

    TempDir dir;
    std::string program;
    std::string work;
};

TEST_F(SetuidInstall, WritesNothingTheUserCouldNot) {
    struct Case {
        std::string variable;
        std::string file;
        int status;
        std::string report;
    };
    const Case cases[] = {
        {"LF_TRACE=", "trace", 78, "Cannot open the port trace"},
        {"LF_TONE=wav:", "tone.wav", 78, "Permission denied"},
        {"LF_SCREEN_DUMP=", "screen", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const ProcessResult result = runAsNobody({c.variable + dir.file(c.file)}, "QY\n");
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, c.status) << result.output;
        if (!c.report.empty()) {
            EXPECT_NE(result.output.find(c.report), std::string::npos) << result.output;
        }
        EXPECT_EQ(dir.read(c.file), kRootOnly);
    }

    // A file the user may create is written, and is the user's.
    const ProcessResult result = runAsNobody({"LF_TRACE=" + work + "/own-trace"}, "QY\n");
    EXPECT_EQ(result.status, 0) << result.output;
    struct stat info {};
    ASSERT_EQ(::stat((work + "/own-trace").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_GT(info.st_size, 0);
}

// The serial lines open before the privileges go, the parallel ports after:
// either way a device or file only root may open is refused as it would be
// for the user. Root's open would succeed, and then fail differently (no
// modem lines, no port to claim), so the report tells who opened it; a
// device whose open alone has an effect (a watchdog) is never reached.
TEST_F(SetuidInstall, OpensNoDeviceTheUserCouldNot) {
    const std::string device = dir.file("root-only-device");
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << "a null device for root alone";
    const std::string file = dir.file("root-only-file");
    dir.write("root-only-file", kRootOnly);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> environment;
        std::string report;
    };
    const Case cases[] = {
        {{"LF_IO=serial", "LF_SERIAL=378:" + device}, device + " (port 378h): no access; add the user to group dialout"},
        {{"LF_IO=serial", "LF_SERIAL=378:" + file}, file + " (port 378h): no access; add the user to group dialout"},
        {{"LF_IO=gpio", "LF_GPIO=378:" + device + ":17"}, device + " (port 378h): no access; add the user to group gpio"},
        {{"LF_IO=ppdev", "LF_PARPORT=378:" + device}, device + " (port 378h): no access; add the user to group lp"},
        {{"LF_IO=ppdev", "LF_PARPORT=378:" + file}, file + " (port 378h): no access; add the user to group lp"},
        {{"LF_TRACE=" + device}, "Cannot open the port trace"},
        {{"LF_TONE=wav:" + device}, "Permission denied"},
        {{"LF_TONE=raw:" + device}, "Permission denied"},
        {{"LF_TONE=audio", "LF_AUDIO_DEVICE=" + file}, "LF_TONE=audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment.back());
        const ProcessResult result = runAsNobody(c.environment, "QY\n");
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 78) << "no access: the group to mend, " << result.output;
        EXPECT_NE(result.output.find(c.report), std::string::npos) << result.output;
        EXPECT_EQ(dir.read("root-only-file"), kRootOnly);
        struct stat info {};
        ASSERT_EQ(::stat(device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device is left as it was";
        // The check judges with the user's rights too, and says the same.
        ProcessOptions check = asNobody(c.environment);
        check.arguments = {"--check"};
        const ProcessResult checked = runProcess(program, check);
        EXPECT_EQ(checked.status, result.status) << checked.output;
        EXPECT_NE(checked.output.find(c.report), std::string::npos) << checked.output;
    }
}

// The line of /proc/PID/status that starts with `field`, or "".
std::string statusLine(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return line;
    return "";
}

// The guardian is forked while the program still holds root: it must give
// it up as the program does, and still lift the key with what it was handed.
TEST_F(SetuidInstall, TheGuardianKeepsNoPrivilegeAndStillLiftsTheKey) {
    const std::string trace = work + "/guarded-trace";
    ProcessOptions options = asNobody({"LF_TRACE=" + trace});
    options.closeInputAtEnd = false;
    std::string uids;
    std::string capabilities;
    bool killed = false;
    options.watch = [&](pid_t pid, double) {
        if (killed || lastValue(parseTrace(dir.read("work/guarded-trace")), 0x37A) != 5) return;
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t guardian = -1;
        children >> guardian;
        if (guardian > 0) {
            uids = statusLine(guardian, "Uid:");
            capabilities = statusLine(guardian, "CapEff:");
        }
        ::kill(pid, SIGKILL);
        killed = true;
    };
    const ProcessResult result = runProcess(program, options);
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(killed) << result.output;
    EXPECT_EQ(uids, "Uid:\t65534\t65534\t65534\t65534");
    EXPECT_EQ(capabilities, "CapEff:\t0000000000000000");
    for (int waited = 0; waited < 100 && lastValue(parseTrace(dir.read("work/guarded-trace")), 0x37A) != 0; ++waited)
        ::usleep(10000);
    EXPECT_EQ(lastValue(parseTrace(dir.read("work/guarded-trace")), 0x37A), 0) << "the guardian's key-up";
}


// The timing's two capabilities outlive the change from root to the user:
// the setuid-root copy keys under the real-time policy, its memory locked,
// with no other capability left.
TEST_F(SetuidInstall, KeepsTheRealTimePolicyForTheKeying) {
    const std::string trace = work + "/timed-trace";
    ProcessOptions options = asNobody({"LF_TRACE=" + trace});
    options.closeInputAtEnd = false;
    int policy = -1;
    std::string capabilities;
    std::string locked;
    bool sent = false;
    options.watch = [&](pid_t pid, double) {
        if (sent || lastValue(parseTrace(dir.read("work/timed-trace")), 0x37A) != 5) return;
        // The program thread keys: the process's first thread.
        policy = ::sched_getscheduler(pid);
        capabilities = statusLine(pid, "CapEff:");
        locked = statusLine(pid, "VmLck:");
        ::kill(pid, SIGTERM);
        sent = true;
    };
    const ProcessResult result = runProcess(program, options);
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(sent) << result.output;
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(policy, SCHED_FIFO);
    constexpr unsigned long long kTiming = (1ULL << CAP_SYS_NICE) | (1ULL << CAP_IPC_LOCK);
    char expected[64];
    std::snprintf(expected, sizeof expected, "CapEff:\t%016llx", kTiming);
    EXPECT_EQ(capabilities, expected);
    EXPECT_NE(locked, "VmLck:\t       0 kB") << "memory locked";
    EXPECT_EQ(result.output.find("Timing:"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace lf::test
