// Port addresses as the variables and the messages write them.
#pragma once

#include <cstdint>
#include <string>

namespace lf {

/// "378h" style text of an address.
std::string hexAddress(std::uint16_t address);

/// One hexadecimal port base ("378", "0x378", "378h"); false if malformed.
bool parseHexPort(const std::string& text, std::uint16_t& base);

/// `text` without its leading and trailing blanks and tabs.
std::string trimBlanks(const std::string& text);

}  // namespace lf
