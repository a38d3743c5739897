#include "services/device/tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <ostream>
#include <thread>
#include <utility>

#include "services/device/ports.h"
#include "services/device/sim.h"
#include "tests/services/device/device_test_support.h"
#include "tests/support/run_time_error.h"
#include "tests/support/station.h"

namespace lf {
namespace {

using test::PortWrite;
using Writes = std::vector<PortWrite>;

// With the simulated PC's idle values 21h = B8h and 61h = 30h.
const Writes kStartFromIdle = {
    {0x21, 0xB9}, {0x40, 0x00}, {0x40, 0x08}, {0x43, 0xB6}, {0x61, 0x33}, {0x21, 0xB8},
};
const Writes kStartWhilePlaying = {{0x21, 0xB9}, {0x21, 0xB8}};
const Writes kStop = {
    {0x21, 0xB9}, {0x61, 0x30}, {0x40, 0x00}, {0x40, 0x00}, {0x21, 0xB8},
};
const PortWrite kAck{0x20, 0x20};

Writes divisorWrites(std::uint16_t divisor) {
    return {{0x42, static_cast<std::uint8_t>(divisor & 0xFF)}, {0x42, static_cast<std::uint8_t>(divisor >> 8)}};
}

Writes concat(std::initializer_list<Writes> parts) {
    Writes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class ToneTest : public ::testing::Test {
protected:
    explicit ToneTest(std::vector<std::unique_ptr<PortDevice>> front = {}) : station_(std::move(front)) {
        auto ticker = std::make_unique<ManualTicker>(driver_);
        ticker_ = ticker.get();
        driver_.setTicker(std::move(ticker));
    }

    // Ticks until the tone has stopped; returns how many it took.
    std::uint64_t ticksUntilSilent() {
        const std::uint64_t before = ticker_->elapsed();
        while (driver_.playing()) ticker_->tick();
        return ticker_->elapsed() - before;
    }

    test::SimulatedStation station_;
    ToneDriver driver_;
    ManualTicker* ticker_;
};

TEST_F(ToneTest, StartSequenceThenTheFirstTickLoadsChannel2) {
    driver_.soundTone(1325, 2000);
    EXPECT_EQ(station_.take(), kStartFromIdle);
    EXPECT_TRUE(driver_.playing());
    EXPECT_TRUE(ticker_->running());
    EXPECT_EQ(driver_.pendingTones(), 1);
    EXPECT_EQ(driver_.remainingTicks(), 0);
    EXPECT_EQ(station_.pc().timerChannel(0).count, 2048);
    EXPECT_EQ(station_.pc().speakerPort(), 0x33);

    ticker_->tick();
    EXPECT_EQ(station_.take(), concat({divisorWrites(900), {kAck}}));
    EXPECT_EQ(station_.pc().timerChannel(2).count, 900);
    EXPECT_EQ(station_.pc().timerChannel(2).mode, 3);
    EXPECT_EQ(driver_.pendingTones(), 0);
    EXPECT_EQ(driver_.remainingTicks(), 65535);
}

TEST_F(ToneTest, ReferenceToneRunsOutAfter65535TicksWithTheStopSequence) {
    driver_.soundTone(1325, 2000);
    ticker_->tick(65535);
    EXPECT_TRUE(driver_.playing());
    EXPECT_EQ(driver_.remainingTicks(), 1);
    station_.take();

    // Tick 65536 is a multiple of 32: it goes to the system handler, no EOI.
    ticker_->tick();
    EXPECT_EQ(station_.take(), kStop);
    EXPECT_FALSE(driver_.playing());
    EXPECT_FALSE(ticker_->running());
    EXPECT_EQ(station_.pc().speakerPort() & 0x03, 0);
    EXPECT_EQ(station_.pc().timerChannel(0).count, 0);  // 65536, the standard rate
    EXPECT_EQ(station_.pc().interruptMask(), 0xB8);
    EXPECT_EQ(driver_.systemTimerCalls(), 65536u / 32);

    // Ticks after the stop reach the system only.
    ticker_->tick(10);
    EXPECT_TRUE(station_.take().empty());
}

TEST_F(ToneTest, EveryThirtySecondTickGoesToTheSystemHandler) {
    driver_.soundTone(1325, 20);
    ticker_->tick(64);
    Writes writes = station_.take();
    const auto acks = std::count(writes.begin(), writes.end(), kAck);
    EXPECT_EQ(acks, 62);
    EXPECT_EQ(driver_.systemTimerCalls(), 2u);
}

TEST_F(ToneTest, DurationGivesTicks) {
    struct Case {
        Ext duration;
        std::uint16_t ticks;
    };
    const Case cases[] = {
        {2000, 65535}, {20, 660}, {1, 33}, {1985, 65505}, {1986, 65535}, {65535, 65535},
        {0.03L, 1},   // c = round(0.66) = 1
        {0.5L, 16},   // c = 11
    };
    for (const auto& c : cases) {
        driver_.soundTone(1325, 0);
        driver_.soundTone(1325, c.duration);
        ticker_->tick();
        EXPECT_EQ(driver_.remainingTicks(), c.ticks) << static_cast<double>(c.duration);
    }
}

TEST_F(ToneTest, ToneLengthInTicks) {
    // The tone sounds from the tick that takes it to the tick that stops it.
    driver_.soundTone(1325, 20);
    EXPECT_EQ(ticksUntilSilent(), 661u);
    driver_.soundTone(1325, 1);
    EXPECT_EQ(ticksUntilSilent(), 34u);
}

TEST_F(ToneTest, ZeroDurationStopsAtOnceAndTheNextToneDoesNotWait) {
    driver_.soundTone(1325, 2000);
    ticker_->tick(100);
    station_.take();

    driver_.soundTone(1325, 0);
    EXPECT_EQ(station_.take(), kStop);
    EXPECT_FALSE(driver_.playing());
    EXPECT_EQ(driver_.remainingTicks(), 0);
    EXPECT_EQ(driver_.pendingTones(), 0);

    const auto before = ticker_->elapsed();
    driver_.soundTone(1325, 2000);
    EXPECT_EQ(ticker_->elapsed(), before);
    EXPECT_EQ(station_.take(), kStartFromIdle);
    ticker_->tick();
    EXPECT_EQ(station_.take(), concat({divisorWrites(900), {kAck}}));
}

TEST_F(ToneTest, ZeroDurationWhileIdleStillRunsTheStopSequence) {
    driver_.soundTone(5, 0);  // the frequency is not examined
    EXPECT_EQ(station_.take(), kStop);
    EXPECT_FALSE(driver_.playing());
}

TEST_F(ToneTest, TickCountOfZeroChangesNothing) {
    driver_.soundTone(1325, 20);
    ticker_->tick(5);
    station_.take();
    for (Ext d : {Ext(0.02f), 0.0227L}) {  // 0.44 and 0.4994 round to 0
        driver_.soundTone(1325, d);
        driver_.soundTone(5, d);  // not even the frequency is checked
    }
    EXPECT_TRUE(station_.take().empty());
    EXPECT_TRUE(driver_.playing());
    EXPECT_EQ(driver_.remainingTicks(), 656);
}

TEST_F(ToneTest, RepeatedShortTonesReturnOneToneApartWithTwoPending) {
    std::vector<std::uint64_t> returns;
    for (int i = 0; i < 6; ++i) {
        driver_.soundTone(1325, 20);
        returns.push_back(ticker_->elapsed());
        if (i >= 2) {
            EXPECT_EQ(driver_.pendingTones(), 2);
            EXPECT_EQ(driver_.remainingTicks(), 1);
        }
    }
    // The first two only fill the queue; from then on each waits one tone.
    EXPECT_EQ(returns, (std::vector<std::uint64_t>{0, 0, 660, 1320, 1980, 2640}));
    // The last tick of the sounding tone and two whole tones are left.
    EXPECT_EQ(ticksUntilSilent(), 1 + 660 + 660u);

    // No gap: the speaker port was opened once and closed once.
    int speakerWrites = 0;
    int divisorLoads = 0;
    for (const auto& w : station_.writes) {
        speakerWrites += w.address == 0x61;
        divisorLoads += w.address == 0x42;
    }
    EXPECT_EQ(speakerWrites, 2);
    EXPECT_EQ(divisorLoads, 2 * 6);
}

TEST_F(ToneTest, SecondLongToneWaitsUntilTheFirstHasOneTickLeft) {
    driver_.soundTone(1325, 2000);
    ticker_->tick();
    driver_.soundTone(1325, 2000);
    EXPECT_EQ(ticker_->elapsed(), 65535u);
    EXPECT_EQ(driver_.remainingTicks(), 1);
    EXPECT_EQ(driver_.pendingTones(), 1);
}

TEST_F(ToneTest, FrequencyGivesDivisor) {
    struct Case {
        std::int16_t frequency;
        std::uint16_t divisor;
    };
    const Case cases[] = {{37, 32248}, {1325, 900}, {627, 1902}, {32767, 36}, {0, 18}};
    for (const auto& c : cases) {
        driver_.soundTone(c.frequency, 0);
        driver_.soundTone(c.frequency, 20);
        station_.take();
        ticker_->tick();
        EXPECT_EQ(station_.take(), concat({divisorWrites(c.divisor), {kAck}})) << c.frequency;
    }
}

TEST_F(ToneTest, RefusedCallsLeaveTheDriverAsItWas) {
    driver_.soundTone(1325, 20);
    station_.take();
    struct Case {
        std::int16_t frequency;
        Ext duration;
        RunTimeError error;
    };
    const Case cases[] = {
        {1325, -0.0L, RunTimeError::IllegalFunctionCall},
        {1325, -1, RunTimeError::IllegalFunctionCall},
        {1325, -std::numeric_limits<Ext>::denorm_min(), RunTimeError::IllegalFunctionCall},
        {1325, 65535.5L, RunTimeError::IllegalFunctionCall},  // rounds to 65536
        {1325, 65536, RunTimeError::IllegalFunctionCall},
        {1325, Ext(2147483520.0f), RunTimeError::IllegalFunctionCall},  // largest single below 2^31
        {1325, 2147483648.0L, RunTimeError::Overflow},
        {1325, 1e30L, RunTimeError::Overflow},
        {5, 20, RunTimeError::IllegalFunctionCall},
        {36, 20, RunTimeError::IllegalFunctionCall},
        {1, 20, RunTimeError::IllegalFunctionCall},
        {-1325, 20, RunTimeError::IllegalFunctionCall},
    };
    for (const auto& c : cases) {
        EXPECT_RUN_TIME_ERROR(driver_.soundTone(c.frequency, c.duration), c.error)
            << c.frequency << ", " << static_cast<double>(c.duration);
        EXPECT_TRUE(driver_.playing());
        EXPECT_EQ(driver_.pendingTones(), 1);
        EXPECT_EQ(driver_.remainingTicks(), 0);
    }
    EXPECT_TRUE(station_.take().empty());
    EXPECT_EQ(ticker_->elapsed(), 0u);
}

TEST_F(ToneTest, BadFrequencyIsRaisedAfterTheWait) {
    driver_.soundTone(1325, 20);
    driver_.soundTone(1325, 20);
    driver_.soundTone(1325, 20);  // returns with two pending
    const auto before = ticker_->elapsed();
    EXPECT_RUN_TIME_ERROR(driver_.soundTone(5, 20), RunTimeError::IllegalFunctionCall);
    EXPECT_EQ(ticker_->elapsed() - before, 660u);
    EXPECT_EQ(driver_.pendingTones(), 1);  // nothing was queued
    EXPECT_EQ(driver_.remainingTicks(), 1);
}

TEST_F(ToneTest, ErrorNamesTheCallersLine) {
    const unsigned line = __LINE__ + 1;
    const auto e = test::raisedBy([&] { driver_.soundTone(1325, -0.0L); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->site().offset, line);
}

TEST_F(ToneTest, WaitUntilSilentReturnsWhenTheLastToneEnds) {
    driver_.waitUntilSilent();  // idle: no wait
    EXPECT_EQ(ticker_->elapsed(), 0u);
    driver_.soundTone(1325, 20);
    driver_.soundTone(1325, 1);
    driver_.waitUntilSilent();
    EXPECT_FALSE(driver_.playing());
    EXPECT_EQ(ticker_->elapsed(), 1 + 660 + 33u);
}

TEST_F(ToneTest, StopAtExitWritesTheStopSequence) {
    driver_.soundTone(1325, 2000);
    ticker_->tick(3);
    station_.take();
    driver_.stop();
    EXPECT_EQ(station_.take(), kStop);
    EXPECT_FALSE(driver_.playing());
    EXPECT_FALSE(ticker_->running());
}

TEST_F(ToneTest, SuspendStopsTheToneAndResumeSoundsWhatWasLeft) {
    // A stop signal: silence while stopped, then the rest of the tone and the
    // one queued behind it, with their divisors.
    driver_.soundTone(1325, 20);  // 660 ticks
    driver_.soundTone(440, 20);   // queued behind it
    ticker_->tick(100);
    station_.take();
    driver_.suspend();
    EXPECT_EQ(station_.take(), kStop);
    EXPECT_FALSE(driver_.playing());
    ticker_->tick(5000);  // stopped: no tick reaches the driver
    EXPECT_TRUE(station_.take().empty());

    driver_.resume();
    EXPECT_EQ(station_.take(), kStartFromIdle);
    ticker_->tick();
    EXPECT_EQ(station_.take(), concat({divisorWrites(900), {kAck}}));
    EXPECT_EQ(driver_.remainingTicks(), 561);
    EXPECT_EQ(driver_.pendingTones(), 1);
    EXPECT_EQ(ticksUntilSilent(), 561 + 660u);
    EXPECT_EQ(station_.pc().timerChannel(2).count, 1193180 / 440);

    // Nothing sounding: the speaker is made quiet all the same, and resume
    // starts nothing.
    station_.take();
    driver_.suspend();
    driver_.resume();
    EXPECT_EQ(station_.take(), kStop);
    EXPECT_FALSE(driver_.playing());
}

TEST_F(ToneTest, ProcessDriverForwards) {
    // The station drives the process driver with its manual ticker.
    ManualTicker* manual = &station_.ticker();
    soundTone(1325, 20);
    EXPECT_TRUE(toneDriver().playing());
    manual->tick();
    EXPECT_EQ(station_.pc().timerChannel(2).count, 900);
    soundTone(1325, 0);
    EXPECT_FALSE(toneDriver().playing());
}

std::vector<std::unique_ptr<PortDevice>> refusing(std::uint16_t address) {
    std::vector<std::unique_ptr<PortDevice>> devices;
    devices.push_back(std::make_unique<test::RefusingDevice>(address));
    return devices;
}

class ToneWithRefusedTimer2 : public ToneTest {
protected:
    ToneWithRefusedTimer2() : ToneTest(refusing(port::kTimer2)) {}
};

TEST_F(ToneWithRefusedTimer2, TickFaultSilencesAndIsRaisedAtTheNextCall) {
    driver_.soundTone(1325, 20);
    station_.take();
    ticker_->tick();  // must not throw on the tick thread
    EXPECT_FALSE(driver_.playing());
    EXPECT_EQ(station_.take(), concat({{{0x42, 0x84}}, kStop}));

    const unsigned line = __LINE__ + 1;
    const auto e = test::raisedBy([&] { driver_.soundTone(1325, 20); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error(), RunTimeError::DeviceFault);
    EXPECT_EQ(e->detail(), "refused");
    EXPECT_EQ(e->site().offset, line);
    EXPECT_TRUE(station_.take().empty());

    // Raised once; the driver works again up to the refused port.
    driver_.soundTone(1325, 20);
    EXPECT_TRUE(driver_.playing());
}

TEST_F(ToneWithRefusedTimer2, WaitUntilSilentRaisesTheTickFault) {
    driver_.soundTone(1325, 20);
    EXPECT_RUN_TIME_ERROR(driver_.waitUntilSilent(), RunTimeError::DeviceFault);
}

class ToneWithRefusedSpeaker : public ToneTest {
protected:
    ToneWithRefusedSpeaker() : ToneTest(refusing(port::kSpeaker)) {}
};

TEST_F(ToneWithRefusedSpeaker, ExitStopSkipsTheRefusedPortAndFinishes) {
    EXPECT_RUN_TIME_ERROR(driver_.soundTone(1325, 20), RunTimeError::DeviceFault);
    station_.take();
    driver_.stop();  // noexcept: must come back
    // 61h was tried (the refusing device reads 00h), the rest still written.
    EXPECT_EQ(station_.take(), (Writes{{0x21, 0xB9}, {0x61, 0x00}, {0x40, 0x00}, {0x40, 0x00}, {0x21, 0xB8}}));
    EXPECT_FALSE(driver_.playing());
    EXPECT_FALSE(ticker_->running());
    EXPECT_EQ(station_.pc().timerChannel(0).count, 0);
}

TEST_F(ToneWithRefusedSpeaker, ZeroDurationRaisesTheRefusal) {
    EXPECT_RUN_TIME_ERROR(driver_.soundTone(1325, 0), RunTimeError::DeviceFault);
}

// A ticker that, like the clock's, delivers its ticks in one count when the
// driver looks, as many as the test lets pass.
class CountingTicker : public FastTicker {
public:
    void start() override { running_ = true; }
    void stop() override { running_ = false; }
    void waitForTick(std::uint32_t) override { ++passed; }
    std::uint64_t due() override { return running_ ? std::exchange(passed, 0) : 0; }
    void changeIn(std::uint32_t ticks) override { endIn = ticks; }
    std::uint64_t passed = 0;
    std::uint32_t endIn = 0;  // the last end the driver announced

private:
    bool running_ = false;
};

// What a stretch of ticks leaves: the same whether they come one by one or
// counted at once, but for the acknowledgements, which only the ticks one by
// one write.
struct AfterTicks {
    Writes writes;
    bool playing;
    std::uint16_t remaining;
    std::uint16_t pending;
    std::uint32_t systemCalls;
    bool operator==(const AfterTicks&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AfterTicks& a) {
    out << (a.playing ? "playing" : "idle") << " remaining " << a.remaining << " pending " << a.pending
        << " system calls " << a.systemCalls << " writes";
    for (const auto& w : a.writes) out << " " << w;
    return out;
}

AfterTicks afterTicks(bool counted, std::uint64_t n) {
    test::SimulatedStation station;
    ToneDriver driver;
    CountingTicker* counting = nullptr;
    ManualTicker* manual = nullptr;
    if (counted) {
        auto ticker = std::make_unique<CountingTicker>();
        counting = ticker.get();
        driver.setTicker(std::move(ticker));
    } else {
        auto ticker = std::make_unique<ManualTicker>(driver);
        manual = ticker.get();
        driver.setTicker(std::move(ticker));
    }
    driver.soundTone(1325, 20);  // 660 ticks
    driver.soundTone(440, 1);    // 33 ticks behind it
    station.take();
    if (counted) counting->passed = n;
    else manual->tick(static_cast<std::uint32_t>(n));
    AfterTicks after{{}, driver.playing(), driver.remainingTicks(), driver.pendingTones(), driver.systemTimerCalls()};
    for (const auto& w : station.take())
        if (!(w == kAck)) after.writes.push_back(w);
    return after;
}

TEST(ToneCountedAtOnce, LeavesWhatTheTicksOneByOneLeave) {
    // Around each change: the first tone loaded, the second, the stop; and
    // the chain of system calls across several of its periods.
    for (std::uint64_t n : {0, 1, 2, 31, 32, 33, 63, 64, 65, 660, 661, 662, 693, 694, 695, 5000}) {
        EXPECT_EQ(afterTicks(true, n), afterTicks(false, n)) << n << " ticks";
    }
}

TEST(ToneCountedAtOnce, TheTickerIsToldWhereTheSoundingToneEnds) {
    test::SimulatedStation station;
    ToneDriver driver;
    auto owned = std::make_unique<CountingTicker>();
    CountingTicker& ticker = *owned;
    driver.setTicker(std::move(owned));
    driver.soundTone(1325, 20);
    driver.soundTone(1325, 1);  // queued behind it
    EXPECT_EQ(ticker.endIn, 1u);  // the first is loaded at the next tick
    const std::pair<std::uint64_t, std::uint32_t> steps[] = {{1, 660}, {100, 560}, {560, 33}, {32, 1}};
    for (const auto& [ticks, end] : steps) {
        ticker.passed = ticks;
        EXPECT_TRUE(driver.playing());
        EXPECT_EQ(ticker.endIn, end) << ticks;
    }
    ticker.passed = 1;
    EXPECT_FALSE(driver.playing());
}

// The clock's ticker, with its thread: a short tone ends by itself, with no
// look from the program, and a tone queued behind it is loaded on the way.
// Only lower bounds on time are checked.
TEST(ClockTicker, EndsAToneWithoutTheProgramLooking) {
    test::SimulatedStation station;
    ToneDriver driver;
    const auto start = std::chrono::steady_clock::now();
    driver.soundTone(1325, 1);  // 33 fast ticks
    driver.soundTone(440, 1);   // and 33 more
    const auto last = [&] { return station.writes.empty() ? test::PortWrite{0, 0} : station.writes.back(); };
    // The stop sequence's last write unmasks IRQ 0 with the speaker off.
    for (int i = 0; i < 2000 && !(station.pc().speakerPort() == 0x30 && last() == test::PortWrite{0x21, 0xB8}); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::microseconds(67 * 2048 * 1000000LL / 1193180));
    EXPECT_EQ(station.pc().speakerPort() & 0x03, 0);
    EXPECT_EQ(station.valuesAt(0x42), (std::vector<std::uint8_t>{0x84, 0x03, 0x97, 0x0A}));  // 900, then 2711
    EXPECT_TRUE(station.valuesAt(0x20).empty());  // counted, not acknowledged one by one
    EXPECT_FALSE(driver.playing());
    EXPECT_EQ(driver.systemTimerCalls(), 2u);  // ticks 32 and 64 of 67
}

// The program's waits: soundTone's for the sounding tone's last tick, the
// bell's for silence.
TEST(ClockTicker, WaitsLastAsLongAsTheTones) {
    test::SimulatedStation station;
    ToneDriver driver;
    const auto start = std::chrono::steady_clock::now();
    driver.soundTone(1325, 1);  // 33 fast ticks
    driver.waitUntilSilent();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::microseconds(34 * 2048 * 1000000LL / 1193180));
    EXPECT_FALSE(driver.playing());
    EXPECT_EQ(station.pc().speakerPort() & 0x03, 0);
    EXPECT_EQ(station.pc().timerChannel(2).count, 900);
    // And again, after the thread went idle.
    driver.soundTone(1325, 0.05L);  // c = 1: one tick
    driver.waitUntilSilent();
    EXPECT_FALSE(driver.playing());

    // Three in a row: the third returns once the first has one tick left.
    const auto again = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) driver.soundTone(1325, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::microseconds(33 * 2048 * 1000000LL / 1193180));
    EXPECT_GE(driver.pendingTones(), 1);  // two when it returned; one more may have been loaded since
    driver.soundTone(1325, 0);
}

// The scheduling (policy, real-time priority) of each of this process's
// threads but the caller's.
std::vector<std::pair<int, int>> otherThreadsScheduling() {
    std::vector<std::pair<int, int>> out;
    const std::string self = std::to_string(::gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::ifstream in(task.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string field;
        int priority = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 40) priority = std::stoi(field);
            if (i == 41) {
                out.emplace_back(std::stoi(field), priority);
                break;
            }
        }
    }
    return out;
}

// Under a real-time keying the thread that ends the tones runs one step
// above it, from its start and after every change of the keying's.
TEST(ClockTicker, ThreadRunsOneAboveARealTimeCaller) {
    bool granted = true;
    std::thread keying([&] {
        sched_param fifo{};
        fifo.sched_priority = 10;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) {
            granted = false;
            return;
        }
        test::SimulatedStation station;
        ToneDriver driver;
        auto count = [](int policy, int priority) {
            const auto all = otherThreadsScheduling();
            return std::count(all.begin(), all.end(), std::make_pair(policy, priority));
        };
        driver.soundTone(1325, 20);
        EXPECT_EQ(count(SCHED_FIFO, 11), 1);
        fifo.sched_priority = 20;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
        driver.followCallerPriority();
        EXPECT_EQ(count(SCHED_FIFO, 21), 1);
        const sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        driver.followCallerPriority();
        EXPECT_EQ(count(SCHED_FIFO, 21), 0);
        driver.soundTone(1325, 0);
    });
    keying.join();
    if (!granted) GTEST_SKIP() << "SCHED_FIFO not granted here";
}

}  // namespace
}  // namespace lf
