#include "services/console/keyboard.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "services/console/console.h"
#include "services/console/key_sources.h"
#include "services/console/pc_keys.h"
#include "services/console/print.h"
#include "services/ground/program_end.h"

namespace lf {

namespace {

using namespace pc_key;

// Key waits are cut into slices so a terminating signal is noticed soon.
constexpr int kWaitSliceMs = 100;

// LF_UNATTENDED: no keys at all. Waits pass the time and the program runs
// until a signal ends it, whatever standard input is (a service manager gives
// /dev/null, whose end must not end the beacon).
// What is typed at its terminal meanwhile is discarded (a full queue would
// hold back the terminal's Ctrl-C).
class NoKeySource final : public KeySource {
public:
    void pump(std::vector<Key>&) override { discardTypedKeys(); }
    bool wait(std::vector<Key>&, int timeoutMs) override {
        discardTypedKeys();
        if (timeoutMs > 0) ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return true;
    }
};

Key byteKey(std::uint8_t b) {
    if (b == '\n') return Key::character(kEnter);
    if (b == 0) return Key::extended(kScanCtrl2);
    return Key::character(b);
}

}  // namespace

void Keyboard::setSource(std::unique_ptr<KeySource> source) {
    source_ = std::move(source);
    sourceChosen_ = true;
    std::lock_guard<std::mutex> guard(lock_);
    inputEnded_ = false;
}

void Keyboard::push(Key key) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(key);
}

void Keyboard::pushText(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    for (unsigned char b : bytes) queue_.push_back(byteKey(b));
}

bool Keyboard::take(Key& key) {
    pump();
    std::lock_guard<std::mutex> guard(lock_);
    return popLocked(key);
}

Key Keyboard::waitKey() {
    for (;;) {
        Key key;
        if (take(key)) return key;
        if (inputEnded()) requestEnd(EndKind::Orderly);
        checkTermination();
        refreshTerminal();
        flushPendingOutput();  // the prompt shows before the wait
        if (!source_) requestEnd(EndKind::Orderly);
        std::vector<Key> keys;
        const bool alive = source_->wait(keys, kWaitSliceMs);
        append(keys);
        if (!alive) {
            std::lock_guard<std::mutex> guard(lock_);
            inputEnded_ = true;
        }
    }
}

void Keyboard::flush() {
    pump();
    std::lock_guard<std::mutex> guard(lock_);
    queue_.clear();
}

bool Keyboard::inputEnded() const {
    std::lock_guard<std::mutex> guard(lock_);
    return inputEnded_;
}

void Keyboard::pump() {
    chooseSource();
    if (!source_) {
        std::lock_guard<std::mutex> guard(lock_);
        inputEnded_ = true;
        return;
    }
    if (inputEnded()) return;
    std::vector<Key> keys;
    const bool alive = source_->wait(keys, 0);
    append(keys);
    if (!alive) {
        std::lock_guard<std::mutex> guard(lock_);
        inputEnded_ = true;
    }
}

bool Keyboard::popLocked(Key& key) {
    if (queue_.empty()) return false;
    key = queue_.front();
    queue_.pop_front();
    return true;
}

void Keyboard::chooseSource() {
    if (sourceChosen_) return;
    sourceChosen_ = true;
    if (unattended()) source_ = std::make_unique<NoKeySource>();
    else if (::isatty(STDIN_FILENO)) source_ = std::make_unique<TerminalKeySource>();
    else source_ = std::make_unique<RedirectedKeySource>(STDIN_FILENO);
}

void Keyboard::append(const std::vector<Key>& keys) {
    if (keys.empty()) return;
    std::lock_guard<std::mutex> guard(lock_);
    queue_.insert(queue_.end(), keys.begin(), keys.end());
}

bool unattended() {
    static const bool set = [] {
        const char* value = std::getenv("LF_UNATTENDED");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return set;
}

namespace {
std::atomic<int> gEscapeStandsAlone{0};
}  // namespace

EscapeStandsAlone::EscapeStandsAlone() { gEscapeStandsAlone.fetch_add(1); }
EscapeStandsAlone::~EscapeStandsAlone() { gEscapeStandsAlone.fetch_sub(1); }
bool escapeStandsAlone() { return gEscapeStandsAlone.load(std::memory_order_relaxed) > 0; }

Keyboard& keyboard() {
    // Never destroyed: the signal thread may push a key while the process
    // is being torn down.
    static Keyboard& instance = *new Keyboard;
    return instance;
}

void announceBreak() {
    keyboard().flush();
    writeText("*Break*");
}

Text pollKey() {
    Keyboard& kb = keyboard();
    Key key;
    while (kb.take(key)) {
        if (key.ctrlBreak) continue;
        if (key.code != 0) return Text(1, static_cast<char>(key.code));
        return Text{'\0', static_cast<char>(key.scan)};
    }
    // Scripted input that has run out ends the program in order rather than
    // leaving it polling for ever.
    if (kb.inputEnded()) requestEnd(EndKind::Orderly);
    refreshTerminal();
    return {};
}

}  // namespace lf
