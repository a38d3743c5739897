/*
 * Checks the console tone output against a fake kernel that records its calls: which counts
 * KIOCSOUND makes exactly, how a console is chosen, and what a failure raises. Consoles are tried
 * in the order given, and each one that opens is probed with a KIOCSOUND of 0, which is why the
 * recorded arguments start with 0. An error set before opening rejects a console; one set
 * afterwards hits a later tone.
 */
#include "services/device/tone_outputs/console_sound.h"

#include <gtest/gtest.h>

#include <linux/kd.h>

#include <cerrno>

#include "tests/services/device/system/fakes.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using test::FakeDeviceFiles;
using test::raisedBy;

// The kernel works in whole hertz, so a count is divided into the 1193182 Hz clock twice,
// truncating each time. 900 gives 1325 Hz and 1325 gives 900 again, but 1902 gives 627 Hz and 627
// gives 1903. A result of 0 marks a count the console cannot sound.
TEST(ConsoleSoundCount, IsExactForTheBandButNotForEveryCount) {
    struct Case {
        std::uint32_t divisor, made;
    } cases[] = {
        {900, 900},    // 1325 Hz, the default reference
        {803, 803},    // 1485 Hz, top of the band's tones
        {1902, 1903},  // 627 Hz: the kernel's whole hertz give the next count
        {36, 0},       // 33144 Hz: beyond the speaker driver
        {65536, 0},    // 18 Hz
    };
    for (const auto& c : cases) EXPECT_EQ(consoleSoundCount(c.divisor), c.made) << c.divisor;
}

class ConsoleSoundTest : public ::testing::Test {
protected:
    // The expectation in here does not end the calling test, so a caller must assert the result
    // before using it.
    std::unique_ptr<ToneOutput> open() {
        std::string whyNot;
        auto output = openConsoleSound(files, {"/dev/tty3", "/dev/tty0", "/dev/console"}, whyNot);
        EXPECT_TRUE(output) << whyNot;
        return output;
    }
    FakeDeviceFiles files;
};

TEST_F(ConsoleSoundTest, SoundsTheDivisorItselfAndSilencesWithZero) {
    files.openErrors["/dev/tty3"] = ENOENT;
    auto output = open();
    ASSERT_TRUE(output);
    // A failed open uses up no descriptor, so the fake's first number, 10, goes to the second
    // console.
    EXPECT_EQ(files.paths[10], "/dev/tty0");
    EXPECT_EQ(files.consolesOpened, (std::vector<std::string>{"/dev/tty3", "/dev/tty0"}))
        << "as consoles, which alone are opened with the program's rights";

    output->apply(0, {true, 900}, Site::current());
    output->apply(0, {true, 803}, Site::current());
    output->apply(0, {false, 803}, Site::current());
    output->finish(0);
    // The probe at open, the tone, the new count, the stop, the end.
    EXPECT_EQ(files.argumentsOf(KIOCSOUND), (std::vector<long>{0, 900, 803, 0, 0}));
    EXPECT_TRUE(files.openFds.empty());
}

TEST_F(ConsoleSoundTest, ACountTheKernelWouldChangeStopsTheProgram) {
    auto output = open();
    ASSERT_TRUE(output);
    const auto error = raisedBy([&] { output->apply(0, {true, 1902}, Site::current()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
    EXPECT_EQ(error->detail(), "KIOCSOUND cannot make count 1902 (gives 1903); use LF_TONE=audio or port access");
    EXPECT_EQ(files.argumentsOf(KIOCSOUND), std::vector<long>{0}) << "the wrong tone is never sounded";
}

TEST_F(ConsoleSoundTest, AToneThatFailsLaterSaysWhatToDo) {
    auto output = open();
    ASSERT_TRUE(output);
    // Must come after open(): the probe makes the same request and would reject the console first.
    files.ioctlErrors[{"/dev/tty3", KIOCSOUND}] = EIO;  // the console went away after the probe
    const auto error = raisedBy([&] { output->apply(0, {true, 900}, Site::current()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::DeviceIoError);
    EXPECT_EQ(error->detail(), "/dev/tty3: KIOCSOUND: Input/output error; use LF_TONE=audio or port access");
}

TEST_F(ConsoleSoundTest, SaysWhatEveryConsoleAnswered) {
    files.openErrors["/dev/tty3"] = ENOENT;
    files.openErrors["/dev/console"] = EACCES;
    // This console opens and fails only at the probe, so it is the one that could leave a
    // descriptor behind.
    files.ioctlErrors[{"/dev/tty0", KIOCSOUND}] = EPERM;
    std::string whyNot;
    EXPECT_FALSE(openConsoleSound(files, {"/dev/tty3", "/dev/tty0", "/dev/console"}, whyNot));
    EXPECT_EQ(whyNot,
              "/dev/tty3: No such file or directory, /dev/tty0: Operation not permitted, "
              "/dev/console: Permission denied");
    EXPECT_TRUE(files.openFds.empty());
}

}  // namespace
}  // namespace lf::backend
