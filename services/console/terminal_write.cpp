/*
 * Repeats write() until the whole buffer is out, continuing after partial writes and using poll()
 * when the descriptor would block.
 */
#include "services/console/terminal_write.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace lf {

bool writeAll(int fd, const char* data, std::size_t length, int waitMs, const std::atomic<bool>* abandoned) noexcept {
    while (length > 0) {
        if (abandoned && abandoned->load()) return false;
        const ssize_t n = ::write(fd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p {fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, waitMs);
            // An error or hang-up also makes ready positive, and the next write() then reports it.
            // A timeout loops only with abandoned given, so the flag is read again.
            if (ready > 0 || (ready == 0 && abandoned)) continue;
        }
        return false;  // stalled or gone
    }
    return true;
}

}  // namespace lf
