// Small pieces shared by the beacon's dialogs.
#pragma once

#include "services/console/print.h"
#include "services/ground/text.h"

namespace lf::beacon {

/// A yes answer is exactly "Y" or "y"; "yes" and everything else is no.
inline bool isYesAnswer(const Text& answer) { return answer == "Y" || answer == "y"; }

/// One line of a dialog: the text, then the end of the line.
inline void printLine(const char* text) { printItem(text, PrintSeparator::end); }

}  // namespace lf::beacon
