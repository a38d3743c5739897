/*
 * Collects characters as UTF-8 in a string and sends them on in whole lines: each completed change
 * writes everything up to the last line feed and keeps the unfinished tail for a later change or
 * flush().
 */
#include "services/console/plain_text_writer.h"

#include "services/console/glyphs.h"
#include "services/console/terminal_write.h"

namespace lf {

void PlainTextWriter::cleared(bool) {
    // Keeps the screens of a scripted run on separate lines.
    if (midLine_) {
        out_ += '\n';
        midLine_ = false;
    }
}

void PlainTextWriter::bell() { out_ += '\a'; }

void PlainTextWriter::characterWritten(std::uint8_t code) {
    if (code == '\n') {
        out_ += '\n';
        midLine_ = false;
    } else {
        out_ += glyphUtf8(code);
        midLine_ = true;
    }
}

void PlainTextWriter::changeComplete() {
    // Holding "ab\ncd", this writes "ab\n" and keeps "cd"; without a line feed nothing goes out.
    const std::size_t lineEnd = out_.rfind('\n');
    if (lineEnd == std::string::npos) return;
    writeAll(fd_, out_.data(), lineEnd + 1);
    out_.erase(0, lineEnd + 1);
}

void PlainTextWriter::flush() {
    if (out_.empty()) return;
    writeAll(fd_, out_.data(), out_.size());
    out_.clear();
}

}  // namespace lf
