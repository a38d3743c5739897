// Builds the process's port bus from the environment, once, at start-up:
// LF_IO chooses the port device (kIoChoices), LF_TONE the tone output
// (kToneChoices), LF_TRACE the trace (a name ending in .vcd gives a Value
// Change Dump of the lines, any other a text trace). The names users write
// are the tables' and nowhere else in the code.
//
// Devices are asked in order: the port device, the tone output's ports
// (42h, 43h, 61h), the simulated PC last, which takes everything else (the
// interrupt controller and timer channel 0 always stay simulated). An
// unknown value or a device that does not open stops the program: running a
// transmitter on the simulated machine because a variable was mistyped, or
// a driver was missing, would look like success.
#include "services/device/choice/bus_choice.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/device/choice/key_up.h"
#include "services/device/clock.h"
#include "services/device/guardian.h"
#include "services/device/port_devices/gpio.h"
#include "services/device/port_devices/ioport.h"
#include "services/device/port_devices/ppdev.h"
#include "services/device/port_devices/serial.h"
#include "services/device/sim.h"
#include "services/device/tone_outputs/alsa_sink.h"
#include "services/device/tone_outputs/audio_tone_output.h"
#include "services/device/tone_outputs/console_sound.h"
#include "services/device/tone_outputs/emulated_speaker_ports.h"
#include "services/device/tone_outputs/looked_at_tone_output.h"
#include "services/device/tone_outputs/wav_file.h"
#include "services/device/tone_outputs/raw_tone_output.h"
#include "services/device/tone_outputs/speaker_ports.h"
#include "services/device/tone_outputs/square_wave.h"
#include "services/device/tone_outputs/wav_tone_output.h"
#include "services/device/traces/text_trace.h"
#include "services/device/traces/vcd_trace.h"

