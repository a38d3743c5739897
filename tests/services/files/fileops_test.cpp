// Why a file may not be read: owner and mode, judged as the real user.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "services/files/fileops.h"
#include "tests/support/process.h"

namespace lf {
namespace {

// readPermissionProblem as `uid` sees it (in a child when that is not us).
std::string problemAs(uid_t uid, gid_t gid, const std::string& path) {
    if (uid == ::getuid()) return readPermissionProblem(path);
    int channel[2];
    if (::pipe(channel) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        const std::string problem = readPermissionProblem(path);
        (void)!::write(channel[1], problem.data(), problem.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string problem;
    char buffer[256];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) problem.append(buffer, std::size_t(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? problem : "child failed";
}

TEST(ReadPermissionProblem, NamesOwnerAndModeOfAFileTheUserMayNotRead) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0711);
    dir.write("readable", "x");
    dir.write("unreadable", "x");
    ASSERT_EQ(::chmod(dir.file("unreadable").c_str(), 0), 0);
    // Root reads every file: judge as nobody then, who owns none of them.
    const bool root = ::geteuid() == 0;
    const uid_t uid = root ? 65534 : ::getuid();
    const gid_t gid = root ? 65534 : ::getgid();
    const std::string owner = std::string(::getpwuid(::getuid())->pw_name) + ":" + ::getgrgid(::getgid())->gr_name;
    EXPECT_EQ(problemAs(uid, gid, dir.file("unreadable")), "permission denied (owner " + owner + ", mode 0000)");
    EXPECT_EQ(problemAs(uid, gid, dir.file("readable")), "");
    EXPECT_EQ(problemAs(uid, gid, dir.file("missing")), "") << "a missing file is another report";
}

}  // namespace
}  // namespace lf
