// The keying modes: LF_KEYING, the order of shifts and key bytes, and the
// reference tone rendered to WAV and read back as a grabber would.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "beacon/beacon.h"
#include "services/device/clock.h"
#include "services/device/ports.h"
#include "services/device/tone.h"
#include "services/device/tone_shift.h"
#include "services/device/tone_outputs/emulated_speaker_ports.h"
#include "services/device/tone_outputs/square_wave.h"
#include "services/device/tone_outputs/wav_tone_output.h"
#include "tests/beacon/keying_fixture.h"
#include "tests/services/device/tone_outputs/wav_reader.h"
#include "tests/support/run_time_error.h"
#include "tests/support/station.h"

namespace lf::beacon::test {
namespace {

using lf::test::frequencyEdgeNear;
using lf::test::frequencyBetween;
using lf::test::raisedBy;
using lf::test::risingCrossings;

constexpr double kRate = backend::kSampleRate;
constexpr double kTimerHz = 1193180;

// ---------------------------------------------------------------- LF_KEYING

TEST(KeyingSetting, AcceptsTheModesWithAShiftUpToTheLimit) {
    struct Case {
        const char* value;
        KeyingMode mode;
        float shiftHz;
    };
    for (const Case& c : {Case{"", KeyingMode::OnOff, 0}, Case{"onoff", KeyingMode::OnOff, 0},
                          Case{"fsk:4", KeyingMode::Fsk, 4}, Case{"fsk:0.5", KeyingMode::Fsk, 0.5f},
                          Case{"dfcw:50", KeyingMode::Dfcw, 50}, Case{"dfcw:2.", KeyingMode::Dfcw, 2}}) {
        const Keying keying = parseKeying(c.value);
        EXPECT_EQ(keying.mode, c.mode) << c.value;
        EXPECT_EQ(keying.shiftHz, c.shiftHz) << c.value;
    }
}

TEST(KeyingSetting, RefusesAnythingElseSayingWhatIsAccepted) {
    for (const char* value : {"on", "FSK:4", "fsk", "fsk:", "fsk:0", "fsk:-1", "fsk:50.01", "fsk:4Hz", "fsk: 4",
                              "fsk:0x4", "fsk:1e1", "fsk:inf", "fsk:nan", "dfcw:.", "dfcw:4:5", "cw"}) {
        const auto error = raisedBy([&] { parseKeying(value); });
        ASSERT_TRUE(error) << value;
        EXPECT_EQ(error->error(), RunTimeError::IllegalFunctionCall) << value;
        EXPECT_EQ(error->detail(), std::string("LF_KEYING=") + value +
                                       " is not accepted; use onoff, fsk:S or dfcw:S, S the shift at the antenna "
                                       "in Hz, above 0 and up to 50, or wspr:CALL:LOCATOR:DBM[:N]")
            << value;
    }
}

class KeyingEnvironment : public KeyingFixture {
protected:
    void TearDown() override {
        unsetenv("LF_KEYING");
        KeyingFixture::TearDown();
    }
};

TEST_F(KeyingEnvironment, AShiftingModeIsRefusedOnAToneOutputThatCannotShift) {
    // The simulated PC's timer channel 2 is the station's tone here.
    for (const char* value : {"fsk:4", "dfcw:4"}) {
        setenv("LF_KEYING", value, 1);
        const auto error = raisedBy([&] { chooseKeying(state); });
        ASSERT_TRUE(error) << value;
        EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
        EXPECT_EQ(error->detail(), std::string("LF_KEYING=") + value +
                                       ": this tone output cannot shift the reference by a fraction of a hertz; "
                                       "use LF_TONE=audio or LF_TONE=wav:PATH or LF_TONE=raw:PATH");
    }
    setenv("LF_KEYING", "onoff", 1);
    chooseKeying(state);
    EXPECT_EQ(state.keying.mode, KeyingMode::OnOff);
    EXPECT_TRUE(station.writes.empty()) << "the choice writes nothing";
}

// ------------------------------------------------- shifts among the key bytes

// A tone output that logs each shift into the keying log: "^" up, "_" back.
class ShiftLog : public backend::ToneOutput {
public:
    explicit ShiftLog(std::string& log) : log_(log) {}
    void apply(double, const backend::ToneState& state, const Site&) override {
        if (state.shiftHz != shiftHz_) log_ += state.shiftHz > 0 ? "^" : "_";
        shiftHz_ = state.shiftHz;
    }
    void finish(double) noexcept override {}

private:
    std::string& log_;
    double shiftHz_ = 0;
};

class ShiftingKeying : public KeyingFixture {
protected:
    void SetUp() override {
        KeyingFixture::SetUp();
        // The station's SimulatedPc takes every address, and nothing goes in
        // front of it on its bus: these tests key on a bus of their own, the
        // tone ports first.
        auto bus = std::make_unique<PortBus>();
        auto tone = std::make_unique<backend::EmulatedSpeakerPorts>(std::make_unique<ShiftLog>(log));
        tone->followShift(1e-3);
        bus->addDevice(std::move(tone));
        bus->addDevice(std::make_unique<SimulatedPc>());
        bus->addObserver(std::make_unique<KeyLog>(log, keyPort));
        installPortBus(std::move(bus));
        station.onWrite = nullptr;
    }