namespace lf {

namespace backend {

namespace {

constexpr const char* kArgument = "PATH";  // a choice's name ending in it takes the rest of the value
constexpr const char* kVcdSuffix = ".vcd";

/// One accepted value of a variable and what it builds; a null factory
/// builds nothing (the simulated PC does the job).
template <typename Factory>
struct Choice {
    const char* name;
    Factory make;
};

/// The entry `value` names (empty: the first), with the rest of the value
/// for a name ending in PATH; a value no entry names is refused with the
/// list of names.
template <typename Factory, std::size_t N>
const Choice<Factory>& choose(const Choice<Factory> (&choices)[N], const char* variable, const std::string& value,
                              std::string& argument, const Site& site) {
    if (value.empty()) return choices[0];
    std::string accepted;
    for (const Choice<Factory>& choice : choices) {
        const std::string name = choice.name;
        if (name.size() > std::strlen(kArgument) && name.ends_with(kArgument)) {
            const std::string prefix = name.substr(0, name.size() - std::strlen(kArgument));
            if (value.size() > prefix.size() && value.starts_with(prefix)) {
                argument = value.substr(prefix.size());
                return choice;
            }
        } else if (value == name) {
            return choice;
        }
        accepted += (accepted.empty() ? "" : ", ") + name;
    }
    raiseError(RunTimeError::DeviceUnavailable,
               std::string(variable) + "=" + value + " is not known; use one of: " + accepted, site);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char wanted, char c) { return std::tolower(static_cast<unsigned char>(c)) == wanted; });
}

std::unique_ptr<PortDevice> speakerTone(const HostSystem& system, BusPurpose purpose, const Site& site) {
    // The chip itself where the ports are ours: exact, no driver needed. The
    // grant writes nothing, so a check asks for it too, but keeps no device
    // that could write the speaker port (its shutdown does).
    int portError = 0;
    if (auto ports = SpeakerPorts::tryOpen(*system.ports, portError)) {
        if (purpose == BusPurpose::Keying) return ports;
        return std::make_unique<EmulatedSpeakerPorts>(std::make_unique<LookedAtToneOutput>(ports->describe({})));
    }
    std::string whyNot;
    const auto noDriver = [&] {
        raiseError(RunTimeError::DeviceUnavailable,
                   "LF_TONE=speaker: no port access and no PC speaker driver: modprobe pcspkr", site);
    };
    if (purpose == BusPurpose::Check) {
        if (const std::string console = lookConsoleSound(*system.files, system.consoles, whyNot); !console.empty()) {
            if (!system.speakerDriver) noDriver();
            return std::make_unique<EmulatedSpeakerPorts>(
                std::make_unique<LookedAtToneOutput>("(console " + console + ", not tried)"));
        }
    } else if (auto console = openConsoleSound(*system.files, system.consoles, whyNot)) {
        if (!system.speakerDriver) noDriver();
        return std::make_unique<EmulatedSpeakerPorts>(std::move(console));
    }
    raiseError(RunTimeError::DeviceUnavailable,
               "LF_TONE=speaker: no port access (" + std::string(std::strerror(-portError)) +
                   "; root or CAP_SYS_RAWIO) and no console (" + whyNot + ")",
               site);
}

std::unique_ptr<PortDevice> audioTone(const std::string& device, const std::string& ppmText, BusPurpose purpose,
                                      const Site& site) {
    // A mistyped correction is refused before the card is opened.
    const double ppm = parseAudioPpm(ppmText, site);
#ifdef LF_HAVE_ALSA
    std::string whyNot;
    int error = 0;
    // Opened for a check too: no sound comes out before samples are written,
    // and a card another program holds answers busy only to an open.
    auto sink = openAlsaSink(device, whyNot, error);
    if (!sink) {
        raiseError(error == EACCES || error == EPERM ? RunTimeError::PermissionDenied : RunTimeError::DeviceUnavailable,
                   "LF_TONE=audio: cannot open " + whyNot + "; " + audioAdvice(error), site);
    }
    if (purpose == BusPurpose::Check) {
        return std::make_unique<EmulatedSpeakerPorts>(std::make_unique<LookedAtToneOutput>("(ALSA device " + sink->name() + ")"));
    }
    return std::make_unique<EmulatedSpeakerPorts>(std::make_unique<AudioToneOutput>(std::move(sink), nullptr, ppm));
#else
    (void)device, (void)purpose;
    (void)ppm;
    raiseError(RunTimeError::DeviceUnavailable,
               "LF_TONE=audio: built without ALSA; install libasound2-dev and rebuild", site);
#endif
}

void addUnique(std::vector<std::uint16_t>& bases, std::uint16_t base) {
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
}

/// What an LF_IO choice adds to: the bus (for its notice) and the parallel
/// ports the VCD trace shows.
struct IoPlan {
    const Environment& environment;
    const HostSystem& system;
    PortBus& bus;
    std::vector<std::uint16_t>& traceBases;
    /// Check: the device is built to be looked at, never opened or driven.
    BusPurpose purpose;

