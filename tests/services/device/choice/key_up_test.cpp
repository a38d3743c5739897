// --key-up on the system-call fakes: the key-up byte reaches the control
// port where that cannot key on the way, and nothing else is touched; a
// serial port, whose open raises DTR and RTS, is never opened, and a
// parallel port only where its claim's own control byte keys no line.
#include "services/device/choice/key_up.h"

#include <gtest/gtest.h>

#include <linux/kd.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <map>
#include <string>

#include "tests/services/device/system/fakes.h"

namespace lf::backend {
namespace {

class KeyUpTest : public ::testing::Test {
protected:
    KeyUpTest() : privileges(&ports) {
        system.files = &files;
        system.ports = &ports;
        system.privileges = &privileges;
        system.consoles = {"/dev/tty0"};
        system.speakerDriver = true;
        files.byteRequests = {PPWCONTROL, PPWDATA};
    }

    std::vector<std::string> lift(std::uint8_t keyDown, std::uint8_t keyUp) {
        const KeyUpStation station{{port::kLpt1Control}, keyUp, keyDown};
        return liftStationKey([this](const char* name) { return env.count(name) ? env[name] : std::string(); },
                              system, station);
    }

    std::vector<unsigned long> requests() const {
        std::vector<unsigned long> made;
        for (const auto& call : files.calls) made.push_back(call.request);
        return made;
    }

    std::map<std::string, std::string> env;
    test::FakeDeviceFiles files;
    test::FakePortIo ports;
    test::FakePrivileges privileges;
    HostSystem system;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST(KeyUpClaim, AClaimKeysWhereItsByteMovesAKeyingPinAwayFromKeyUp) {
    struct Case {
        std::uint8_t keyDown, keyUp;
        bool keys;
    };
    // The claim writes 0Ch: INIT and SELECT IN set.
    const Case cases[] = {
        {0x05, 0x00, true},   // INIT keys, and the claim sets it
        {0x08, 0x00, true},   // SELECT IN keys
        {0x0C, 0x00, true},
        {0x01, 0x00, false},  // STROBE alone keys; the claim leaves it at 0
        {0x0D, 0x0C, false},  // STROBE keys; INIT and SELECT IN stay set
        {0x00, 0x0C, false},  // the claim's byte is the key-up byte
        {0x04, 0x00, true},   // INIT keys
        {0x04, 0x0C, false},  // SELECT IN keys, and key-up has it set as the claim does
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.keyDown) + "/" + std::to_string(c.keyUp));
        EXPECT_EQ(wouldKey(kClaimControlByte, KeyUpStation{{}, c.keyUp, c.keyDown}), c.keys);
    }
}

TEST_F(KeyUpTest, ParallelPortIsClaimedOnlyWhereTheClaimCannotKey) {
    env["LF_IO"] = "ppdev";
    struct Case {
        std::uint8_t keyDown, keyUp;
        bool claimed;
    };
    for (const Case& c : {Case{0x05, 0x00, false}, Case{0x08, 0x00, false}, Case{0x01, 0x00, true},
                          Case{0x0D, 0x0C, true}}) {
        SCOPED_TRACE(std::to_string(c.keyDown) + "/" + std::to_string(c.keyUp));
        files = test::FakeDeviceFiles{};
        files.byteRequests = {PPWCONTROL, PPWDATA};
        const std::string said = joined(lift(c.keyDown, c.keyUp));
        if (!c.claimed) {
            EXPECT_TRUE(files.opened.empty()) << "opened a port whose claim keys";
            EXPECT_NE(said.find("/dev/parport0 (port 378h) left alone"), std::string::npos) << said;
            continue;
        }
        EXPECT_EQ(files.opened, std::vector<std::string>{"/dev/parport0"});
        // The claim, the key-up byte on the control register, the release:
        // nothing on the data lines, no change of their direction.
        EXPECT_EQ(requests(), (std::vector<unsigned long>{PPCLAIM, PPWCONTROL, PPRELEASE}));
        EXPECT_EQ(files.argumentsOf(PPWCONTROL), std::vector<long>{c.keyUp});
        EXPECT_TRUE(files.openFds.empty()) << "closed again";
        EXPECT_NE(said.find("Key up: " + std::string(c.keyUp ? "0Ch" : "00h") + " written to 37Ah (/dev/parport0)"),
                  std::string::npos)
            << said;
    }
}

TEST_F(KeyUpTest, AMissingOrRefusedParallelPortIsSaidNotRaised) {
    env["LF_IO"] = "ppdev";
    struct Case {
        const char* what;
        std::function<void(test::FakeDeviceFiles&)> arrange;
        const char* said;
    };
    const Case cases[] = {
        {"missing", [](test::FakeDeviceFiles& f) { f.openErrors["/dev/parport0"] = ENOENT; },
         "/dev/parport0 (port 378h) is missing: nothing to lift"},
        {"no access", [](test::FakeDeviceFiles& f) { f.openErrors["/dev/parport0"] = EACCES; },
         "/dev/parport0 (port 378h) cannot be opened: Permission denied"},
        {"claim refused", [](test::FakeDeviceFiles& f) { f.ioctlErrors[{"/dev/parport0", PPCLAIM}] = EBUSY; },
         "/dev/parport0 (port 378h) cannot be claimed: Device or resource busy"},
        {"not in the map", [this](test::FakeDeviceFiles&) { env["LF_PARPORT"] = "278:/dev/parport1"; },
         "37Ah: no parallel port at 378h in LF_PARPORT; nothing lifted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        files = test::FakeDeviceFiles{};
        env.erase("LF_PARPORT");
        c.arrange(files);
        const std::string said = joined(lift(0x01, 0x00));
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        for (const long written : files.argumentsOf(PPWCONTROL)) ADD_FAILURE() << "wrote " << written;
    }
}

TEST_F(KeyUpTest, SerialPortIsNeverOpened) {
    env["LF_IO"] = "serial";
    for (const auto& [keyDown, keyUp] : {std::pair{0x05, 0x00}, {0x00, 0x05}, {0x01, 0x04}, {0x0D, 0x08}}) {
        SCOPED_TRACE(std::to_string(keyDown) + "/" + std::to_string(keyUp));
        const std::string said = joined(lift(static_cast<std::uint8_t>(keyDown), static_cast<std::uint8_t>(keyUp)));
        EXPECT_TRUE(files.opened.empty()) << "its open raises DTR and RTS";
        EXPECT_NE(said.find("/dev/ttyUSB0 (port 378h) left alone"), std::string::npos) << said;
        // Dropped lines are key-up only where the key-up byte raises none.
        EXPECT_EQ(said.find("which is not key-up") != std::string::npos, (keyUp & 0x05) != 0) << said;
    }
}

TEST_F(KeyUpTest, DirectPortsGetTheKeyUpByteAndNothingElse) {
    env["LF_IO"] = "ioport";
    const std::string said = joined(lift(0x05, 0x08));
    EXPECT_EQ(ports.outs, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{0x37A, 0x08}}));
    EXPECT_NE(said.find("Key up: 08h written to 37Ah (ioport)"), std::string::npos) << said;
}

