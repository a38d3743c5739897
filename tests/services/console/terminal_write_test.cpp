// Writing to the terminal whole, through a non-blocking descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "services/console/terminal_write.h"

namespace lf {
namespace {

// A pipe takes the terminal's place. Both ends are non-blocking, so fill() and readAll() stop at a
// full or empty pipe instead of hanging the test.
class TerminalWrite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(fds_), 0);
        ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        // A test that closes the reading end itself leaves -1 here, so the descriptor is not
        // closed twice.
        if (fds_[0] >= 0) ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int reader() const { return fds_[0]; }
    int writer() const { return fds_[1]; }

    // Fills the pipe; the bytes it took.
    std::size_t fill() {
        const std::string block(4096, 'f');
        std::size_t filled = 0;
        // The loop ends when write returns -1 because the full pipe cannot take another block.
        for (ssize_t n; (n = ::write(writer(), block.data(), block.size())) > 0;) filled += static_cast<std::size_t>(n);
        return filled;
    }
    std::string readAll() {
        std::string all;
        char buffer[65536];
        // Ends both on an empty pipe (-1) and on a closed writing end (0).
        for (ssize_t n; (n = ::read(reader(), buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    // Reads everything, after `delay`, until `total` bytes came.
    std::thread slowReader(std::chrono::milliseconds delay, std::size_t total, std::string& into) {
        // The thread holds `this` and `into` by reference, so the caller must join it before
        // looking at `into` or leaving the test. It loops until `total` bytes have come, so a
        // larger total would never let join return.
        return std::thread([this, delay, total, &into] {
            std::this_thread::sleep_for(delay);
            while (into.size() < total) {
                into += readAll();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    int fds_[2] = {-1, -1};
};

TEST_F(TerminalWrite, EverythingIsWrittenWhileTheTerminalTakesIt) {
    const std::string text(1 << 20, 'x');  // far more than the pipe holds
    std::string read;
    std::thread readerThread = slowReader(std::chrono::milliseconds(0), text.size(), read);
    EXPECT_TRUE(writeAll(writer(), text.data(), text.size()));
    readerThread.join();
    EXPECT_EQ(read, text);
}

TEST_F(TerminalWrite, AStalledTerminalIsGivenUp) {
    fill();
    const char byte = 'b';
    // Nobody reads, so the call has to give up by itself once its limit of 10 ms is over.
    EXPECT_FALSE(writeAll(writer(), &byte, 1, 10));
}

TEST_F(TerminalWrite, WithAnAbandonFlagTheWriteWaitsUntilTakenOrAbandoned) {
    // The filler comes out of the pipe ahead of the text, so the reader must wait for both sizes
    // and the text is compared with the tail.
    const std::size_t held = fill();
    const std::string text = "after the stall";
    std::atomic<bool> abandoned{false};
    std::string read;
    // Taken again only after many waiting steps of 5 ms.
    std::thread readerThread = slowReader(std::chrono::milliseconds(100), held + text.size(), read);
    EXPECT_TRUE(writeAll(writer(), text.data(), text.size(), 5, &abandoned));
    readerThread.join();
    EXPECT_EQ(read.substr(read.size() - text.size()), text);

    // The reader emptied the pipe, so it is filled again to make the next write stall until the
    // flag is set.
    fill();
    std::thread abandoner([&abandoned] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        abandoned.store(true);
    });
    EXPECT_FALSE(writeAll(writer(), text.data(), text.size(), 5, &abandoned));
    abandoner.join();

    // Now there is room, so a write that ignored the flag would succeed and leave its text in the
    // pipe.
    readAll();
    EXPECT_FALSE(writeAll(writer(), text.data(), text.size(), 5, &abandoned)) << "abandoned before it began";
    EXPECT_EQ(readAll(), "");
}

TEST_F(TerminalWrite, AGoneTerminalEndsTheWrite) {
    ::close(fds_[0]);
    fds_[0] = -1;
    struct sigaction ignore {};
    struct sigaction previous {};
    // By default SIGPIPE would end the test process; when it is ignored, write fails with EPIPE
    // instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    std::atomic<bool> abandoned{false};
    const char byte = 'g';
    EXPECT_FALSE(writeAll(writer(), &byte, 1));
    // The flag stays false, so the error alone has to end a write that otherwise waits without
    // limit.
    EXPECT_FALSE(writeAll(writer(), &byte, 1, 5, &abandoned));
    ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace lf
