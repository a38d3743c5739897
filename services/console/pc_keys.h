// The PC keyboard's codes: the character codes of the keys that have one and
// the scan codes of the extended keys (code 0), as a PC program reads them.
#pragma once

#include <cstdint>

namespace lf::pc_key {

// Character codes; the control characters stand for keys in the line editor.
constexpr std::uint8_t kCtrlB = 2;   // Ctrl+Left
constexpr std::uint8_t kCtrlC = 3;
constexpr std::uint8_t kCtrlE = 5;   // Ctrl+End
constexpr std::uint8_t kCtrlF = 6;   // Ctrl+Right
constexpr std::uint8_t kCtrlG = 7;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kTab = 9;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kCtrlK = 11;  // Home
constexpr std::uint8_t kCtrlL = 12;
constexpr std::uint8_t kEnter = 13;
constexpr std::uint8_t kCtrlN = 14;  // End
constexpr std::uint8_t kCtrlR = 18;  // Ins
constexpr std::uint8_t kCtrlT = 20;
constexpr std::uint8_t kCtrlU = 21;  // Esc
constexpr std::uint8_t kEsc = 27;
constexpr std::uint8_t kCtrlBackslash = 28;  // Right
constexpr std::uint8_t kCtrlBracket = 29;    // Left
constexpr std::uint8_t kCtrlCaret = 30;
constexpr std::uint8_t kCtrlUnderscore = 31;

// Scan codes of extended keys.
constexpr std::uint8_t kScanCtrl2 = 3;  // Ctrl-2: the NUL key
constexpr std::uint8_t kScanAltBackspace = 14;
constexpr std::uint8_t kScanShiftTab = 15;
constexpr std::uint8_t kScanAltEnter = 28;
constexpr std::uint8_t kScanF1 = 59;
constexpr std::uint8_t kScanF10 = 68;
constexpr std::uint8_t kScanHome = 71;
constexpr std::uint8_t kScanUp = 72;
constexpr std::uint8_t kScanPageUp = 73;
constexpr std::uint8_t kScanLeft = 75;
constexpr std::uint8_t kScanRight = 77;
constexpr std::uint8_t kScanEnd = 79;
constexpr std::uint8_t kScanDown = 80;
constexpr std::uint8_t kScanPageDown = 81;
constexpr std::uint8_t kScanIns = 82;
constexpr std::uint8_t kScanDel = 83;
constexpr std::uint8_t kScanShiftF1 = 84;
constexpr std::uint8_t kScanAltF10 = 113;
constexpr std::uint8_t kScanCtrlLeft = 115;
constexpr std::uint8_t kScanCtrlRight = 116;
constexpr std::uint8_t kScanCtrlEnd = 117;
constexpr std::uint8_t kScanCtrlPageDown = 118;
constexpr std::uint8_t kScanCtrlHome = 119;
constexpr std::uint8_t kScanAlt1 = 120;
constexpr std::uint8_t kScanAltEquals = 131;
constexpr std::uint8_t kScanCtrlPageUp = 132;
constexpr std::uint8_t kScanF11 = 133;
constexpr std::uint8_t kScanAltF12 = 140;

}  // namespace lf::pc_key