TEST_F(KeyUpTest, TheSpeakerIsTurnedOffOnlyWhereItMakesTheTone) {
    struct Case {
        const char* tone;
        int grantError;
        std::vector<std::pair<std::uint16_t, std::uint8_t>> outs;
        std::vector<long> consoleSilences;
        const char* said;  // nullptr: no line about the tone
    };
    const Case cases[] = {
        {"speaker", 0, {{0x61, 0x30}}, {}, "Speaker off: 30h written to 61h"},
        {"speaker", EPERM, {}, {0}, "Speaker off (the console's sound)"},
        {"audio", 0, {}, {}, nullptr},
        {"wav:tone.wav", 0, {}, {}, nullptr},
        {"raw:tone.raw", 0, {}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tone) + (c.grantError ? " without port access" : ""));
        files = test::FakeDeviceFiles{};
        ports = test::FakePortIo{};
        ports.inputs[0x61] = 0x33;  // gate and data on, as a killed tone leaves them
        ports.grantError = c.grantError;
        env["LF_TONE"] = c.tone;
        const std::string said = joined(lift(0x05, 0x00));
        std::vector<std::pair<std::uint16_t, std::uint8_t>> outs;
        for (const auto& out : ports.outs)
            if (out.first != 0x37A) outs.push_back(out);
        EXPECT_EQ(outs, c.outs);
        std::vector<long> silences;
        for (const auto& call : files.calls)
            if (call.request == KIOCSOUND) silences.push_back(call.argument);
        // The console's own check sounds nothing either: every call is KIOCSOUND 0.
        if (c.consoleSilences.empty()) {
            EXPECT_TRUE(silences.empty());
        }
        for (const long silence : silences) EXPECT_EQ(silence, 0);
        EXPECT_EQ(said.find("Speaker") != std::string::npos, c.said != nullptr) << said;
        if (c.said) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        EXPECT_TRUE(files.opened.empty() || c.grantError) << "the tone's device or file was opened";
    }
}

}  // namespace
}  // namespace lf::backend