    class KeyLog : public PortObserver {
    public:
        KeyLog(std::string& log, std::uint16_t port) : log_(log), port_(port) {}
        void portWritten(double, std::uint16_t address, std::uint8_t value) override {
            if (address == port_) log_ += std::to_string(value);
        }

    private:
        std::string& log_;
        std::uint16_t port_;
    };
};

TEST_F(ShiftingKeying, EachModeKeysTheElementsAndShiftsAtTheirStart) {
    struct Case {
        const char* keying;
        const char* log;  // "A" then "E": .- and .
    };
    for (const Case& c : {
             // On-off keying as it always was.
             Case{"onoff", "5(2)0(2)5(6)0(2)0(3)5(2)0(2)0(3)"},
             // The key stays down; marks up, spaces back, each at its start.
             Case{"fsk:4", "^5(2)_5(2)^5(6)_5(2)5(3)^5(2)_5(2)5(3)"},
             // Every element a dot long, the dash up; the gaps key up.
             Case{"dfcw:4", "5(2)0(2)^5(2)0(2)0(3)_5(2)0(2)0(3)"},
         }) {
        log.clear();
        state.keying = parseKeying(c.keying);
        updateKeyingShift(state);
        sendCharacter(state, "A");
        sendCharacter(state, "E");
        EXPECT_EQ(log, c.log) << c.keying;
        restKeying(state);  // back to the base for the next case
    }
}

TEST_F(ShiftingKeying, ADialogLiftsTheKeyAndReturnsTheToneToItsBase) {
    state.keying = parseKeying("fsk:4");
    updateKeyingShift(state);
    sendCharacter(state, "A");
    log.clear();
    restKeying(state);
    EXPECT_EQ(log, "0") << "a character ends on the base frequency: only the key moves";
    shiftTone(state.keying.toneShiftHz, lf::clock().monotonic());
    log.clear();
    restKeying(state);
    EXPECT_EQ(log, "_0");
    state.keying = parseKeying("onoff");
    log.clear();
    restKeying(state);
    EXPECT_EQ(log, "") << "on-off keying has the key up between characters already";
}

TEST_F(ShiftingKeying, TheShiftIsTheAntennasOverTheRatioInTheOutputsSteps) {
    state.keying = parseKeying("fsk:4");
    state.divisionRatio = 132;
    state.actualHz = 175000.09375f;
    updateKeyingShift(state);
    // 4 / 132 = 0.030303.. in steps of 0.001 Hz: 0.030 Hz, 3.96 Hz at the antenna.
    EXPECT_DOUBLE_EQ(state.keying.toneShiftHz, 0.030);
    EXPECT_EQ(keyingNotice(state), "FSK keying: marks 4.0 Hz above 175000.1 Hz");
    state.keying = parseKeying("dfcw:10");
    state.divisionRatio = 200;
    state.actualHz = 180000.0f;
    updateKeyingShift(state);
    EXPECT_DOUBLE_EQ(state.keying.toneShiftHz, 0.050);
    EXPECT_EQ(keyingNotice(state), "DFCW keying: dashes 10.0 Hz above 180000.0 Hz");
    state.keying = parseKeying("onoff");
    EXPECT_EQ(keyingNotice(state), "");
}

// --------------------------------------------------- the tone read back

// Monotonic time that moves on 1 us at every reading and jumps at a sleep:
// the keying runs at once, and every time stamp is the same at every run.
class CountingClock : public Clock {
public:
    std::chrono::nanoseconds monotonic() override { return std::chrono::nanoseconds(ns_ += 1000); }
    void sleepUntil(std::chrono::nanoseconds deadline) override {
        std::int64_t now = ns_.load();
        while (deadline.count() > now && !ns_.compare_exchange_weak(now, deadline.count())) {
        }
    }
    // From 12:00 on, as the monotonic time runs: the tone's refresh comes
    // when its 100 s are up, as on a station.
    TimeOfDay timeOfDay() override {
        const std::int64_t hundredths = (ns_.load() - kStart) / 10'000'000;
        return TimeOfDay{12, int(hundredths / 6000), int(hundredths / 100 % 60), int(hundredths % 100)};
    }

private:
    static constexpr std::int64_t kStart = 1'000'000'000;
    std::atomic<std::int64_t> ns_{kStart};
};

/// One write to the control register, in samples of the WAV file.
struct KeyEdge {
    double sample;
    bool down;
};

class KeyEdges : public PortObserver {
public:
    KeyEdges(std::vector<KeyEdge>& edges, double start, std::uint8_t down)
        : edges_(edges), start_(start), down_(down) {}
    void portWritten(double seconds, std::uint16_t address, std::uint8_t value) override {
        if (address == port::kLpt1Control) edges_.push_back({(seconds - start_) * kRate, value == down_});
    }

private:
    std::vector<KeyEdge>& edges_;
    double start_;
    std::uint8_t down_;
};

/// What the frequency tracker saw: runs of one symbol ('_' base, '^' shifted,
/// ' ' silence), each with its length in windows.
struct Run {
    char symbol;
    int windows;
};

std::vector<Run> track(const std::vector<double>& crossings, std::size_t samples, double window, double base,
                       double shifted) {
    std::vector<Run> runs;
    for (double from = 0; from + window <= double(samples); from += window) {
        const double f = frequencyBetween(crossings, from, from + window);
        const char symbol = f == 0 ? ' ' : (f > (base + shifted) / 2 ? '^' : '_');
        if (!runs.empty() && runs.back().symbol == symbol) {
            ++runs.back().windows;
        } else {
            runs.push_back({symbol, 1});
        }
    }
    return runs;
}

/// The Morse code table read backwards, for the letters.
char letterOf(const BeaconState& state, const std::string& code) {
    for (int i = 0; i < 26; ++i)
        if (state.codeTable[std::size_t(i)] == code) return char('A' + i);
    return '#';
}

/// Decodes runs measured in dot units: FSK tells dot from dash by length;
/// DFCW (silent gaps) by frequency alone.
std::string decode(const BeaconState& state, const std::vector<Run>& runs, double windowsPerDot, bool dfcw) {
    std::string text, code;
    auto endCharacter = [&] {
        if (!code.empty()) text += letterOf(state, code);
        code.clear();
    };
    const char gapSymbol = dfcw ? ' ' : '_';
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const long units = std::lround(runs[i].windows / windowsPerDot);
        if (runs[i].symbol == gapSymbol) {
            // The tone before the first and after the last element is no gap.
            if (i > 0 && i + 1 < runs.size() && units >= 3) endCharacter();
        } else if (dfcw) {
            code += runs[i].symbol == '^' ? '-' : '.';
        } else if (runs[i].symbol == '^') {
            code += units >= 2 ? '-' : '.';
        }
    }
    endCharacter();
    return text;
}

/// Writes of 61h that close the speaker's gate: the tone's stops.
class ToneStops : public PortObserver {
public:
    ToneStops(std::vector<double>& stops, double start) : stops_(stops), start_(start) {}
    void portWritten(double seconds, std::uint16_t address, std::uint8_t value) override {
        if (address == port::kSpeaker && (value & port::kSpeakerOn) == 0) stops_.push_back((seconds - start_) * kRate);
    }

private:
    std::vector<double>& stops_;
    double start_;
};

/// The beacon keys `text` once with the tone into a WAV file on a clock that
/// runs only as the keying reads and waits.
class KeyingToWav : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lf-keying-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        setCommandPollForTest({});
        std::filesystem::remove_all(directory_);
    }

    /// `toneAge`: seconds the tone has sounded when the sending begins; past
    /// 100 s of it the beacon refreshes the tone before the next character.
    void send(const char* keying, float ratio, float wpm, const Text& text, double toneAge = 0) {
        const std::string path = directory_ + "/tone.wav";
        const double start = std::chrono::duration<double>(clock_.monotonic()).count();
        std::vector<std::unique_ptr<PortDevice>> front;
        auto ports =
            std::make_unique<backend::EmulatedSpeakerPorts>(std::make_unique<backend::WavToneOutput>(path, start));
        // As the bus builder marks the choice wav:PATH.
        ports->followShift(backend::SquareWave::shiftResolutionHz());
        backend::EmulatedSpeakerPorts* tone = ports.get();
        front.push_back(std::move(ports));
        {
            lf::test::SimulatedStation station(std::move(front));
            installClock(&clock_);
            portBus().addObserver(std::make_unique<KeyEdges>(edges, start, std::uint8_t(state.keyDownValue)));
            portBus().addObserver(std::make_unique<ToneStops>(stops, start));
            setDefaults(state);
            fillCodeTable(state);
            state.pllMode = 1;
            state.divisionRatio = ratio;
            state.soundHz = 1325;
            state.wpm = wpm;
            // 1000 passes a millisecond: a dot is 1.2 / wpm s, the gaps as calibrated.
            state.timing.loopSeconds = 0.001f;
            state.timing.lookupSeconds = 0;
            computeTiming(state);
            state.keying = parseKeying(keying);
            setCommandPollForTest([](BeaconState&) { return CommandOutcome::Continue; });

            writeRatioAndStartTone(state);
            station.ticker().tick();  // channel 2 takes its count: the tone sounds
            state.toneStartTime = toSingle(Ext(timerSeconds()) - toneAge);
            updateKeyingShift(state);
            base = kTimerHz / 900 / kRate;
            shifted = base + state.keying.toneShiftHz / kRate;
            dotSamples = 1.2 / wpm * kRate;
            state.identifier = text;
            sendText(state, text);
            restKeying(state);
            tone->shutdown();  // the end of the file
        }
        wav = lf::test::readWav(path);
        ASSERT_TRUE(wav.valid);
        crossings = risingCrossings(wav.samples);
    }

    /// The samples as the transmitter sends them: the tone while the key is down.
    std::vector<std::int16_t> keyedSamples() const {
        std::vector<std::int16_t> keyed(wav.samples.size(), 0);
        for (std::size_t i = 0; i < edges.size(); ++i) {
            if (!edges[i].down) continue;
            const auto from = std::size_t(std::lround(edges[i].sample));
            const auto to = i + 1 < edges.size() ? std::size_t(std::lround(edges[i + 1].sample)) : keyed.size();
            std::copy(wav.samples.begin() + long(from), wav.samples.begin() + long(std::min(to, keyed.size())),
                      keyed.begin() + long(from));
        }
        return keyed;
    }

    CountingClock clock_;
    BeaconState state;
    std::vector<KeyEdge> edges;
    std::vector<double> stops;  // samples where the speaker's gate closed
    lf::test::Wav wav;
    std::vector<double> crossings;
    double base = 0, shifted = 0;  // cycles per sample
    double dotSamples = 0;

