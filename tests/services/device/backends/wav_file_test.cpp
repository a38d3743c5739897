/*
 * Creates a WavFile in a directory that does not exist and checks, through raised, which error
 * comes out and that its detail carries the path.
 */
#include "services/device/backends/wav_file.h"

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
#include "tests/services/device/backends/fakes.h"
#include "tests/services/device/backends/wav_reader.h"

namespace lf::backend {
namespace {

using test::raised;

TEST(WavFile, AFileThatCannotBeCreatedIsReportedWithItsName) {
    auto [thrown, error] = raised([] { WavFile file("/nonexistent-dir/tone.wav", kSampleRate); });
    ASSERT_TRUE(thrown);
    // The missing part is the directory, so the error is the path one.
    EXPECT_EQ(error.error(), RunTimeError::PathNotFound);
    EXPECT_NE(error.detail().find("/nonexistent-dir/tone.wav"), std::string::npos);
}

}  // namespace
}  // namespace lf::backend
