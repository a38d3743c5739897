// The code table, character lookup, keying elements and the text sender.
#include <string>
#include <vector>

#include "tests/beacon/keying_fixture.h"
#include "services/console/print.h"
#include "services/console/screen.h"
#include "services/device/clock.h"

namespace lf::beacon::test {
namespace {

using MorseTest = KeyingFixture;

// Checks how a character becomes a Morse code and how that code becomes key writes and delays.
// codeIndexOf is tried on its own first, then sendCharacter by way of the fixture's log, then
// sendText, where the outcome of the poll after each character decides whether sending goes on,
// starts over or stops. The last tests set the clock by hand to find when sendText restarts the
// reference tone.
struct CharCode {
    const char* ch;
    const char* code;
};

// Written from the Morse alphabet, not from the table's order.
const CharCode kAlphabet[] = {
    {"E", "."},        {"T", "-"},        {"A", ".-"},       {"N", "-."},       {"I", ".."},       {"M", "--"},
    {"S", "..."},      {"U", "..-"},      {"R", ".-."},      {"W", ".--"},      {"D", "-.."},      {"K", "-.-"},
    {"G", "--."},      {"O", "---"},      {"H", "...."},     {"V", "...-"},     {"F", "..-."},     {"L", ".-.."},
    {"P", ".--."},     {"J", ".---"},     {"B", "-..."},     {"X", "-..-"},     {"C", "-.-."},     {"Y", "-.--"},
    {"Z", "--.."},     {"Q", "--.-"},     {"0", "-----"},    {"1", ".----"},    {"2", "..---"},    {"3", "...--"},
    {"4", "....-"},    {"5", "....."},    {"6", "-...."},    {"7", "--..."},    {"8", "---.."},    {"9", "----."},
    {" ", "x"},        {".", ".-.-.-"},   {",", "--..--"},   {"\\", "--..--"},  {";", "-.-.-."},   {"?", "..--.."},
    {"/", "-..-."},    {"=", "-...-"},    {"-", "-....-"},   {":", "---..."},   {"'", ".----."},   {"(", "-.--.-"},
    {")", "-.--.-"},   {"+", ".-.-."},    {"]", "...-.-"},   {"[", ".-..."},    {"&", ". ..."},    {"!", "-.-. --.-"},
};

TEST_F(MorseTest, EveryListedCharacterSelectsItsCode) {
    for (const CharCode& c : kAlphabet) {
        const std::int16_t index = codeIndexOf(c.ch);
        // These two checks are fatal because the index subscripts codeTable below; 52 covers 26
        // letters, 10 digits, the space at 36 and 15 punctuation entries from 37 to 51.
        ASSERT_GE(index, 0) << c.ch;
        ASSERT_LT(index, 52) << c.ch;
        EXPECT_EQ(state.codeTable[static_cast<std::size_t>(index)], c.code) << "character '" << c.ch << "'";
    }
}

TEST_F(MorseTest, IndexesFollowTheTableLayout) {
    for (char c = 'a'; c <= 'z'; ++c) {
        EXPECT_EQ(codeIndexOf(std::string(1, c)), c - 'a') << c;
        // Case makes no difference: for c = 'c' the sum gives 'C', and both forms must return 2.
        EXPECT_EQ(codeIndexOf(std::string(1, static_cast<char>(c - 'a' + 'A'))), c - 'a') << c;
    }
    for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(codeIndexOf(std::string(1, c)), 26 + (c - '0')) << c;
    const std::pair<const char*, int> punctuation[] = {
        {".", 37}, {",", 38}, {"\\", 38}, {";", 39}, {"?", 40}, {"/", 41}, {"=", 42}, {"-", 43}, {":", 44},
        {"'", 45}, {"(", 46}, {")", 46},  {"+", 47}, {"]", 48}, {"[", 49}, {"&", 50}, {"!", 51}, {" ", 36},
    };
    for (const auto& [ch, index] : punctuation) EXPECT_EQ(codeIndexOf(ch), index) << ch;
}

// Index 36 is the space's entry. The second byte of an extended key can itself be a listed
// character, ';' or 'H' here, and must not select that code. The explicit length of 2 is needed
// because a bare literal would end at its leading zero byte.
TEST_F(MorseTest, UnlistedEmptyAndExtendedKeysAreWordGaps) {
    const std::string unlisted[] = {
        "#", "\r", "\n", "\x07", "@", "`", "{", "~", "\x7f", "\xff", "\"", "*", "<", "_",
        "",                                   // empty: the calibration's lookup
        std::string("\0;", 2),                // F1
        std::string("\0H", 2),                // Up arrow
        std::string("\0\x85", 2),             // F11
    };
    for (const std::string& ch : unlisted) {
        EXPECT_EQ(codeIndexOf(ch), 36) << "code " << (ch.empty() ? -1 : static_cast<unsigned char>(ch[0]));
    }
}

// The log holds each key byte followed by its delay in parentheses, with 5 for key down and 0 for
// key up. For 'a', code .-, that is a dot 5(2), a gap 0(2), a dash of three dots 5(6), a gap 0(2)
// and the character gap 0(3).
TEST_F(MorseTest, CharacterIsEchoedKeyedAndFollowedByTheCharacterGap) {
    // dot 2, char gap 3, word gap 7 (fixture).
    const std::pair<const char*, const char*> cases[] = {
        {"E", "5(2)0(2)0(3)"},
        {"a", "5(2)0(2)5(6)0(2)0(3)"},
        {" ", "0(7)0(3)"},
        {"#", "0(7)0(3)"},
        // C and Q with the two-unit gap inside the code.
        {"!", "5(6)0(2)5(2)0(2)5(6)0(2)5(2)0(2)0(4)5(6)0(2)5(6)0(2)5(2)0(2)5(6)0(2)0(3)"},
        {"&", "5(2)0(2)0(4)5(2)0(2)5(2)0(2)5(2)0(2)0(3)"},
    };
    for (const auto& [ch, expected] : cases) {
        log.clear();
        clearScreen();
        sendCharacter(state, ch);
        EXPECT_EQ(log, expected) << "character '" << ch << "'";
        EXPECT_EQ(screen().rowText(1).substr(0, 1), ch);
        EXPECT_EQ(screen().cursorColumn(), 2) << "the echo stays on the line";
    }
    EXPECT_EQ(polls, 0) << "sendCharacter does not poll";
}

TEST_F(MorseTest, KeyBytesAreTheLowBytesOnTheConfiguredControlPort) {
    state.controlPort = 634;  // 027Ah
    state.keyDownValue = 300;  // low byte 2Ch
    state.keyUpValue = -1;     // low byte FFh
    sendCharacter(state, "N");
    // N is a dash and a dot, so two down and up pairs go out, and the character gap writes the
    // key-up byte once more, which makes five writes. 300 is 012Ch, hence the low byte 2Ch.
    EXPECT_EQ(writesTo(0x27A), (std::vector<std::uint8_t>{0x2C, 0xFF, 0x2C, 0xFF, 0xFF}));
    EXPECT_TRUE(writesTo(0x37A).empty());
}

TEST_F(MorseTest, TextIsSentCharacterByCharacterWithAPollAfterEach) {
    state.message = "A !";
    const CommandOutcome outcome = sendText(state, state.message);
    EXPECT_EQ(outcome, CommandOutcome::Continue);
    EXPECT_EQ(log,
              "5(2)0(2)5(6)0(2)0(3)"  // A
              "0(7)0(3)"              // space
              "5(6)0(2)5(2)0(2)5(6)0(2)5(2)0(2)0(4)5(6)0(2)5(6)0(2)5(2)0(2)5(6)0(2)0(3)");  // !
    EXPECT_EQ(polled, "A !");
    EXPECT_EQ(screen().rowTrimmed(1), "A !");
}

// RestartText is handled inside sendText, while the other stopping outcomes go back to the caller
// at once. In the second case A continues and B restarts, so the polls see A, B, then A, B, C;
// once a script runs out, polling yields Continue.
TEST_F(MorseTest, OutcomesOfThePollSteerTheSender) {
    struct Case {
        const char* name;
        std::vector<CommandOutcome> outcomes;
        CommandOutcome returned;
        const char* sent;
    };
    using O = CommandOutcome;
    const Case cases[] = {
        {"all continue", {}, O::Continue, "ABC"},
        {"restart text", {O::Continue, O::RestartText}, O::Continue, "ABABC"},
        {"restart at the last character", {O::Continue, O::Continue, O::RestartText}, O::Continue, "ABCABC"},
        {"abandon text", {O::Continue, O::AbandonText}, O::AbandonText, "AB"},
        {"restart cycle", {O::RestartCycle}, O::RestartCycle, "A"},
        {"restart with configuration", {O::Continue, O::RestartWithConfiguration}, O::RestartWithConfiguration, "AB"},
        {"quit", {O::Quit}, O::Quit, "A"},
    };
    state.message = "ABC";
    for (const Case& c : cases) {
        polled.clear();
        scriptPolls(c.outcomes);
        EXPECT_EQ(sendText(state, state.message), c.returned) << c.name;
        EXPECT_EQ(polled, c.sent) << c.name;
    }
}

TEST_F(MorseTest, RestartSendsTheTextAsItWasWhenSendingBegan) {
    state.message = "AB";
    setCommandPollForTest([this](BeaconState& s) {
        ++polls;
        polled += s.sender.current;
        // Restarting on the first poll only lets the send finish. Were the changed message read
        // again, the polls would see AXYZ instead of AAB.
        if (polls == 1) {
            s.message = "XYZ";  // a dialog changed the message meanwhile
            return CommandOutcome::RestartText;
        }
        return CommandOutcome::Continue;
    });
    EXPECT_EQ(sendText(state, state.message), CommandOutcome::Continue);
    EXPECT_EQ(polled, "AAB");
}

TEST_F(MorseTest, BothTextsEmptySendOneSpaceAndPoll) {
    EXPECT_EQ(sendText(state, state.message), CommandOutcome::Continue);
    EXPECT_EQ(log, "0(7)0(3)");
    EXPECT_EQ(polled, " ");
}

TEST_F(MorseTest, AnEmptyTextBesideAFilledOneSendsNothing) {
    // Once the identifier has text, an empty message is skipped without a poll or a single port
    // write, unlike the case where both are empty.
    state.identifier = "ID";
    EXPECT_EQ(sendText(state, state.message), CommandOutcome::Continue);
    EXPECT_EQ(log, "");
    EXPECT_EQ(polls, 0);
    EXPECT_TRUE(station.writes.empty());
}

// The limit is strict: 43300 - 43200 is exactly 100 s and leaves the tone alone, and one hundredth
// more restarts it.
TEST_F(MorseTest, SendingRestartsTheReferenceToneOnceItIsOldEnough) {
    state.message = "EE";
    clock.set(12, 0, 0, 0);
    state.toneStartTime = timerSeconds();
    clock.set(12, 1, 40, 0);  // exactly 100 s: not yet
    sendText(state, state.message);
    EXPECT_TRUE(writesTo(0x61).empty()) << "no tone writes within 100 s";
    EXPECT_EQ(state.toneStartTime, 43200.0f);

    clock.set(12, 1, 40, 1);
    station.writes.clear();
    sendText(state, state.message);
    EXPECT_FALSE(writesTo(0x61).empty()) << "the tone was stopped and started";
    EXPECT_TRUE(toneDriver().playing());
    EXPECT_EQ(state.toneStartTime, 43300.01f);
    EXPECT_EQ(state.toneRefreshTime, 43300.01f);
    // Restarted once, before the first character; the second finds it fresh.
    EXPECT_EQ(writesTo(0x43).size(), 1u);
}

TEST_F(MorseTest, AfterALongDialogTheToneIsRestartedBeforeTheNextCharacter) {
    state.message = "EE";
    clock.set(12, 0, 0, 0);
    state.toneStartTime = timerSeconds();
    station.onWrite = [this](const PortWrite& w) {
        if (w.address == keyPort) log += std::to_string(w.value);
        if (w.address == 0x43) log += "T";  // the tone's start sequence
    };
    // The dialog after the first character lasts 110 s; the tone it leaves
    // has 2.5 s to run, too little for the next character's reference.
    setCommandPollForTest([this](BeaconState&) {
        // The clock counts hundredths, so this adds 110 s. At the second E the tone is over 100 s
        // old and T is logged before its dot; the poll after that E ages the tone again, but no
        // character follows.
        clock.now += 110 * 100;
        return CommandOutcome::Continue;
    });
    sendText(state, state.message);
    EXPECT_EQ(log, "5(2)0(2)0(3)T5(2)0(2)0(3)");
}

// Seconds since midnight drop from 86340 to 30 here, so a plain difference would be -86310; adding
// a day of 86400 s gives the true 90 s, within the limit. Fifteen seconds later the age is 105 s
// and the tone restarts.
TEST_F(MorseTest, ToneAgeIsTakenAcrossMidnight) {
    state.message = "E";
    clock.set(23, 59, 0, 0);
    state.toneStartTime = timerSeconds();
    clock.set(0, 0, 30, 0);  // 90 s later
    sendText(state, state.message);
    EXPECT_TRUE(writesTo(0x61).empty());
    clock.set(0, 0, 45, 0);  // 105 s later
    sendText(state, state.message);
    EXPECT_FALSE(writesTo(0x61).empty());
}

}  // namespace
}  // namespace lf::beacon::test