private:
    std::string directory_;
};

// A grabber's view at 1.2 WPM, a dot a second: 4 Hz at the antenna is 0.0303
// Hz of the tone, which only the timing of some thousand cycles shows.
TEST_F(KeyingToWav, FskDecodesFromTheFrequencyAlone) {
    send("fsk:4", 132, 1.2f, " TEST");
    const double window = dotSamples / 4;
    EXPECT_EQ(decode(state, track(crossings, wav.samples.size(), window, base, shifted), 4, false), "TEST");
}

TEST_F(KeyingToWav, DfcwDecodesFromTheFrequencyOfTheKeyedTone) {
    send("dfcw:4", 132, 1.2f, " TEST");
    const auto keyed = risingCrossings(keyedSamples());
    const double window = dotSamples / 4;
    EXPECT_EQ(decode(state, track(keyed, wav.samples.size(), window, base, shifted), 4, true), "TEST");
}

// Marks and spaces measured over each whole element, away from its edges.
TEST_F(KeyingToWav, TheShiftIsTheAskedOneWithinOnePerCent) {
    for (const char* keying : {"fsk:4", "dfcw:4"}) {
        SCOPED_TRACE(keying);
        edges.clear();
        send(keying, 132, 1.2f, " TEST");
        double sum[2] = {0, 0};
        int count[2] = {0, 0};
        for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
            const double from = edges[i].sample + 100, to = edges[i + 1].sample - 100;
            if (to - from < dotSamples / 2) continue;
            const double f = frequencyBetween(crossings, from, to);
            const int shiftedHalf = f > (base + shifted) / 2;
            sum[shiftedHalf] += f;
            ++count[shiftedHalf];
        }
        ASSERT_GT(count[0], 0);
        ASSERT_GT(count[1], 0);
        const double measuredHz = (sum[1] / count[1] - sum[0] / count[0]) * kRate;
        EXPECT_NEAR(measuredHz, 4.0 / 132, 0.01 * 4.0 / 132) << "tone shift in Hz";
        EXPECT_NEAR(sum[0] / count[0] * kRate, kTimerHz / 900, 1e-4) << "the base is the timer's tone";
    }
}

