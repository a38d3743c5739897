#include "services/console/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "services/console/keyboard.h"
#include "services/console/plain_text_writer.h"
#include "services/console/screen.h"
#include "services/console/terminal_renderer.h"
#include "services/ground/program_end.h"

namespace lf {

namespace {

// Never destroyed: restoreTerminal may run from another thread, or from an
// atexit handler, while static objects are being torn down.
std::atomic<TerminalRenderer*> gRenderer{nullptr};
PlainTextWriter* gPlainText = nullptr;
std::atomic<int> gTerminalFd{-1};

}  // namespace

namespace {

// Set-up and drawing from a background job would change the modes under
// the shell's feet. The kernel would stop the job with SIGTTOU, which the
// program answers itself: the screen waits, the program stops in order.
bool startUnlessInBackground(TerminalRenderer& renderer, int fd) {
    if (terminalInBackground(fd)) {
        requestStop(SIGTTOU);
        return false;
    }
    renderer.start();  // resumes after a restoreTerminal; nothing while attached
    return true;
}

}  // namespace

bool terminalInBackground(int fd) {
    const pid_t foreground = ::tcgetpgrp(fd);
    return foreground > 0 && foreground != ::getpgrp();
}

void attachTerminalRenderer() {
    if (TerminalRenderer* renderer = gRenderer.load()) {
        startUnlessInBackground(*renderer, gTerminalFd.load());
        return;
    }
    if (gPlainText) return;
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    struct termios probe {};
    if (fd >= 0 && ::tcgetattr(fd, &probe) == 0) {
        auto* renderer = new TerminalRenderer(fd, screen());
        renderer->setNoKeysRead(unattended());
        gTerminalFd.store(fd);
        screen().setObserver(renderer);
        gRenderer.store(renderer);
        startUnlessInBackground(*renderer, fd);
        // A return from main or exit() elsewhere must not leave a raw terminal.
        std::atexit(restoreTerminal);
        struct sigaction resize {};
        resize.sa_handler = [](int) {
            if (TerminalRenderer* r = gRenderer.load()) r->noteResize();
        };
        resize.sa_flags = SA_RESTART;
        sigemptyset(&resize.sa_mask);
        sigaction(SIGWINCH, &resize, nullptr);
        return;
    }
    if (fd >= 0) ::close(fd);
    gPlainText = new PlainTextWriter(STDOUT_FILENO);
    screen().setObserver(gPlainText);
}

void usePlainOutput() {
    if (gPlainText || gRenderer.load()) return;
    gPlainText = new PlainTextWriter(STDOUT_FILENO);
    screen().setObserver(gPlainText);
}

int terminalFd() { return gTerminalFd.load(); }

void refreshTerminal() {
    if (TerminalRenderer* renderer = gRenderer.load()) renderer->refreshIfResized();
}

void flushPendingOutput() {
    if (gPlainText) gPlainText->flush();
}

bool terminalRestoreRecipe(int& fd, struct termios& modes, std::string& bytes) {
    TerminalRenderer* renderer = gRenderer.load();
    if (renderer == nullptr) return false;
    fd = gTerminalFd.load();
    return fd >= 0 && renderer->restoreRecipe(modes, bytes);
}

void discardTypedKeys() noexcept {
    if (TerminalRenderer* renderer = gRenderer.load()) renderer->discardTyped();
}

void restoreTerminal() noexcept {
    if (TerminalRenderer* renderer = gRenderer.load()) renderer->restore();
}

}  // namespace lf
