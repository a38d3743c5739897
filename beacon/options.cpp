/*
 * Ties the program's command line to the code that carries it out. Started without an option it
 * runs the station; each option row names a handler whose int result is the outcome of that run.
 * The station and the check go through runProgram and build their own BeaconState inside it, while
 * the reload and the key-up call their command directly and need no state here. Two settings come
 * before runProgram: the hangup handling for an unattended station and the bus purpose for a
 * check.
 */
#include "beacon/options.h"

#include "beacon/beacon.h"
#include "beacon/reload_command.h"
#include "services/console/keyboard.h"
#include "beacon/key_up.h"
#include "services/device/ports.h"
#include "services/runtime/program.h"
#include "services/runtime/signal_watcher.h"

namespace lf::beacon {

namespace {

constexpr const char* kModule = "LFBEACON";

int runStation() {
    // Unattended, SIGHUP is a reload from the first instruction on: even
    // one that comes while the start-up waits for a device does not end it.
    if (unattended()) answerHangupWithReload();
    // The state is a local of the function handed over, so it is built only once runProgram calls
    // it and is shared with no other run.
    return runProgram(kModule, [] {
        BeaconState state;
        runBeacon(state);
    });
}

// The text goes on unparsed: runReloadCommand does the checking, and an empty argument arrives
// there as "" and ends with status 2.
int runReload(const std::string& pid) { return runReloadCommand(pid.c_str()); }

// The row for this option has nullptr as its argument name, so the string carries nothing and
// stays unnamed; it is there because the handlers share one signature.
int runCheck(const std::string&) {
    // Built on first use, the bus only looks at the devices.
    setPortBusPurpose(BusPurpose::Check);
    return runProgram(
        kModule,
        [] {
            BeaconState state;
            checkStation(state);
        },
        RunStyle::Lines);
}

int runKeyUp(const std::string&) { return keyUpCommand(); }

}  // namespace

const CommandLine& beaconCommandLine() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. A row holds the option, its argument's name or nullptr, the help text and the
    // handler; runStation, last, is what runs without an option.
    static const CommandLine line{
        "lfbeacon",
        "Sends a message and an identifier in Morse code, over and over, keying a\n"
        "transmitter on the 160-190 kHz band; its settings are in LFKY.CFG in the\n"
        "current folder. Without an option it shows its 80x25 screen and sends.",
        {
            {"--check", nullptr, "check LFKY.CFG, the environment and the devices as a start-up would, "
                        "without keying or sounding anything; print what it would use and exit",
             runCheck},
            {"--reload", "PID",
             "the service's reload: ask the beacon PID to read LFKY.CFG and the message file again, "
             "wait for its verdict and exit with 0 when it took them, 1 when it refused them",
             runReload},
            {"--key-up", nullptr,
             "write the key-up byte to the station's control port and turn the speaker off, "
             "never keying; the service's last step after any end",
             runKeyUp},
        },
        {
            {"LF_IO", "sim (default), ppdev, ioport, serial, gpio: the ports' way out"},
            {"LF_PARPORT", "with ppdev: BASE:DEVICE,..., e.g. 378:/dev/parport0"},
            {"LF_IOPORTS", "with ioport: the allowed port bases (378,278)"},
            {"LF_SERIAL", "with serial: BASE:DEVICE[:dtr|:rts],... (378:/dev/ttyUSB0)"},
            {"LF_GPIO", "with gpio: BASE:CHIP:LINE[:low],..., e.g. 378:gpiochip0:17"},
            {"LF_TONE", "sim (default), speaker, audio, wav:PATH, raw:PATH"},
            {"LF_AUDIO_DEVICE", "with audio: the ALSA device; aplay -l lists the cards"},
            {"LF_AUDIO_PPM", "with audio: the card's measured clock error in ppm (-1000 to 1000)"},
            {"LF_TRACE", "a file of every port write; NAME.vcd: a Value Change Dump"},
            {"LF_KEYING", "onoff (default), fsk:S, dfcw:S (S: the shift in Hz), wspr:CALL:LOCATOR:DBM[:N]"},
            {"LF_SCREEN_DUMP", "a file the screen's 25 rows are written to at the end"},
            {"LF_UNATTENDED", "set: no keys are read; SIGHUP reads LFKY.CFG again"},
            {"LF_MESSAGE_FILE", "a message file, read at start-up and at every reload"},
            {"LF_CPU", "a CPU number the keying runs on alone"},
        },
        runStation,
    };
    return line;
}

}  // namespace lf::beacon