// With a ratio of 1 the shift is 50 Hz of the tone, so where it happens can
// be told to a fraction of a sample from where the phase lines meet.
TEST_F(KeyingToWav, FrequencyEdgesFallOnTheKeyEdgesWithinOneSample) {
    for (const char* keying : {"fsk:50", "dfcw:50"}) {
        SCOPED_TRACE(keying);
        edges.clear();
        send(keying, 1, 6, " TEST");
        const std::size_t cyclesAside = 200;
        int frequencyEdges = 0;
        for (const KeyEdge& edge : edges) {
            const double meet = frequencyEdgeNear(crossings, edge.sample, cyclesAside);
            if (std::isnan(meet)) continue;  // no change of frequency here
            ++frequencyEdges;
            EXPECT_NEAR(meet, edge.sample, 1.0) << "key edge at sample " << edge.sample;
        }
        // TEST: the dash, the dot, three dots, the dash: each begins and ends a shift in FSK;
        // in DFCW the tone moves only where a dash follows a dot or the other way round.
        EXPECT_EQ(frequencyEdges, std::string(keying).starts_with("fsk") ? 12 : 3);
    }
}

// A jump of the phase would cut a cycle short or stretch one: every cycle
// lasts as long as one of the two tones', or in between at an edge; and no
// sample steps further than the steady tone's band-limited edges do.
TEST_F(KeyingToWav, ThePhaseRunsOnThroughEveryShift) {
    for (const char* keying : {"fsk:50", "dfcw:50", "fsk:4"}) {
        SCOPED_TRACE(keying);
        edges.clear();
        send(keying, std::string(keying) == "fsk:4" ? 132 : 1, 6, " TEST");
        // Reading a crossing off the band-limited edges between two samples
        // errs by up to about 0.12 samples, so the bounds are that much wider.
        // (The meeting of the phase lines in the test above finds a jump of a
        // thousandth of a cycle.)
        constexpr double kReading = 0.15;
        const double longest = 1 / base, shortest = 1 / shifted;
        // The first cycles are the tone's start from silence, not a shift.
        for (std::size_t k = 3; k < crossings.size(); ++k) {
            const double period = crossings[k] - crossings[k - 1];
            ASSERT_GT(period, shortest - kReading) << "cycle ending at sample " << crossings[k];
            ASSERT_LT(period, longest + kReading) << "cycle ending at sample " << crossings[k];
        }
        // The steady tones' own largest step between samples.
        int steadyJump = 0;
        for (const double step : {base, shifted}) {
            backend::SquareWave steady;
            steady.set({true, 900, (step - base) * kRate});
            std::vector<std::int16_t> samples(std::size_t(2 * kRate));
            steady.render(samples.data(), samples.size());
            for (std::size_t i = 1; i < samples.size(); ++i)
                steadyJump = std::max(steadyJump, std::abs(samples[i] - samples[i - 1]));
        }
        int jump = 0;
        for (std::size_t i = 1; i < wav.samples.size(); ++i) {
            // The start and end of the tone are edges from silence, not of a shift.
            if (wav.samples[i] == 0 || wav.samples[i - 1] == 0) continue;
            jump = std::max(jump, std::abs(wav.samples[i] - wav.samples[i - 1]));
        }
        EXPECT_LE(jump, steadyJump);
    }
}