    /// The VCD trace draws the wires of every mapped port.
    template <typename Mapping>
    void trace(const std::vector<Mapping>& map) {
        for (const auto& mapping : map) addUnique(traceBases, mapping.base);
    }
};

/// How --key-up lifts the key on a device, or silences a tone; none: the
/// device is left alone (a tone that ends with its process needs nothing).
using KeyUpWay = void (*)(KeyUpPlan& plan);

/// An LF_IO choice's factory, and its key-up.
struct IoFactory {
    std::unique_ptr<PortDevice> (*make)(IoPlan& plan, const Site& site);
    KeyUpWay keyUp = nullptr;
};

std::unique_ptr<PortDevice> ppdevIo(IoPlan& plan, const Site& site) {
    auto map = parseParallelPortMap(plan.environment("LF_PARPORT"), site);
    plan.trace(map);
    // Opens its devices at the first write, with the user's rights.
    return std::make_unique<PpdevBackend>(std::move(map), *plan.system.files, plan.purpose);
}

std::unique_ptr<PortDevice> ioportIo(IoPlan& plan, const Site& site) {
    auto bases = parsePortAllowList(plan.environment("LF_IOPORTS"), site);
    for (auto base : bases) addUnique(plan.traceBases, base);
    // The grant writes nothing, so a check asks for it as the start-up does.
    return std::make_unique<IoPortBackend>(std::move(bases), *plan.system.ports, site);
}

std::unique_ptr<PortDevice> serialIo(IoPlan& plan, const Site& site) {
    auto map = parseSerialLineMap(plan.environment("LF_SERIAL"), site);
    plan.trace(map);
    plan.bus.setNotice(kSerialNotice);
    // Opened here, before the privileges go: the lines are dropped at once.
    return std::make_unique<SerialBackend>(std::move(map), *plan.system.files, site, plan.purpose);
}

std::unique_ptr<PortDevice> gpioIo(IoPlan& plan, const Site& site) {
    auto map = parseGpioLineMap(plan.environment("LF_GPIO"), site);
    plan.trace(map);
    plan.bus.setNotice(kGpioNotice);
    // Requested here, before the privileges go, with the user's rights: the
    // lines are key-up at once.
    return std::make_unique<GpioBackend>(std::move(map), *plan.system.files, site, plan.purpose);
}

constexpr Choice<IoFactory> kIoChoices[] = {
    {"sim", {nullptr, simKeyUp}},
    {"ppdev", {ppdevIo, ppdevKeyUp}},
    {"ioport", {ioportIo, ioportKeyUp}},
    {"serial", {serialIo, serialKeyUp}},
    // A line request drives the line at once: left alone until its key-up is worked out.
    {"gpio", {gpioIo, nullptr}},
};

/// An LF_TONE choice's factory, with the rest of the value (wav:PATH).
/// `privileged` ones are built before the privileges go, the others after,
/// with the user's rights. `shifts`: its output follows the fine shift of
/// the QRSS modes (LF_KEYING), built on EmulatedSpeakerPorts.
/// For BusPurpose::Check a factory only looks at its device or file (it
/// creates no file, opens nothing a reader or a line would notice) and
/// returns a LookedAtToneOutput that says what it found.
struct ToneFactory {
    bool privileged;
    bool shifts;
    std::unique_ptr<PortDevice> (*make)(const std::string& argument, const Environment& environment,
                                        const HostSystem& system, BusPurpose purpose, const Site& site);
    KeyUpWay silence = nullptr;  // for a tone that outlives its process
    explicit operator bool() const { return make != nullptr; }
};

std::unique_ptr<PortDevice> speakerToneOf(const std::string&, const Environment&, const HostSystem& system,
                                          BusPurpose purpose, const Site& site) {
    return speakerTone(system, purpose, site);
}

std::unique_ptr<PortDevice> audioToneOf(const std::string&, const Environment& environment, const HostSystem&,
                                        BusPurpose purpose, const Site& site) {
    return audioTone(environment("LF_AUDIO_DEVICE"), environment("LF_AUDIO_PPM"), purpose, site);
}

std::unique_ptr<PortDevice> wavToneOf(const std::string& path, const Environment&, const HostSystem&,
                                      BusPurpose purpose, const Site& site) {
    if (purpose == BusPurpose::Check) {
        lookWavFile(path, site);
        return std::make_unique<EmulatedSpeakerPorts>(
            std::make_unique<LookedAtToneOutput>(""));
    }
    return std::make_unique<EmulatedSpeakerPorts>(std::make_unique<WavToneOutput>(path, programSeconds(), programSeconds, site));
}

std::unique_ptr<PortDevice> rawToneOf(const std::string& path, const Environment&, const HostSystem&,
                                      BusPurpose purpose, const Site& site) {
    if (purpose == BusPurpose::Check) {
        const bool fifo = lookRawStream(path, site);
        return std::make_unique<EmulatedSpeakerPorts>(
            std::make_unique<LookedAtToneOutput>(fifo ? "(a FIFO: its reader must run before the beacon)" : ""));
    }
    return std::make_unique<EmulatedSpeakerPorts>(
        std::make_unique<RawToneOutput>(path, programSeconds(), programSeconds, site));
}

constexpr Choice<ToneFactory> kToneChoices[] = {
    {"sim", {false, false, nullptr, simSpeakerOff}},
    {"speaker", {true, false, speakerToneOf, speakerOff}},
    {"audio", {false, true, audioToneOf}},
    {"wav:PATH", {false, true, wavToneOf}},
    {"raw:PATH", {false, true, rawToneOf}},
};

template <typename Factory, std::size_t N>
std::vector<std::string> namesOf(const Choice<Factory> (&choices)[N]) {
    std::vector<std::string> names;
    for (const Choice<Factory>& choice : choices) names.emplace_back(choice.name);
    return names;
}

}  // namespace

