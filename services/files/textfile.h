// Sequential text files by number (1..255): records of comma-separated items
// with quoted texts, read back item by item or character by character.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "services/ground/text.h"

namespace lf {

enum class FileMode { Input, Output };

/// One item of a record: a text, a single or a 16-bit integer.
using RecordItem = std::variant<Text, float, std::int16_t>;

void openTextFile(const Text& name, std::int16_t number, FileMode mode, const Site& site = Site::current());
/// A number that is not open: nothing happens.
void closeTextFile(std::int16_t number, const Site& site = Site::current());
void closeAllFiles(const Site& site = Site::current());
/// At a program end: close everything; an Output file whose data cannot be
/// made safe leaves the old file untouched. Never throws.
void closeAllFilesAtExit() noexcept;
/// The program is being killed mid-run: only removes the replacement files
/// still being written, so every old file stays as it was. Allocates nothing
/// and takes no locks; safe from a signal handler or a watchdog thread.
void abandonAllFilesAtSignal() noexcept;
void writeRecord(std::int16_t number, const std::vector<RecordItem>& items, const Site& site = Site::current());
Text readItemText(std::int16_t number, const Site& site = Site::current());
float readItemSingle(std::int16_t number, const Site& site = Site::current());
std::int16_t readItemInteger(std::int16_t number, const Site& site = Site::current());
bool atEnd(std::int16_t number, const Site& site = Site::current());
Text readChars(std::int16_t count, std::int16_t number, const Site& site = Site::current());

/// The number as a file record writes it: numberText without the sign blank.
Text recordNumberText(float value);
Text recordNumberText(std::int16_t value);

}  // namespace lf
