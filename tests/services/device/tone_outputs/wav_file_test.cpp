#include "services/device/tone_outputs/wav_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "services/device/clock.h"
#include "services/device/sim.h"
#include "services/device/tone.h"
#include "tests/support/run_time_error.h"
#include "tests/services/device/tone_outputs/wav_reader.h"

namespace lf::backend {
namespace {

using test::raisedBy;

TEST(WavFile, AFileThatCannotBeCreatedIsReportedWithItsName) {
    const auto error = raisedBy([] { WavFile file("/nonexistent-dir/tone.wav", kSampleRate); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::PathNotFound);
    EXPECT_NE(error->detail().find("/nonexistent-dir/tone.wav"), std::string::npos);
}

}  // namespace
}  // namespace lf::backend