std::vector<std::string> ioChoiceNames() { return namesOf(kIoChoices); }
std::vector<std::string> toneChoiceNames() { return namesOf(kToneChoices); }

std::vector<std::string> shiftingToneChoiceNames() {
    std::vector<std::string> names;
    for (const Choice<ToneFactory>& choice : kToneChoices) {
        if (choice.make.shifts) names.emplace_back(choice.name);
    }
    return names;
}

namespace {

// Everything that needs the program's privileges (the port grants, the
// console's tone ioctl) is opened first; then they are given up, and only
// then is any file the environment names opened (the trace, the WAV file,
// the sound device, whose name may be a file too), so with the rights of the
// user who started the program, also when it is installed setuid root or
// with file capabilities. A start-up that fails gives them up as well: its
// exit sequence may still write the screen dump.
void dropPrivileges(const HostSystem& system, const Site& site) {
    if (const int result = system.privileges->dropToRealUser(); result < 0) {
        raiseError(RunTimeError::PermissionDenied,
                   std::string("Cannot give up root after opening the ports: ") + std::strerror(-result), site);
    }
}

}  // namespace

std::unique_ptr<PortBus> buildBus(const Environment& environment, const HostSystem& system, const Site& site,
                                  BusPurpose purpose) {
    auto bus = std::make_unique<PortBus>();
    const bool check = purpose == BusPurpose::Check;
    std::vector<std::uint16_t> traceBases = {port::kLpt1, port::kLpt2};
    std::unique_ptr<PortDevice> parallel;
    std::unique_ptr<PortDevice> tone;
    std::string toneArgument;
    const ToneFactory* toneFactory = nullptr;
    try {
        std::string ioArgument;
        IoPlan plan{environment, system, *bus, traceBases, purpose};
        // A device opened here may come late at boot (a USB adapter): it is
        // waited for, before anything else is opened or given up.
        if (const auto make = choose(kIoChoices, "LF_IO", environment("LF_IO"), ioArgument, site).make.make)
            openWaitingForDevice([&] { parallel = make(plan, site); });
        toneFactory = &choose(kToneChoices, "LF_TONE", environment("LF_TONE"), toneArgument, site).make;
        if (*toneFactory && toneFactory->privileged)
            tone = toneFactory->make(toneArgument, environment, system, purpose, site);
    } catch (...) {
        (void)system.privileges->dropToRealUser();
        throw;
    }

    // The guardian inherits the port grants, and gives up the rest itself.
    // A check keys nothing that would need guarding.
    std::string noGuardian;
    if (system.guardian && !check) noGuardian = startGuardian(*system.privileges);

    // Everything privileged is open now: nothing after start-up runs as root.
    dropPrivileges(system, site);
    // Signals are answered from here on, before any file is opened.
    runPrivilegesDroppedHook();

    if (*toneFactory && !toneFactory->privileged)
        tone = toneFactory->make(toneArgument, environment, system, purpose, site);
    if (toneFactory->shifts) {
        // The sample outputs place a change at its own sample, the phase kept.
        if (auto* ports = dynamic_cast<EmulatedSpeakerPorts*>(tone.get()))
            ports->followShift(SquareWave::shiftResolutionHz());
    }
    if (parallel) bus->addDevice(std::move(parallel));
    if (tone) bus->addDevice(std::move(tone));
    bus->addDevice(std::make_unique<SimulatedPc>());
    const auto chosen = [&](const char* variable, const char* byDefault) {
        const std::string value = environment(variable);
        return value.empty() ? std::string(byDefault) : value;
    };
    bus->setChoices(chosen("LF_IO", kIoChoices[0].name), chosen("LF_TONE", kToneChoices[0].name));

    const std::string trace = environment("LF_TRACE");
    if (check) {
        if (!trace.empty()) lookTraceFile(trace, site);
        bus->setPurpose(purpose);
        return bus;
    }
    if (endsWith(trace, kVcdSuffix)) {
        bus->addObserver(makeVcdTrace(trace, traceBases, site));
    } else if (!trace.empty()) {
        auto text = makeTextTrace(trace, site);
        if (guardianRunning()) guardTraceFile(text->guardianTraceFd());
        bus->addObserver(std::move(text));
    }
    // The speaker is turned off where it is the tone (the simulated PC's
    // own, or the real one); a sample output ends with the process.
    const bool speakerTone = !*toneFactory || toneFactory->make == speakerToneOf;
    if (guardianRunning()) {
        if (speakerTone)
            guardWrite(bus->guardedWrite(port::kSpeaker, bus->read(port::kSpeaker) & ~port::kSpeakerOn, site));
    } else if (system.guardian) {
        const std::string notice = "No guardian (" + noGuardian + "): a kill -9 would leave the key and tone as they are";
        const std::string before = bus->notice();
        bus->setNotice(before.empty() ? notice : before + "; " + notice);
    }
    return bus;
}

