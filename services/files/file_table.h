// Sequential text files by number (1..255): the table of open files, their
// opening, closing and reading character by character.
#pragma once

#include <cstdint>

#include "services/ground/text.h"

namespace lf {

enum class FileMode { Input, Output };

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
bool atEnd(std::int16_t number, const Site& site = Site::current());
Text readChars(std::int16_t count, std::int16_t number, const Site& site = Site::current());

}  // namespace lf
