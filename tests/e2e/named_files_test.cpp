// Files the environment names that are not files: a FIFO nobody reads (or
// one somebody does) is refused at once with a line saying so, instead of
// holding the start-up, or the end, in open(2) with no signal answered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/process.h"

namespace lf::test {
namespace {

const std::string kDefaultsRecord = "\"\",1325,132,175000,13,890,888,5,0,0\r\n";

TEST(NamedFiles, FifosAreRefusedWithoutWaiting) {
    struct Case {
        const char* variable;
        bool reader;     // somebody holds the FIFO open for reading
        int status;      // 78: refused at start-up; 0: the run ends at the end of its input
        const char* line;
    };
    const Case cases[] = {
        {"LF_TRACE=", false, 78, "is a FIFO or a socket, whose reader could hold up the keying: name a file"},
        {"LF_TRACE=", true, 78, "is a FIFO or a socket, whose reader could hold up the keying: name a file"},
        {"LF_TONE=wav:", false, 78, "(LF_TONE=wav:) is not a regular file: name a file"},
        {"LF_SCREEN_DUMP=", false, 0, "Screen dump not written: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + (c.reader ? " with a reader" : ""));
        TempDir dir;
        dir.write("LFKY.CFG", kDefaultsRecord);
        const std::string fifo = dir.file("fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        // Opened here without waiting, and kept open for the whole run.
        const int reader = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        ProcessOptions options = inDirectory(dir, {std::string(c.variable) + fifo});
        options.timeoutSeconds = 15;
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        if (reader >= 0) ::close(reader);
        ASSERT_FALSE(result.timedOut) << "held in open";
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
    }
}

}  // namespace
}  // namespace lf::test
