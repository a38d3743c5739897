// The Morse code table, character lookup and the text sender.
#include <array>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>

#include "beacon/beacon.h"
#include "services/console/print.h"
#include "services/ground/text.h"
#include "services/device/clock.h"

namespace lf::beacon {

namespace {

constexpr std::int16_t kSpaceIndex = 36;  // also every character not in the table
constexpr std::int16_t kLowerCaseOffset = 97;  // "a" gives 0
constexpr std::int16_t kUpperCaseOffset = 65;  // "A" gives 0
constexpr std::int16_t kDigitOffset = 22;      // "0" gives 26

// Code symbols.
constexpr char kDot = '.';
constexpr char kDash = '-';
constexpr char kGapInCode = ' ';
constexpr char kWordGap = 'x';

constexpr std::array<const char*, std::tuple_size_v<decltype(BeaconState::codeTable)>> kCodes = {
    ".-",     "-...",   "-.-.",   "-..",    ".",      "..-.",   "--.",    "....",   "..",     ".---",   "-.-",
    ".-..",   "--",     "-.",     "---",    ".--.",   "--.-",   ".-.",    "...",    "-",      "..-",    "...-",
    ".--",    "-..-",   "-.--",   "--..",                                                          // A..Z
    "-----",  ".----",  "..---",  "...--",  "....-",  ".....",  "-....",  "--...",  "---..",  "----.",  // 0..9
    "x",                                                                                           // space
    ".-.-.-", "--..--", "-.-.-.", "..--..", "-..-.",  "-...-",  "-....-", "---...", ".----.", "-.--.-",
    ".-.-.",  "...-.-", ".-...",  ". ...",  "-.-. --.-",
};

struct Punctuation {
    Text ch;
    std::int16_t index;
};

// The backslash stands for the comma, which the text-entry dialog cannot take.
const Punctuation kPunctuation[] = {
    {".", 37}, {",", 38}, {"\\", 38}, {";", 39}, {"?", 40}, {"/", 41}, {"=", 42}, {"-", 43}, {":", 44},
    {"'", 45}, {"(", 46}, {")", 46},  {"+", 47}, {"]", 48}, {"[", 49}, {"&", 50}, {"!", 51},
};

const Text kLowA = "a";
const Text kLowZ = "z";
const Text kUpA = "A";
const Text kUpZ = "Z";
const Text kDigit0 = "0";
const Text kDigit9 = "9";
const Text kSpace = " ";

bool between(const Text& low, const Text& ch, const Text& high) {
    return compareText(low, ch) <= 0 && compareText(ch, high) <= 0;
}

std::function<CommandOutcome(BeaconState&)> gCommandPoll;

}  // namespace

CommandOutcome pollAfterCharacter(BeaconState& state) {
    // A reload takes effect between two characters, with the new texts from
    // their first character.
    checkReloadRequest(state);
    if (applyCheckedReload(state)) return CommandOutcome::RestartWithConfiguration;
    return gCommandPoll ? gCommandPoll(state) : pollCommand(state);
}

void setCommandPollForTest(std::function<CommandOutcome(BeaconState&)> poll) { gCommandPoll = std::move(poll); }

void fillCodeTable(BeaconState& state) {
    for (std::size_t i = 0; i < kCodes.size(); ++i) state.codeTable[i] = kCodes[i];
}

std::int16_t codeIndexOf(const Text& ch) {
    std::int16_t index = kSpaceIndex;
    if (between(kLowA, ch, kLowZ)) return static_cast<std::int16_t>(firstCode(ch) - kLowerCaseOffset);
    if (between(kUpA, ch, kUpZ)) return static_cast<std::int16_t>(firstCode(ch) - kUpperCaseOffset);
    if (between(kDigit0, ch, kDigit9)) return static_cast<std::int16_t>(firstCode(ch) - kDigitOffset);
    if (compareText(ch, kSpace) == 0) return kSpaceIndex;
    // Every comparison is made whatever matched, so all characters that get
    // here take the same time; the calibration measures this path.
    for (const Punctuation& p : kPunctuation) {
        if (compareText(ch, p.ch) == 0) index = p.index;
    }
    return index;
}

void sendCharacter(BeaconState& state, const Text& ch) {
    printItem(ch, PrintSeparator::none);
    SenderState& sender = state.sender;
    sender.current = ch;
    sender.index = codeIndexOf(sender.current);
    sender.code = state.codeTable[static_cast<std::size_t>(sender.index)];
    for (const char symbol : sender.code) {
        switch (symbol) {
            case kWordGap:
                gapWord(state);
                break;
            case kGapInCode:
                gapInCode(state);
                break;
            case kDot:
                elementDot(state);
                break;
            case kDash:
                elementDash(state);
                break;
            default:
                break;
        }
    }
    gapAfterChar(state);
}

CommandOutcome sendText(BeaconState& state, const Text& text) {
    SenderState& sender = state.sender;
    // A copy: a command may change the message or identifier the caller passed.
    sender.text = text;
    for (;;) {
        // Both texts empty: send a space, so the keyboard is still polled.
        if (state.message.empty() && state.identifier.empty()) sender.text = kSpace;
        if (sender.text.empty()) return CommandOutcome::Continue;
        sender.length = textLength(sender.text);
        bool restart = false;
        for (sender.position = 1; !restart; ++sender.position) {
            // Keep the reference tone alive while the beacon sends; it ends
            // 112.49 s after its last start. Checked before the character, so
            // one keyed after a long dialog has its reference too.
            if (elapsedSeconds(state.toneStartTime, timerSeconds()) > kToneRestartSeconds) refreshTone(state);
            sendCharacter(state, midPart(sender.text, sender.position, 1));
            const CommandOutcome outcome = pollAfterCharacter(state);
            switch (outcome) {
                case CommandOutcome::Continue:
                    if (sender.position == sender.length) return CommandOutcome::Continue;
                    break;
                case CommandOutcome::RestartText:
                    restart = true;
                    break;
                case CommandOutcome::AbandonText:
                case CommandOutcome::RestartCycle:
                case CommandOutcome::RestartWithConfiguration:
                case CommandOutcome::Quit:
                    return outcome;
            }
        }
    }
}

}  // namespace lf::beacon
