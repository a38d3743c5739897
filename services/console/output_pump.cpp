#include "services/console/output_pump.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "services/console/terminal_write.h"
#include "services/ground/real_user.h"

namespace lf {

namespace {

// A terminal that takes nothing is waited on in steps of this length, so an
// abandon() is seen soon.
constexpr int kPollStepMs = 50;
constexpr long kDrainStepNs = 1'000'000;

}  // namespace

OutputPump::OutputPump(int fd) : fd_(fd) {
    // Signals belong to the program's own threads.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

OutputPump::~OutputPump() {
    {
        std::lock_guard guard(lock_);
        quit_ = true;
    }
    abandon();
    posted_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void OutputPump::post(std::string_view bytes) {
    if (bytes.empty()) return;
    {
        std::lock_guard guard(lock_);
        queue_.append(bytes);
        outstanding_.fetch_add(bytes.size());
    }
    posted_.notify_one();
}

std::size_t OutputPump::waiting() const {
    std::lock_guard guard(lock_);
    return queue_.size();
}

void OutputPump::replace(std::string_view bytes) {
    {
        std::lock_guard guard(lock_);
        outstanding_.fetch_sub(queue_.size());
        queue_.assign(bytes);
        outstanding_.fetch_add(bytes.size());
    }
    posted_.notify_one();
}

bool OutputPump::drain(int limitMs) const noexcept {
    for (int waited = 0; outstanding_.load() != 0; ++waited) {
        if (waited >= limitMs || abandoned_.load()) return false;
        struct timespec step {0, kDrainStepNs};
        ::nanosleep(&step, nullptr);
    }
    return true;
}

void OutputPump::resume() {
    std::lock_guard guard(lock_);
    abandoned_.store(false);
}

void OutputPump::run() {
    // Started before the ports are open and the privileges given up: this
    // thread only writes the terminal, so it keeps none of them.
    (void)giveUpThreadCapabilities();
    std::string chunk;
    std::unique_lock guard(lock_);
    for (;;) {
        posted_.wait(guard, [this] { return quit_ || !queue_.empty(); });
        if (quit_) return;
        chunk.swap(queue_);
        queue_.clear();
        guard.unlock();
        // Waits as long as the terminal needs: this thread holds up nobody.
        // Gives up only when the terminal is gone or the output is abandoned.
        (void)writeAll(fd_, chunk.data(), chunk.size(), kPollStepMs, &abandoned_);
        outstanding_.fetch_sub(chunk.size());
        chunk.clear();
        guard.lock();
    }
}

}  // namespace lf
