/*
 * Describes lftune as one table: its name, help text, an empty option list, the variables help
 * names and the function that does the work. The table only refers to that function; building it
 * starts nothing. Once called, the function marks start-up complete inside runProgram, then gives
 * a fresh state to the tuning dialog.
 */
#include "tune/options.h"

#include "services/runtime/program.h"
#include "tune/tune.h"

namespace lf::tune {

namespace {

int runTuning() {
    return runProgram("LFTUNE", [] {
        // Its devices are open: what fails from here on is a run-time error.
        startUpComplete();
        TuneState state;
        // Ends in a frequency cycle that has no return, so a statement placed after this call
        // would never run.
        runTune(state);
    });
}

}  // namespace

const CommandLine& tuneCommandLine() {
    // Static, so the table is built on the first call and the returned reference outlives it.
    static const CommandLine line{
        "lftune",
        "Finds the PLL division ratio and reference tone for a frequency on the\n"
        "160-190 kHz band, and in its full mode puts them on the parallel port and\n"
        "the timer. Without an option it asks for the configuration and frequencies.",
        {},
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
            {"LF_SCREEN_DUMP", "a file the screen's 25 rows are written to at the end"},
            {"LF_UNATTENDED", "set: no keys are read (meant for the beacon)"},
        },
        runTuning,
    };
    return line;
}

}  // namespace lf::tune
