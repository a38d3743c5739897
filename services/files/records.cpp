/*
 * Writes records as comma-separated items ending in CR LF, and reads them back one item per call.
 * Reading runs in two steps: readField collects an item's bytes and finishField consumes the
 * separator behind it, so the next call starts at the next item. That position lives in the
 * TextFile, which lets one record be read by several calls of different types. Texts are then
 * trimmed by fieldText, while numbers go to numberValue.
 */
#include "services/files/records.h"

#include "services/console/number_syntax.h"
#include "services/console/number_text.h"
#include "services/files/text_file.h"
#include "services/ground/numeric.h"

namespace lf {

namespace {

using namespace file_detail;

constexpr std::uint8_t kQuote = 0x22;
constexpr std::uint8_t kComma = 0x2C;
constexpr std::uint8_t kBlank = 0x20;
constexpr std::uint8_t kTab = 0x09;
constexpr std::uint8_t kNul = 0x00;

// `quoted` is kept because fieldText must leave the blanks of a quoted text alone.
struct Field {
    Text bytes;
    bool quoted = false;
};

// After a field that did not end at a comma: blanks, then one comma or one
// line end (CR with the LF after it) go with it.
void finishField(TextFile& file, const Site& site) {
    int c;
    do {
        c = readChar(file, site);
    } while (c == kBlank);
    if (c == kNoByte || c == kComma) return;
    if (c == kCarriageReturn) {
        if (readChar(file, site) == kLineFeed) return;
        // After a lone CR the byte just read belongs to the next item, so it goes back, but only
        // while the file has more data.
        if (file.moreData) unreadChar(file);
        return;
    }
    // Any other byte starts the next item: in 12 34 read as numbers, the 3 is put back here.
    unreadChar(file);
}

// Leading blanks are skipped, and finding no byte after them is an error; data that ends later
// merely ends the field. With `numberTarget` a blank ends the field and a quote is an ordinary
// byte.
Field readField(TextFile& file, bool numberTarget, const Site& site) {
    int c;
    do {
        c = readChar(file, site);
    } while (c == kBlank);
    if (c == kNoByte) raiseError(RunTimeError::InputPastEndOfFile, site);

    Field field;
    bool endedAtComma = false;
    if (!numberTarget && c == kQuote) {
        // Commas and line ends inside the quotes are data. The closing quote is consumed but not
        // stored.
        field.quoted = true;
        while ((c = readChar(file, site)) != kNoByte && c != kQuote) field.bytes.push_back(static_cast<char>(c));
    } else {
        bool afterLineFeed = false;
        for (; c != kNoByte; c = readChar(file, site)) {
            if (c == kComma) {
                // The comma is already consumed here; calling finishField as well would swallow a
                // second one, and 1,,2 would lose its empty middle item.
                endedAtComma = true;
                break;
            }
            if (c == kBlank && numberTarget) {
                unreadChar(file);
                break;
            }
            if (c == kCarriageReturn && !afterLineFeed) {
                // The CR goes back so that finishField can take it together with its LF.
                unreadChar(file);
                break;
            }
            const bool lineFeed = c == kLineFeed;
            // A CR right after an LF doesn't end the field but is dropped, so a text read from a,
            // LF, CR, b gives "ab". For a number the LF stays in the bytes.
            const bool dropped = c == kCarriageReturn || c == kNul || (lineFeed && !numberTarget);
            afterLineFeed = lineFeed;
            if (!dropped) field.bytes.push_back(static_cast<char>(c));
        }
    }
    if (!endedAtComma) finishField(file, site);
    return field;
}

Text fieldText(const Field& field) {
    if (field.quoted) return field.bytes;
    const Text& bytes = field.bytes;
    std::size_t first = 0;
    while (first < bytes.size() && (bytes[first] == kBlank || bytes[first] == kTab || bytes[first] == kLineFeed))
        ++first;
    // Only blanks are cut at the end; a trailing tab stays.
    std::size_t last = bytes.size();
    while (last > first && bytes[last - 1] == kBlank) --last;
    return bytes.substr(first, last - first);
}

// Takes at most one blank from each end: " 7 " becomes "7" and "-7 " becomes "-7".
Text withoutNumberBlanks(Text t) {
    if (!t.empty() && t.front() == ' ') t.erase(0, 1);
    if (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

}  // namespace

// The items "A" and 7 go out as "A",7 and CR LF; an empty list writes just the line end.
void writeRecord(std::int16_t number, const std::vector<RecordItem>& items, const Site& site) {
    TextFile& file = fileForWriting(number, site);
    const auto putText = [&](const Text& t) {
        for (char c : t) putByte(file, static_cast<std::uint8_t>(c), site);
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (const Text* text = std::get_if<Text>(&items[i])) {
            putByte(file, kQuote, site);
            putText(*text);  // an inner quote goes out as it is
            putByte(file, kQuote, site);
        } else if (const float* single = std::get_if<float>(&items[i])) {
            putText(recordNumberText(*single));
        } else {
            putText(recordNumberText(std::get<std::int16_t>(items[i])));
        }
        if (i + 1 < items.size()) putByte(file, kComma, site);
    }
    putByte(file, kCarriageReturn, site);
    putByte(file, kLineFeed, site);
}

Text readItemText(std::int16_t number, const Site& site) {
    TextFile& file = fileForReading(number, site);
    Text text = fieldText(readField(file, false, site));
    // Checked after trimming, so cut blanks don't count. The item is already consumed if this
    // raises an error.
    checkTextLength(text, site);
    return text;
}

float readItemSingle(std::int16_t number, const Site& site) {
    TextFile& file = fileForReading(number, site);
    return toSingle(numberValue(readField(file, true, site).bytes, site), site);
}

std::int16_t readItemInteger(std::int16_t number, const Site& site) {
    TextFile& file = fileForReading(number, site);
    return roundToInteger(numberValue(readField(file, true, site).bytes, site), site);
}

Text recordNumberText(float value) { return withoutNumberBlanks(numberText(value)); }

Text recordNumberText(std::int16_t value) { return withoutNumberBlanks(numberText(value)); }

}  // namespace lf