// The refresh of the tone (stop, then the same count again) while the
// beacon sends, the key down throughout in FSK: the reference runs on with
// its phase, no cycle cut short or stretched and no sample silent, so the
// PLL sees nothing of it.
TEST_F(KeyingToWav, TheToneRefreshKeepsThePhaseOfTheReference) {
    for (const char* keying : {"onoff", "fsk:4", "dfcw:4"}) {
        SCOPED_TRACE(keying);
        edges.clear();
        stops.clear();
        // 95 s of the tone's 100 have gone: the refresh comes some five
        // seconds into the text, within its second letter.
        send(keying, 132, 1.2f, " TEST", 95);
        ASSERT_FALSE(stops.empty()) << "no refresh";
        const double refresh = stops.front();
        ASSERT_GT(refresh, 2 * kRate);
        ASSERT_LT(refresh + 2 * kRate, double(wav.samples.size()));
        if (std::string(keying) == "fsk:4") {
            bool keyDown = false;
            for (const KeyEdge& edge : edges)
                if (edge.sample <= refresh) keyDown = edge.down;
            EXPECT_TRUE(keyDown) << "the refresh came with the key down";
        }
        // Around the refresh the tone is the base one (a shift of 0.03 Hz
        // moves a period by a millionth): one period, read to 0.15 samples.
        const std::size_t at = lf::test::crossingAt(crossings, refresh);
        ASSERT_GT(at, 100u);
        ASSERT_LT(at + 100, crossings.size());
        for (std::size_t k = at - 100; k < at + 100; ++k) {
            const double period = crossings[k + 1] - crossings[k];
            ASSERT_NEAR(period, 1 / base, 0.15) << "cycle from sample " << crossings[k];
        }
        const auto from = std::size_t(refresh) - std::size_t(kRate), to = std::size_t(refresh) + std::size_t(kRate);
        EXPECT_EQ(std::count(wav.samples.begin() + long(from), wav.samples.begin() + long(to), std::int16_t{0}), 0)
            << "silent samples at the refresh";
    }
}

