#include "services/files/console_file.h"

#include "services/console/keyboard.h"
#include "services/console/print.h"

namespace lf::file_detail {

void screenByte(TextFile& file, std::uint8_t byte) {
    // The screen starts a new line for CR and again for LF: a record's
    // line end shows as one.
    if (!(byte == kLineFeed && file.afterCarriageReturn)) writeChar(byte);
    file.afterCarriageReturn = byte == kCarriageReturn;
}

// The next key as file bytes: Enter gives CR LF, as a line on disk ends;
// Ctrl-Z ends the data, as at the DOS console, since nothing else could.
int keyboardByte(TextFile& file) {
    if (file.lineFeedPending) {
        file.lineFeedPending = false;
        return kLineFeed;
    }
    for (;;) {
        const Key key = keyboard().waitKey();
        if (key.ctrlBreak || key.code == 0) continue;  // no character code
        if (key.code == kEndOfData) return kNoByte;
        if (key.code == kCarriageReturn) file.lineFeedPending = true;
        return key.code;
    }
}

}  // namespace lf::file_detail
