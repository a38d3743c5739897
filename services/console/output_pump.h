// Hands finished terminal output to a thread of its own that writes it, so a
// slow or stalled terminal never holds the thread that produced it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace lf {

class OutputPump {
public:
    /// `fd` is not owned. The writing thread starts with every signal blocked.
    explicit OutputPump(int fd);
    ~OutputPump();
    OutputPump(const OutputPump&) = delete;
    OutputPump& operator=(const OutputPump&) = delete;

    /// Queues `bytes` behind everything queued before; never blocks on the
    /// terminal.
    void post(std::string_view bytes);
    /// Bytes queued and not yet taken by the writing thread.
    std::size_t waiting() const;
    /// Drops what is queued and not yet taken, and queues `bytes` instead
    /// (a whole redraw after the terminal fell behind).
    void replace(std::string_view bytes);

    /// Waits until everything posted has been written, for at most
    /// `limitMs`; true when it has. Async-signal-safe (atomics and sleeps).
    bool drain(int limitMs) const noexcept;
    /// Stops writing: a write under way gives up at its next wait for the
    /// terminal, and what is queued is dropped. Async-signal-safe.
    void abandon() noexcept { abandoned_.store(true); }
    /// Takes output again after abandon().
    void resume();

private:
    void run();

    int fd_;
    mutable std::mutex lock_;
    std::condition_variable posted_;
    std::string queue_;
    bool quit_ = false;
    std::atomic<std::size_t> outstanding_{0};  // posted, not yet written or dropped
    std::atomic<bool> abandoned_{false};
    std::thread thread_;
};

}  // namespace lf
