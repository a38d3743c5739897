/*
 * Sends text and numbers to the shared screen model one byte at a time, so control codes in a text
 * act as they do in putChar. Each printed item first moves to a new line if it would not fit on
 * the rest of the row, then its separator decides where the next one starts. Numbers become text
 * with a trailing space, which counts towards the fit.
 */
#include "services/console/print.h"

#include <cstddef>

#include "services/console/number_text.h"
#include "services/console/screen.h"

namespace lf {

namespace {

constexpr std::uint8_t kBlank = 32;
constexpr int kZoneWidth = 14;
constexpr std::size_t kLongItem = 256;  // an item this long always starts a new line (except at 0)

void endItem(PrintSeparator separator) {
    Screen& s = screen();
    switch (separator) {
    case PrintSeparator::none:
        return;
    case PrintSeparator::end:
        s.newLine();
        return;
    case PrintSeparator::zone: {
        const int c = printPosition();
        // From position 20, 8 blanks lead to 28. From 56 the next zone would start at 70 with only
        // 10 columns left, so a new line starts instead.
        const int blanks = kZoneWidth - c % kZoneWidth;
        if (Screen::kColumns - c >= blanks + kZoneWidth)
            for (int i = 0; i < blanks; ++i) s.putChar(kBlank);
        else
            s.newLine();
        return;
    }
    }
}

void printText(const Text& item, PrintSeparator separator) {
    Screen& s = screen();
    Screen::Batch batch(s);
    const int c = printPosition();
    // At position 75 five bytes still fit and six do not; an item at position 0 stays there and
    // wraps.
    if (c > 0 && (item.size() > static_cast<std::size_t>(Screen::kColumns - c) || item.size() >= kLongItem))
        s.newLine();
    for (unsigned char code : item) s.putChar(code);
    endItem(separator);
}

}  // namespace

void clearScreen() { screen().clearScreen(); }

void printItem(const Text& value, PrintSeparator separator) { printText(value, separator); }

void printItem(const char* value, PrintSeparator separator) { printText(Text(value), separator); }

void printItem(float value, PrintSeparator separator) { printText(numberText(value) + ' ', separator); }

void printItem(std::int16_t value, PrintSeparator separator) { printText(numberText(value) + ' ', separator); }

void writeText(const Text& t) {
    Screen& s = screen();
    Screen::Batch batch(s);
    for (unsigned char code : t) s.putChar(code);
}

void writeChar(std::uint8_t code) { screen().putChar(code); }

int printPosition() { return screen().cursorColumn() - 1; }

}  // namespace lf
