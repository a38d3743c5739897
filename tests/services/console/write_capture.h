// What a screen observer writes, one write(2) at a time.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace lf::test {

/// A socket pair that keeps write boundaries, so each write(2) of the
/// renderer comes out as one message.
class WriteCapture {
public:
    WriteCapture() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~WriteCapture() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int fd() const { return fds_[1]; }

    /// The writes made since the last call.
    std::vector<std::string> writes() {
        std::vector<std::string> result;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fds_[0], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            result.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return result;
    }
    std::string all() {
        std::string text;
        for (const auto& w : writes()) text += w;
        return text;
    }

private:
    int fds_[2] = {-1, -1};
};

}  // namespace lf::test