// A key that goes down waits until channel 2 has taken the count of a tone
// just started; a key already down (FSK) never waits, so a refresh in the
// middle of the text does not stretch an element.
TEST_F(ShiftingKeying, TheKeyGoesDownOnlyOnceTheReferenceSounds) {
    class CountLog : public PortObserver {
    public:
        explicit CountLog(std::string& log) : log_(log) {}
        void portWritten(double, std::uint16_t address, std::uint8_t) override {
            if (address == port::kTimer2) log_ += "C";
        }

    private:
        std::string& log_;
    };
    portBus().addObserver(std::make_unique<CountLog>(log));
    for (const char* keying : {"onoff", "fsk:4", "dfcw:4"}) {
        SCOPED_TRACE(keying);
        state.keying = parseKeying(keying);
        updateKeyingShift(state);
        restKeying(state);
        keyUp(state);
        refreshTone(state);  // stop, start: the count comes at the next fast tick
        log.clear();
        sendCharacter(state, "E");
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log.find("5"), log.find("CC") + 2 + (std::string(keying) == "fsk:4" ? 1 : 0))
            << "the count (two bytes) before the key went down: " << log;
        if (std::string(keying) != "fsk:4") continue;
        // The key is down now and stays so: a refresh does not hold it up.
        const auto ticks = ticker->elapsed();
        refreshTone(state);
        log.clear();
        sendCharacter(state, "E");
        EXPECT_EQ(log.find("C"), std::string::npos) << log;
        EXPECT_EQ(ticker->elapsed(), ticks) << "the element waited for a tick";
    }
    restKeying(state);
}

TEST_F(KeyingEnvironment, AShiftingModeWithAFixedRatioOfZeroIsRefused) {
    struct Case {
        const char* keying;
        float pllMode;
        float ratio;
        bool refused;
    };
    for (const Case& c : {Case{"fsk:4", 1, 0, true}, Case{"dfcw:4", 1, 0, true}, Case{"fsk:4", 1, -3, true},
                          Case{"fsk:4", 1, 132, false}, Case{"onoff", 1, 0, false},
                          // The search sets a programmable ratio from 128 up.
                          Case{"fsk:4", 0, 0, false}}) {
        SCOPED_TRACE(std::string(c.keying) + " mode " + std::to_string(c.pllMode) + " ratio " + std::to_string(c.ratio));
        setenv("LF_KEYING", c.keying, 1);
        state.keying = parseKeying(c.keying);
        state.pllMode = c.pllMode;
        state.divisionRatio = c.ratio;
        const auto error = raisedBy([&] { checkKeyingRatio(state); });
        ASSERT_EQ(bool(error), c.refused);
        if (!error) continue;
        EXPECT_EQ(error->error(), RunTimeError::IllegalFunctionCall);
        char ratio[16];
        std::snprintf(ratio, sizeof ratio, "%g", double(c.ratio));
        EXPECT_EQ(error->detail(), std::string("LF_KEYING=") + c.keying +
                                       " needs a ratio to shift by, but LFKY.CFG gives a fixed ratio of " + ratio +
                                       "; set the PLL's fixed ratio there, or use LF_KEYING=onoff");
    }
}

}  // namespace
}  // namespace lf::beacon::test
