// The output operations of the programs: printItem with its fit rule and
// zones, and the character output of texts.
#pragma once

#include <cstdint>

#include "services/ground/text.h"

namespace lf {

enum class PrintSeparator { none, zone, end };

// Output operations of the programs.
void clearScreen();
void printItem(const Text& value, PrintSeparator separator);
void printItem(const char* value, PrintSeparator separator);
void printItem(float value, PrintSeparator separator);
void printItem(std::int16_t value, PrintSeparator separator);
/// The character output rules for each byte of t (prompts, echo, messages).
void writeText(const Text& t);
void writeChar(std::uint8_t code);
/// The print position: cursor column minus 1 (0..80).
int printPosition();

}  // namespace lf
