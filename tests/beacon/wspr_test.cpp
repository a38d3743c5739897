// WSPR keying: the channel symbols against the reference encoder of Debian's
// wsjtx package, the setting, the slots, and a whole transmission through
// the reference tone decoded by that package's decoder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "beacon/beacon.h"
#include "beacon/wspr_code.h"
#include "services/device/clock.h"
#include "services/device/clock_sync.h"
#include "services/device/ports.h"
#include "services/device/tone.h"
#include "services/device/tone_outputs/emulated_speaker_ports.h"
#include "services/device/tone_outputs/square_wave.h"
#include "services/device/tone_outputs/wav_tone_output.h"
#include "services/device/traces/text_trace.h"
#include "tests/services/device/tone_outputs/wav_reader.h"
#include "tests/support/process.h"
#include "tests/support/run_time_error.h"
#include "tests/support/station.h"
#include "tests/support/trace.h"

namespace lf::beacon::test {
namespace {

using std::chrono::nanoseconds;
using lf::test::raisedBy;

constexpr double kRate = backend::kSampleRate;
// A symbol lasts 8192 samples at 12 kHz, or 0.6827 s, and the reciprocal, 1.4648 Hz, is the
// spacing of the four tones on the air. The tests below use both figures.
constexpr double kSymbolSeconds = 8192.0 / 12000;
constexpr double kTransmissionSeconds = 162 * kSymbolSeconds;  // 110.592 s
// 2026-12-25 00:00:00 UTC, a day whose minutes the tests pick.
constexpr std::int64_t kChristmas = 1798156800;

// The hours are plain arithmetic and may pass 23: utcAt(24, 0, 1) is one second into the next day.
// The fractional seconds are rounded to the nanosecond, not cut off, because a value such as
// 58.999 has no exact binary form.
nanoseconds utcAt(int hours, int minutes, double seconds) {
    return std::chrono::seconds(kChristmas + hours * 3600 + minutes * 60) +
           nanoseconds(std::llround(seconds * 1e9));
}

// The wsjtx programs a test needs: a missing one fails the test, naming the
// package, rather than skipping it.
std::string wsjtxProgram(const std::string& name) {
    // The first folder with an executable of that name wins. ADD_FAILURE marks the test failed but
    // does not end it, so a caller has to stop by itself when it gets an empty path, as the
    // ASSERT_FALSE after each call does.
    for (const char* folder : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    ADD_FAILURE() << name << " is missing: install Debian's package wsjtx (.ci/run does)";
    return {};
}

// The command goes through a shell, so arguments with spaces need quotes, and stderr is captured
// only where the caller adds 2>&1. The exit status is dropped; a command that does not run shows
// up as text that lacks what the caller looks for.
std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// The numbers of the section of wsprcode's report headed `title`.
std::vector<int> reportSection(const std::string& report, const std::string& title) {
    // A title that is not in the report gives an empty list, which the callers catch by asserting
    // 162 numbers before they compare. The section ends at the first line that is empty or holds
    // only spaces.
    std::vector<int> numbers;
    const auto at = report.find(title);
    if (at == std::string::npos) return numbers;
    std::istringstream lines(report.substr(at + title.size()));
    std::string line;
    // Without this read the loop would begin with what is left of the title line; with nothing
    // after the title that is an empty line, which would end the section before its first number.
    std::getline(lines, line);  // the rest of the title line
    while (std::getline(lines, line) && line.find_first_not_of(" ") != std::string::npos) {
        std::istringstream values(line);
        for (int v; values >> v;) numbers.push_back(v);
    }
    return numbers;
}

// ------------------------------------------------------------ the encoder

TEST(WsprCode, ChannelSymbolsAndSourceBitsAreTheReferenceEncodersOwn) {
    const std::string wsprcode = wsjtxProgram("wsprcode");
    ASSERT_FALSE(wsprcode.empty());
    // Callsigns with the digit second and third, of 3 to 6 characters, a
    // digit first; every corner of the locator grid; powers low to high.
    for (const WsprMessage& m : {WsprMessage{"K1ABC", "FN42", 37}, WsprMessage{"G4JNT", "IO90", 10},
                                 WsprMessage{"2E0XYZ", "JO01", 0}, WsprMessage{"W1A", "AA00", 60},
                                 WsprMessage{"Q0QQQ", "RR99", 3}, WsprMessage{"VK2ABC", "QF56", 33},
                                 WsprMessage{"AB1CDE", "LL55", 7}, WsprMessage{"N0Z", "AR09", 23},
                                 WsprMessage{"9A1AA", "RA90", 57}}) {
        const std::string text = m.callsign + " " + m.locator + " " + std::to_string(m.dbm);
        SCOPED_TRACE(text);
        ASSERT_EQ(wsprRefusal(m), "");
        const std::string report = commandOutput(wsprcode + " '" + text + "'");
        const std::vector<int> expected = reportSection(report, "Channel symbols:");
        ASSERT_EQ(expected.size(), 162u) << report;
        const auto symbols = wsprSymbols(m);
        EXPECT_EQ(std::vector<int>(symbols.begin(), symbols.end()), expected);

        // Builds the bytes as two-digit hex with single spaces between them: 0xF7 then 0x0C gives
        // "F7 0C". Each pass appends at the current end of the text, and the separator is left out
        // while the text is still empty.
        char hex[32] = "";
        for (const std::uint8_t byte : packWsprMessage(m))
            std::snprintf(hex + std::strlen(hex), sizeof hex - std::strlen(hex), "%s%02X", *hex ? " " : "", byte);
        EXPECT_NE(report.find(std::string("Hex:     ") + hex), std::string::npos) << hex << "\n" << report;
    }
}

// A channel symbol is twice a data bit plus a sync bit, so symbol 3 carries data 1 and sync 1, and
// symbol 2 carries data 1 and sync 0. The sync bits do not depend on the message, which is why one
// report serves to check the symbols of two different messages.
TEST(WsprCode, TheSyncVectorIsTheLowBitOfEverySymbol) {
    const std::string wsprcode = wsjtxProgram("wsprcode");
    ASSERT_FALSE(wsprcode.empty());
    const std::vector<int> sync = reportSection(commandOutput(wsprcode + " 'K1ABC FN42 37'"), "Sync symbols:");
    ASSERT_EQ(sync.size(), 162u);
    for (const WsprMessage& m : {WsprMessage{"K1ABC", "FN42", 37}, WsprMessage{"W1A", "AA00", 60}}) {
        const auto symbols = wsprSymbols(m);
        for (std::size_t i = 0; i < symbols.size(); ++i) EXPECT_EQ(symbols[i] & 1, sync[i]) << i;
    }
}

TEST(WsprCode, RefusesWhatAStandardMessageCannotCarry) {
    const std::string call =
        "the callsign has up to 6 letters and digits, a digit as its 2nd or 3rd character and only letters after it "
        "(K1ABC, G4JNT, 2E0XYZ)";
    const std::string locator =
        "the locator is a 4-character Maidenhead square, two letters A-R and two digits (FN42, JO01)";
    const std::string power = "the power is one of 0, 3, 7, 10, 13, 17 ... 60 dBm";
    struct Case {
        WsprMessage message;
        const std::string& why;
    };
    // Each case breaks one rule. K1AB2 has a digit after the suffix began, AB12CD a second digit
    // where only letters may follow, 1ABC a digit in first place but none in the 2nd or 3rd, and
    // K1ABCDE is seven characters long. In SN42 the S lies beyond R, and 35 dBm falls between the
    // allowed 33 and 37. Lower case is refused at this level; parseKeying is what accepts it.
    for (const Case& c : {
             Case{{"", "FN42", 37}, call},        Case{{"K1ABC/P", "FN42", 37}, call},
             Case{{"KABC", "FN42", 37}, call},    Case{{"K1AB2", "FN42", 37}, call},
             Case{{"K1ABCDE", "FN42", 37}, call}, Case{{"AB12CD", "FN42", 37}, call},
             Case{{"1ABC", "FN42", 37}, call},    Case{{"K1ABC", "FN4", 37}, locator},
             Case{{"K1ABC", "SN42", 37}, locator}, Case{{"K1ABC", "FNA2", 37}, locator},
             Case{{"K1ABC", "FN42AB", 37}, locator}, Case{{"K1ABC", "fn42", 37}, locator},
             Case{{"K1ABC", "FN42", 1}, power},   Case{{"K1ABC", "FN42", 61}, power},
             Case{{"K1ABC", "FN42", -3}, power},  Case{{"K1ABC", "FN42", 35}, power},
         }) {
        EXPECT_EQ(wsprRefusal(c.message), c.why) << c.message.callsign << " " << c.message.locator << " "
                                                 << c.message.dbm;
    }
}

// ------------------------------------------------------------ LF_KEYING

TEST(WsprSetting, TakesCallLocatorPowerAndTheShareOfSlots) {
    struct Case {
        const char* value;
        const char* callsign;
        const char* locator;
        int dbm;
        int slots;
    };
    // The cases fix the lenient side of the setting: without a fourth field N is 5, lower-case
    // letters come out as capitals, and N may have a leading zero, so "07" is 7.
    for (const Case& c : {Case{"wspr:K1ABC:FN42:37", "K1ABC", "FN42", 37, 5},
                          Case{"wspr:k1abc:fn42:37:1", "K1ABC", "FN42", 37, 1},
                          Case{"wspr:G4JNT:IO90:0:100", "G4JNT", "IO90", 0, 100},
                          Case{"wspr:2E0XYZ:JO01:60:07", "2E0XYZ", "JO01", 60, 7}}) {
        const Keying keying = parseKeying(c.value);
        EXPECT_EQ(keying.mode, KeyingMode::Wspr) << c.value;
        EXPECT_EQ(keying.wspr.message.callsign, c.callsign) << c.value;
        EXPECT_EQ(keying.wspr.message.locator, c.locator) << c.value;
        EXPECT_EQ(keying.wspr.message.dbm, c.dbm) << c.value;
        EXPECT_EQ(keying.wspr.slotsPerTransmission, c.slots) << c.value;
        // The symbols are worked out when the setting is parsed and kept with it, so they have to
        // match the message stored beside them.
        EXPECT_EQ(keying.wspr.symbols, wsprSymbols(keying.wspr.message)) << c.value;
    }
}

TEST(WsprSetting, RefusesSayingWhatIsAccepted) {
    const std::string form = "use wspr:CALL:LOCATOR:DBM or wspr:CALL:LOCATOR:DBM:N, e.g. wspr:K1ABC:FN42:37";
    const std::string slots = "N (one slot in N is sent) is a whole number from 1 to 100";
    const std::string power = "the power is one of 0, 3, 7, 10, 13, 17 ... 60 dBm";
    struct Case {
        const char* value;
        std::string why;
    };
    // The number of fields is judged apart from their contents. An empty last field still counts
    // as a field: "wspr:K1ABC:FN42:" has its three and is refused for its power, while
    // "wspr:K1ABC:FN42" has two and is refused for its form. The power is taken strictly as
    // written, so "+7" and "007" are refused although 7 is a valid value.
    for (const Case& c : {
             Case{"wspr:", form},
             Case{"wspr:K1ABC:FN42", form},
             Case{"wspr:K1ABC:FN42:37:5:1", form},
             Case{"wspr:K1ABC:FN42:37:0", slots},
             Case{"wspr:K1ABC:FN42:37:101", slots},
             Case{"wspr:K1ABC:FN42:37:x", slots},
             Case{"wspr:K1ABC:FN42:37:", slots},
             Case{"wspr:K1ABC:FN42:37dBm", power},
             Case{"wspr:K1ABC:FN42:", power},
             Case{"wspr:K1ABC:FN42:+7", power},
             Case{"wspr:K1ABC:FN42:007", power},
             Case{"wspr:K1ABC/P:FN42:37",
                  "the callsign has up to 6 letters and digits, a digit as its 2nd or 3rd character and only letters "
                  "after it (K1ABC, G4JNT, 2E0XYZ)"},
             Case{"wspr:K1ABC:FN42XX:37",
                  "the locator is a 4-character Maidenhead square, two letters A-R and two digits (FN42, JO01)"},
         }) {
        const auto error = raisedBy([&] { parseKeying(c.value); });
        ASSERT_TRUE(error) << c.value;
        EXPECT_EQ(error->error(), RunTimeError::IllegalFunctionCall) << c.value;
        EXPECT_EQ(error->detail(), std::string("LF_KEYING=") + c.value + " is not accepted; " + c.why);
    }
    // The other modes' refusal names this one too.
    const auto error = raisedBy([] { parseKeying("wsp:K1ABC:FN42:37"); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->detail().find(", or wspr:CALL:LOCATOR:DBM[:N]"), std::string::npos) << error->detail();
}

// ------------------------------------------------------------ the slots

TEST(WsprSlots, ATransmissionStartsOneSecondAfterAnEvenMinuteWithTimeToPrepare) {
    struct Case {
        nanoseconds now;
        nanoseconds slot;
    };
    // A slot is taken when the present time plus this lead does not pass its start. From
    // 11:59:58.999 the lead reaches 12:00:00.999, before 12:00:01, so that slot is used; from
    // 11:59:59.5 it reaches 12:00:01.5, and the choice moves on two minutes to 12:02:01.
    const nanoseconds lead = std::chrono::seconds(2);
    for (const Case& c : {
             Case{utcAt(11, 59, 30), utcAt(12, 0, 1)},
             Case{utcAt(11, 59, 58.999), utcAt(12, 0, 1)},  // 2.001 s before it: still taken
             Case{utcAt(11, 59, 59.5), utcAt(12, 2, 1)},   // too close to prepare
             Case{utcAt(12, 0, 0), utcAt(12, 2, 1)},
             Case{utcAt(12, 0, 1.2), utcAt(12, 2, 1)},     // begun: not sent late
             Case{utcAt(12, 1, 0), utcAt(12, 2, 1)},       // an odd minute
             Case{utcAt(23, 59, 10), utcAt(24, 0, 1)},     // into the next day
         }) {
        EXPECT_EQ(nextWsprSlot(c.now, lead), c.slot) << c.now.count();
    }
}

// A clock that runs only as the keying reads it (1 us a reading) and jumps
// at every sleep, with UTC running beside it from `utcAtZero`; each sleep
// lets one fast tick of the tone driver pass.
class SlotClock : public Clock {
public:
    // utcAtZero is the UTC time at monotonic zero, but the counter starts at one second. A caller
    // that wants the clock to begin at a given UTC time therefore passes that time less one
    // second.
    SlotClock(nanoseconds utcAtZero, std::function<void()> onSleep)
        : utcAtZero_(utcAtZero), onSleep_(std::move(onSleep)) {}
    // Moving on with each reading lets a loop that polls the time come to its end without a sleep.
    // utc() does not advance the counter, so reading UTC alone leaves the time where it is.
    nanoseconds monotonic() override { return nanoseconds(ns_ += 1000); }
    void sleepUntil(nanoseconds deadline) override {
        std::int64_t now = ns_.load();
        // Time moves forward only: a deadline already past leaves the counter alone. When the
        // exchange fails, `now` is loaded afresh and compared again, so a reading made meanwhile
        // on another thread cannot be undone by an older value.
        while (deadline.count() > now && !ns_.compare_exchange_weak(now, deadline.count())) {
        }
        if (onSleep_) onSleep_();
    }
    TimeOfDay timeOfDay() override { return TimeOfDay{12, 0, 0, 0}; }
    nanoseconds utc() override { return utcAtZero_ + nanoseconds(ns_.load()); }
    // Puts a monotonic time from the trace or the shift notes on the UTC scale of the expected
    // slots. At this size a double still resolves about a quarter of a microsecond, far finer than
    // the tolerances of 1 and 20 ms.
    double utcSeconds(double monotonicSeconds) const {
        return std::chrono::duration<double>(utcAtZero_).count() + monotonicSeconds;
    }

private:
    nanoseconds utcAtZero_;
    std::function<void()> onSleep_;
    std::atomic<std::int64_t> ns_{1'000'000'000};
};

TEST(WsprSlots, OneSlotInNIsTakenAtRandom) {
    BeaconState state;
    state.keying = parseKeying("wspr:K1ABC:FN42:37:5");
    // The clock starts at 12:00:30 and gains only microseconds from the readings, so the nearest
    // slot stays 12:02:01 for each of the plans and the slots can be counted from there.
    SlotClock clock(utcAt(12, 0, 30) - std::chrono::seconds(1), nullptr);
    installClock(&clock);
    std::vector<int> counts(12, 0);
    double sum = 0;
    constexpr int kPlans = 4000;
    for (int i = 0; i < kPlans; ++i) {
        planWsprTransmission(state);
        const auto slots = (state.keying.wspr.nextStartUtc - utcAt(12, 2, 1)) / std::chrono::minutes(2);
        // The division above drops a remainder, so this multiplies back to prove that the start
        // lies on a slot exactly and not somewhere between two.
        ASSERT_EQ(state.keying.wspr.nextStartUtc, utcAt(12, 2, 1) + slots * std::chrono::minutes(2));
        // With `slots` skipped, the one taken is number slots + 1, and for a chance of 1 in 5 its
        // mean is 5. The deviation of a single draw is about 4.5, so that of the mean of 4000 is
        // about 0.07; the tolerance of 0.4 below leaves chance hardly any room to fail the test.
        sum += double(slots + 1);
        // The last of the twelve counters gathers the long waits, since a random wait has no upper
        // limit and would otherwise index past the end.
        ++counts[std::size_t(std::min<long>(slots, 11))];
    }
    installClock(nullptr);
    // A chance of 1 in 5 for each slot: on average the 5th, the first about
    // as often as 1 in 5, the second 4/5 of that.
    EXPECT_NEAR(sum / kPlans, 5.0, 0.4);
    EXPECT_NEAR(counts[0] / double(kPlans), 0.2, 0.03);
    EXPECT_NEAR(counts[1] / double(kPlans), 0.16, 0.03);

    state.keying = parseKeying("wspr:K1ABC:FN42:37:1");
    installClock(&clock);
    for (int i = 0; i < 20; ++i) {
        planWsprTransmission(state);
        EXPECT_EQ(state.keying.wspr.nextStartUtc, utcAt(12, 2, 1)) << "N=1: every slot";
    }
    installClock(nullptr);
}

// ------------------------------------------------------------ the clock's synchronisation

TEST(ClockSync, ReadsWhatTheTimeServicePublishes) {
    lf::test::TempDir dir;
    const std::string folder = dir.file("timesync");
    EXPECT_EQ(systemClockSync(folder), ClockSync::Unknown) << "no time service there: cannot tell";
    std::filesystem::create_directory(folder);
    // The folder alone shows that a time service is present but has not set the clock yet. The
    // file named "synchronized" inside it then turns the answer, so the three states are told
    // apart by what exists on disk.
    EXPECT_EQ(systemClockSync(folder), ClockSync::NotSynchronised);
    dir.write("timesync/synchronized", "");
    EXPECT_EQ(systemClockSync(folder), ClockSync::Synchronised);
    // Here a regular file stands where a folder is needed, so the lookup fails in another way than
    // for a name that does not exist. Both failures have to give Unknown rather than
    // NotSynchronised.
    EXPECT_EQ(systemClockSync(dir.file("timesync/synchronized/below")), ClockSync::Unknown)
        << "a path that cannot be a folder: cannot tell";
}

// ------------------------------------------------------------ one transmission

/// A tone output in front of another that notes every shift it is given.
class ShiftNotes : public backend::ToneOutput {
public:
    // Takes over the inner output but only refers to the list of shifts, which therefore has to
    // outlive this object. In the fixture the list is a member, while the output goes with the
    // station at the end of run().
    ShiftNotes(std::unique_ptr<backend::ToneOutput> inner, std::vector<std::pair<double, double>>& shifts)
        : inner_(std::move(inner)), shifts_(shifts) {}
    void apply(double seconds, const backend::ToneState& state, const Site& site) override {
        // Only changes are noted, counted from a shift of 0, so a symbol equal to the one before
        // leaves no entry. The symbol test builds its expected list by the same rule.
        if (state.shiftHz != shiftHz_) shifts_.emplace_back(seconds, state.shiftHz);
        shiftHz_ = state.shiftHz;
        inner_->apply(seconds, state, site);
    }
    void finish(double seconds) noexcept override { inner_->finish(seconds); }

private:
    std::unique_ptr<backend::ToneOutput> inner_;
    std::vector<std::pair<double, double>>& shifts_;
    double shiftHz_ = 0;
};

/// The beacon in WSPR mode from a UTC time the test sets: one round, the
/// Morse and then one transmission, with the tone into a WAV file (or only
/// noted) and the port writes into a text trace.
class WsprRound : public ::testing::Test {
protected:
    // The poll set in run() is a hook outside the fixture, so it is cleared here even when an
    // assertion ended the test early; otherwise it would stay in force for the tests that follow.
    void TearDown() override { setCommandPollForTest({}); }

    void run(nanoseconds utcStart, const char* keying, bool wav = true) {
        // A test may call run() several times, so the notes and the trace file of the round before
        // are removed first. What the members hold afterwards belongs to the last round alone.
        trace.clear();
        shifts.clear();
        wavPath = dir.file("tone.wav");
        const std::string tracePath = dir.file("trace");
        std::filesystem::remove(tracePath);
        std::unique_ptr<lf::test::SimulatedStation> station;
        // The callback looks at `station` by reference because the clock is made before it; until
        // the station exists a sleep ticks nothing. It refers to a local of run(), so once run()
        // has returned the clock serves for utcSeconds() and not for sleeping.
        clock_ = std::make_unique<SlotClock>(utcStart - std::chrono::seconds(1), [&station] {
            if (station) station->ticker().tick();
        });
        // This one reading is the common origin: the WAV file starts at it, and the decoder test
        // subtracts it from the trace times to place the key within the recording.
        startSeconds = std::chrono::duration<double>(clock_->monotonic()).count();
        std::unique_ptr<backend::ToneOutput> output;
        if (wav) {
            output = std::make_unique<backend::WavToneOutput>(wavPath, startSeconds);
        } else {
            output = std::make_unique<Noted>();
        }
        auto ports = std::make_unique<backend::EmulatedSpeakerPorts>(
            std::make_unique<ShiftNotes>(std::move(output), shifts));
        // Ownership moves on to the station below, so this plain pointer is valid only until
        // station.reset().
        backend::EmulatedSpeakerPorts* tone = ports.get();
        tone->followShift(backend::SquareWave::shiftResolutionHz());
        std::vector<std::unique_ptr<PortDevice>> front;
        front.push_back(std::move(ports));
        station = std::make_unique<lf::test::SimulatedStation>(std::move(front));
        installClock(clock_.get());
        portBus().addObserver(makeTextTrace(tracePath));
        setDefaults(state);
        fillCodeTable(state);
        state.message = " TEST";
        state.identifier = " K1ABC";
        state.desiredHz = 137500;
        state.wpm = 13;
        state.timing.loopSeconds = 0.001f;  // 1000 passes a millisecond
        state.timing.lookupSeconds = 0;
        computeTiming(state);
        state.keying = parseKeying(keying);
        // Stands in for the operator: no command ever comes, so the round runs to its end by
        // itself.
        setCommandPollForTest([](BeaconState&) { return CommandOutcome::Continue; });
        setRatioRange(state);
        writeRatioAndStartTone(state);
        station->ticker().tick();  // channel 2 takes its count: the tone sounds
        synthSearch(state);
        station->ticker().tick();
        // Planning comes before the round because it stores the start in nextStartUtc, toward
        // which the Morse is cut short and the transmission timed. It reads the clock that the
        // tuning above has already moved on.
        planWsprTransmission(state);
        MorseCursor cursor;
        runWsprRound(state, cursor);
        restKeying(state);
        // The tone is ended while the station still owns it, and the clock stays installed until
        // the station is gone. The trace is read after that, when the round can add nothing more
        // to it.
        tone->shutdown();
        station.reset();
        installClock(nullptr);
        std::ifstream in(tracePath);
        std::stringstream text;
        text << in.rdbuf();
        trace = lf::test::parseTrace(text.str());
    }

    /// Key-down intervals in UTC seconds.
    std::vector<std::pair<double, double>> keyDownUtc() const {
        // Trace times are monotonic seconds of the clock of the last run(), so they are converted
        // with that same clock. The byte that counts as key down comes from the beacon's state and
        // is not fixed here.
        std::vector<std::pair<double, double>> out;
        for (const auto& [from, to] :
             lf::test::keyIntervals(trace, port::kLpt1Control, std::uint8_t(state.keyDownValue)))
            out.emplace_back(clock_->utcSeconds(from), clock_->utcSeconds(to));
        return out;
    }

    // Swallows the tone where a test needs just the key and the shifts; ShiftNotes in front of it
    // has recorded the changes by then, and no WAV file is written.
    class Noted : public backend::ToneOutput {
    public:
        void apply(double, const backend::ToneState&, const Site&) override {}
        void finish(double) noexcept override {}
    };

    lf::test::TempDir dir;
    std::unique_ptr<SlotClock> clock_;
    BeaconState state;
    std::vector<lf::test::TraceLine> trace;
    std::vector<std::pair<double, double>> shifts;  // (monotonic seconds, Hz of the tone)
    std::string wavPath;
    double startSeconds = 0;
};

double seconds(nanoseconds utc) { return std::chrono::duration<double>(utc).count(); }

TEST_F(WsprRound, TheKeyGoesDownOneSecondAfterTheEvenMinuteAndTheMorseEndsBeforeIt) {
    struct Case {
        nanoseconds start;
        nanoseconds slot;
    };
    // The starts leave 31 s, 11 s and 1.5 s to the nearest slot. The last is less than the beacon
    // needs to prepare, so its transmission is expected at 12:04:01, with Morse filling the two
    // minutes before.
    for (const Case& c : {Case{utcAt(12, 1, 30), utcAt(12, 2, 1)}, Case{utcAt(11, 59, 50), utcAt(12, 0, 1)},
                          Case{utcAt(12, 1, 59.5), utcAt(12, 4, 1)}}) {
        SCOPED_TRACE(c.start.count());
        run(c.start, "wspr:K1ABC:FN42:37:1", false);
        const auto marks = keyDownUtc();
        ASSERT_FALSE(marks.empty());
        const auto& transmission = marks.back();
        EXPECT_NEAR(transmission.first, seconds(c.slot), 0.020);
        EXPECT_NEAR(transmission.second - transmission.first, kTransmissionSeconds, 0.020);
        // Every Morse element before it ends, key up, at least a second early;
        // and the Morse went on until less than a character before that.
        ASSERT_GE(marks.size(), 2u);
        for (std::size_t i = 0; i + 1 < marks.size(); ++i) EXPECT_LE(marks[i].second, seconds(c.slot) - 1.0);
        // At 13 WPM a dot is 1.2 / 13 s, or 92 ms. The longest character sent, the 1, takes 20
        // dots with the gap after it, or 1.85 s, so 3 s allows for a character that no longer
        // fitted and the space before it.
        EXPECT_GT(marks[marks.size() - 2].second, seconds(c.slot) - 1.0 - 3.0);
        // The first symbol's tone is handed over for the key's moment, the
        // last back to the carrier's at the key-up.
        ASSERT_FALSE(shifts.empty());
        // Looks for the first shift noted no earlier than half a second before the slot, so that
        // changes made while tuning or during the Morse are not mistaken for the first symbol.
        std::size_t first = 0;
        while (first < shifts.size() && clock_->utcSeconds(shifts[first].first) < seconds(c.slot) - 0.5) ++first;
        ASSERT_LT(first, shifts.size());
        EXPECT_NEAR(clock_->utcSeconds(shifts[first].first), seconds(c.slot), 0.020);
        EXPECT_NEAR(clock_->utcSeconds(shifts.back().first), transmission.second, 0.020);
        EXPECT_EQ(shifts.back().second, 0);
    }
}

TEST_F(WsprRound, TheSymbolsFollowOneAnotherEvery8192Of12000SecondsOnTheirFourTones) {
    run(utcAt(12, 1, 55), "wspr:K1ABC:FN42:37:1", false);
    const WsprKeying& wspr = state.keying.wspr;
    ASSERT_GT(state.divisionRatio, 1);
    // The PLL multiplies the tone by the ratio and with it the steps between tones. The audio
    // spacing is therefore the 1.4648 Hz wanted on the air divided by the ratio.
    EXPECT_NEAR(wspr.toneSpacingHz * state.divisionRatio, 12000.0 / 8192, 1e-9);
    EXPECT_NEAR(wspr.centreHz, 137500, 1e-6) << "centred on the desired frequency";
    // The symbols in order at their times; a symbol that repeats the last
    // one's tone is no change and not noted.
    std::vector<std::pair<double, double>> expected;
    double last = 0;
    for (int i = 0; i < kWsprSymbolCount; ++i) {
        // Symbols 0 to 3 become -1.5, -0.5, 0.5 and 1.5 spacings, so the four tones lie evenly
        // about the centre and none of them falls on it.
        const double hz = wspr.toneCentreShiftHz + (wspr.symbols[std::size_t(i)] - 1.5) * wspr.toneSpacingHz;
        if (hz != last) expected.emplace_back(seconds(utcAt(12, 2, 1)) + i * kSymbolSeconds, hz);
        last = hz;
    }
    // The window opens at 12:02:00.5, half a second before the first symbol. The last symbol
    // starts 161 x 0.6827 = 109.909 s after 12:02:01, at 12:03:50.909, and the key goes up at
    // 12:03:51.592; closing at 12:03:51 keeps that symbol and leaves out the return to the
    // carrier.
    std::vector<std::pair<double, double>> seen;
    for (const auto& [at, hz] : shifts)
        if (clock_->utcSeconds(at) > seconds(utcAt(12, 2, 0.5)) && clock_->utcSeconds(at) < seconds(utcAt(12, 3, 51)))
            seen.emplace_back(clock_->utcSeconds(at), hz);
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NEAR(seen[i].first, expected[i].first, 0.001) << i;
        EXPECT_DOUBLE_EQ(seen[i].second, expected[i].second) << i;
    }
}

TEST_F(WsprRound, TheNoticeSaysTheMessageTheFrequencyAndTheNextTransmission) {
    run(utcAt(12, 1, 55), "wspr:K1ABC:FN42:37:1", false);
    // A start set by hand gives the notice and the status a known time to print, whatever slot the
    // round has planned.
    state.keying.wspr.nextStartUtc = utcAt(22, 14, 1);
    EXPECT_EQ(keyingNotice(state), "WSPR: K1ABC FN42 37 dBm on 137500.0 Hz, 1 slot in 1; next 22:14:01 UTC");
    EXPECT_EQ(wsprStatus(state), "; WSPR next 22:14:01 UTC");
    // " TEST K1ABC" at 13 WPM is some 8 s of Morse: it fits the 8.4 s
    // between two transmissions; at 8 WPM it does not.
    auto fits = [&] {
        // The notes may carry other remarks, so the Morse is taken to fit when none of them begins
        // with this text.
        for (const std::string& note : wsprNotes(state))
            if (note.starts_with("WSPR: the Morse cycle")) return false;
        return true;
    };
    state.identifier = " K1";
    EXPECT_TRUE(fits());
    state.wpm = 5;
    // A new speed reaches the element times only through computeTiming. By standard Morse, " TEST
    // K1" is some 64 dots: about 6 s at 13 WPM, but about 15 s at 5 WPM, well beyond the gap.
    computeTiming(state);
    EXPECT_FALSE(fits());
}

TEST_F(WsprRound, EachCharacterTakesTheTimeTheCycleCountsForIt) {
    run(utcAt(12, 1, 55), "wspr:K1ABC:FN42:37:1", false);
    // The clock of run() has been taken out and its callback refers to a station that is gone, so
    // the sleeps here get a fresh clock without one.
    SlotClock clock(utcAt(12, 0, 0), nullptr);
    installClock(&clock);
    nanoseconds waited{0};
    // Adds up the delays that sendCharacter asks for, converted by the same timing, so the sum can
    // be compared exactly with characterDuration. The cycle planning relies on that agreement to
    // stop the Morse in time.
    setDelayObserverForTest([&](float n) { waited += delayDuration(state.timing, n); });
    for (const char* ch : {"E", "0", " ", "?", "A", "&"}) {
        waited = nanoseconds(0);
        sendCharacter(state, ch);
        EXPECT_EQ(waited, characterDuration(state, ch)) << ch;
    }
    setDelayObserverForTest({});
    installClock(nullptr);
}

// ---------------------------------------------------- decoded by a receiver

/// What a receiver makes of the reference tone: the PLL multiplies the
/// tone's phase by the ratio, the key gates the carrier, and a USB receiver
/// tuned `dialHz` below mixes it to audio at 12 kHz, with noise. The tone's
/// phase comes from quadrature demodulation at its nominal frequency: a
/// mixer and three running means over about one cycle, so that the image
/// at twice the tone is gone.
std::vector<std::int16_t> receiverAudio(const std::vector<std::int16_t>& tone, double toneHz, double ratio,
                                        double dialHz, const std::vector<std::pair<double, double>>& keyDown,
                                        double fromSample, std::size_t count) {
    const std::size_t n = tone.size();
    // The window is one cycle of the tone in whole samples. The unwanted image makes about two
    // turns within it and averages out, while the slow phase that carries the symbols passes.
    const std::size_t length = std::size_t(std::lround(kRate / toneHz));
    std::vector<std::complex<double>> mixed(n);
    const double step = toneHz / kRate;
    for (std::size_t k = 0; k < n; ++k) {
        // Whole turns are dropped before the angle is formed, so the argument stays small and the
        // phase keeps its precision through a long recording.
        const double cycles = std::fmod(step * double(k), 1.0);
        mixed[k] = double(tone[k]) * std::polar(1.0, -2 * M_PI * cycles);
    }
    for (int stage = 0; stage < 3; ++stage) {
        std::vector<std::complex<double>> out(n);
        std::complex<double> sum = 0;
        for (std::size_t k = 0; k < n; ++k) {
            sum += mixed[k];
            // The sum is carried along: the new sample comes in and the one a window ago goes out,
            // so the cost does not depend on the window's length. The first samples still divide
            // by the full length and merely rise to their level.
            if (k >= length) sum -= mixed[k - length];
            out[k] = sum / double(length);
        }
        mixed.swap(out);
    }
    // A mean over L samples lags by (L - 1) / 2, and three in a row by three times that. With L =
    // 49 it is 72 samples, which are added when the phase is read below so that tone and key stay
    // in step.
    const double delay = 3.0 * double(length - 1) / 2;  // of the three means, in samples
    // The phase beyond the nominal tone, unwrapped, in cycles.
    std::vector<double> extra(n);
    double previous = 0, turns = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double phase = std::arg(mixed[k]) / (2 * M_PI);
        if (k > 0) {
            // The angle lies within half a turn of zero, so a step of more than half a turn is a
            // wrap: from 0.49 to -0.49 one turn is added and the phase goes on to 0.51. This
            // matters because the phase is then multiplied by a ratio that need not be whole, and
            // a lost turn would become a jump in the carrier.
            if (phase - previous > 0.5) turns -= 1;
            if (phase - previous < -0.5) turns += 1;
        }
        previous = phase;
        extra[k] = phase + turns;
    }
    // A fixed seed gives the same noise on each run, so the result of the decoder does not vary by
    // chance.
    std::mt19937 noise(27);
    std::normal_distribution<double> gauss(0, 2000);
    std::vector<std::int16_t> audio(count);
    std::size_t mark = 0;
    const double audioHz = ratio * toneHz - dialHz;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = i / 12000.0;
        const double sample = fromSample + t * kRate;
        const auto at = std::size_t(std::lround(sample + delay));
        double value = gauss(noise);
        while (mark < keyDown.size() && keyDown[mark].second * kRate < sample) ++mark;
        const bool keyed = mark < keyDown.size() && keyDown[mark].first * kRate <= sample;
        if (keyed && at < n) {
            // The nominal carrier, already reduced to audio, advances with the time in the file,
            // and the shifts come in as the tone's extra phase times the ratio. Working in phase
            // keeps the signal continuous from symbol to symbol.
            const double cycles = std::fmod(audioHz * (sample / kRate), 1.0) + ratio * extra[at];
            // An amplitude of 600 has a power of 180,000 against 4,000,000 for the noise over the
            // 6 kHz band. In the 2500 Hz to which WSPR reports refer, that is close to -10 dB.
            value += 600 * std::cos(2 * M_PI * cycles);
        }
        audio[i] = std::int16_t(std::lround(std::clamp(value, -32767.0, 32767.0)));
    }
    return audio;
}

void writeWav12k(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::ofstream out(path, std::ios::binary);
    // Writes the low byte first, as WAV requires, whatever the host's own order. The samples at
    // the end go out as they lie in memory, so they rely on a little-endian host.
    auto word = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(char((v >> (8 * i)) & 0xFF));
    };
    const std::uint32_t data = std::uint32_t(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: of the 44 header bytes 36 remain, plus the
    // samples.
    word(36 + data, 4);
    out.write("WAVEfmt ", 8);
    // The format block: 16 bytes long, PCM, one channel, 12000 samples and so 24000 bytes a
    // second, 2 bytes a frame, 16 bits a sample.
    word(16, 4);
    word(1, 2);
    word(1, 2);
    word(12000, 4);
    word(24000, 4);
    word(2, 2);
    word(16, 2);
    out.write("data", 4);
    word(data, 4);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(data));
}

TEST_F(WsprRound, ADecoderReadsCallLocatorAndPowerOnTheWantedFrequency) {
    const std::string wsprd = wsjtxProgram("wsprd");
    ASSERT_FALSE(wsprd.empty());
    run(utcAt(12, 1, 50), "wspr:K1ABC:FN42:37:1");
    const double ratio = state.divisionRatio;
    ASSERT_GT(ratio, 100) << "a realistic ratio";
    // The timer divides its input by a whole number, so the real tone differs a little from
    // soundHz. With a PC timer's 1.193 MHz, 1325 Hz gives the divisor 900 and a tone near 1325.8
    // Hz. The ratio would multiply that difference, so the true value goes to the receiver.
    const double toneHz = double(kTimerInputHz) / double(kTimerInputHz / std::uint32_t(std::lround(state.soundHz)));
    const lf::test::Wav wav = lf::test::readWav(wavPath);
    ASSERT_TRUE(wav.valid);

    // The key from the trace, in seconds of the WAV file.
    std::vector<std::pair<double, double>> keyDown;
    for (const auto& [from, to] :
         lf::test::keyIntervals(trace, port::kLpt1Control, std::uint8_t(state.keyDownValue)))
        keyDown.emplace_back(from - startSeconds, to - startSeconds);
    // The receiver's two minutes from the even minute; 1500 Hz of audio is
    // the wanted frequency.
    const double minute = seconds(utcAt(12, 2, 0)) - clock_->utcSeconds(startSeconds);
    const double dialHz = 137500 - 1500;
    const auto audio = receiverAudio(wav.samples, toneHz, ratio, dialHz, keyDown, minute * kRate, 120 * 12000);
    // The decoder takes the date and time from the file's name, so this has to stay the minute at
    // which the recording starts.
    writeWav12k(dir.file("261225_1202.wav"), audio);

    char dialMhz[32];
    std::snprintf(dialMhz, sizeof dialMhz, "%.6f", dialHz / 1e6);
    // Working folder and data folder are both the temporary one, so whatever the decoder writes
    // goes away with it. Its error messages join the output to explain a failed decode.
    const std::string output = commandOutput("cd " + dir.path() + " && " + wsprd + " -a " + dir.path() + " -f " +
                                             dialMhz + " " + dir.file("261225_1202.wav") + " 2>&1");
    // "1202 -10  0.0   0.137500  0  K1ABC FN42 37": the frequency in MHz.
    std::istringstream lines(output);
    std::string line;
    bool decoded = false;
    while (std::getline(lines, line)) {
        if (line.find("K1ABC FN42 37") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string time;
        double snr = 0, dt = 0, mhz = 0;
        fields >> time >> snr >> dt >> mhz;
        // The decoder adds the audio frequency to the dial: 0.136 MHz plus 1500 Hz is 0.1375 MHz.
        // The time offset is counted from the nominal start, one second into the file, hence the
        // expected value of about 0.
        EXPECT_NEAR(mhz * 1e6, 137500, 2) << line;
        EXPECT_NEAR(dt, 0, 0.5) << line;
        decoded = true;
    }
    EXPECT_TRUE(decoded) << output;
}

}  // namespace
}  // namespace lf::beacon::test
