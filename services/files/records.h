// Records of comma-separated items with quoted texts, written whole and read
// back item by item.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "services/ground/text.h"

namespace lf {

/// One item of a record: a text, a single or a 16-bit integer.
using RecordItem = std::variant<Text, float, std::int16_t>;

void writeRecord(std::int16_t number, const std::vector<RecordItem>& items, const Site& site = Site::current());
Text readItemText(std::int16_t number, const Site& site = Site::current());
float readItemSingle(std::int16_t number, const Site& site = Site::current());
std::int16_t readItemInteger(std::int16_t number, const Site& site = Site::current());

/// The number as a file record writes it: numberText without the sign blank.
Text recordNumberText(float value);
Text recordNumberText(std::int16_t value);

}  // namespace lf