namespace {

// The writes of a key-up, kept until the trace may be opened (after the
// privileges are given up).
class WriteRecorder : public PortObserver {
public:
    void portWritten(double seconds, std::uint16_t address, std::uint8_t value) override {
        writes_.push_back({seconds, address, value});
    }
    void replayTo(PortObserver& trace) const {
        for (const Write& w : writes_) trace.portWritten(w.seconds, w.address, w.value);
    }

private:
    struct Write {
        double seconds;
        std::uint16_t address;
        std::uint8_t value;
    };
    std::vector<Write> writes_;
};

// A step of the key-up: whatever it meets is said, and the next step runs.
template <typename Step>
void sayingFailures(std::vector<std::string>& said, Step&& step) {
    try {
        step();
    } catch (const ProgramError& e) {
        said.push_back(e.detail().empty() ? std::string(e.what()) : e.detail());
    }
}

}  // namespace

std::vector<std::string> liftStationKey(const Environment& environment, const HostSystem& system,
                                        const KeyUpStation& station) {
    std::vector<std::string> said;
    WriteRecorder recorder;
    KeyUpPlan plan{environment, system, station, &recorder, said};
    std::string argument;
    // The port grants and the console need the program's privileges; the
    // device files open with the user's rights whatever they are.
    sayingFailures(said, [&] {
        const IoFactory& io = choose(kIoChoices, "LF_IO", environment("LF_IO"), argument, Site::current()).make;
        if (io.keyUp) io.keyUp(plan);
        else said.push_back("LF_IO=" + environment("LF_IO") + ": no key-up for this device; left as it is");
    });
    sayingFailures(said, [&] {
        const ToneFactory& tone = choose(kToneChoices, "LF_TONE", environment("LF_TONE"), argument, Site::current()).make;
        if (tone.silence) tone.silence(plan);
    });
    if (const int result = system.privileges->dropToRealUser(); result < 0)
        said.push_back(std::string("Cannot give up root: ") + std::strerror(-result) + "; no trace written");
    else if (const std::string path = environment("LF_TRACE"); !path.empty() && !endsWith(path, kVcdSuffix))
        sayingFailures(said, [&] { recorder.replayTo(*makeTextTrace(path)); });
    return said;
}

}  // namespace backend

std::vector<std::string> liftStationKey(const backend::KeyUpStation& station) {
    return backend::liftStationKey(
        [](const char* name) {
            const char* value = std::getenv(name);
            return value ? std::string(value) : std::string();
        },
        backend::probeHostSystem(), station);
}

std::unique_ptr<PortBus> buildBus() {
    return backend::buildBus(
        [](const char* name) {
            const char* value = std::getenv(name);
            return value ? std::string(value) : std::string();
        },
        backend::probeHostSystem(), Site::current(), portBusPurpose());
}

}  // namespace lf
