/*
 * Gathers key presses from one chosen source into a queue, and turns typed lines and text into
 * numbers and strings. The source is picked at the first pump unless setSource came earlier; pump
 * and waitKey move its keys into the queue, and take, pollKey and waitKey draw them out. The queue
 * and the end-of-input flag are guarded by lock_, so a key may be pushed from another thread; the
 * source itself is not guarded. promptInput reads a line with editLine, has parseAnswer check each
 * field, and stores values only when the whole line is accepted.
 */
#include "services/console/input.h"

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <optional>
#include <variant>

#include "services/console/console.h"
#include "services/console/keys.h"
#include "services/console/pc_keys.h"
#include "services/console/lineeditor.h"
#include "services/ground/program_end.h"

namespace lf {

namespace {

using namespace pc_key;

// Key waits are cut into slices so a terminating signal is noticed soon.
constexpr int kWaitSliceMs = 100;

// LF_UNATTENDED: no keys at all. Waits pass the time and the program runs
// until a signal ends it, whatever standard input is (a service manager gives
// /dev/null, whose end must not end the beacon).
class NoKeySource final : public KeySource {
public:
    void pump(std::vector<Key>&) override {}
    // Returning true means the source has not ended, so inputEnded_ stays clear and the program
    // keeps running. A timeout of 0, as pump passes, returns at once; a 100 ms slice sleeps
    // 100,000 microseconds.
    bool wait(std::vector<Key>&, int timeoutMs) override {
        if (timeoutMs > 0) ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return true;
    }
};

// A zero byte cannot travel as a character, because pollKey takes a code of 0 as the mark of an
// extended key; it is passed on as an extended key instead.
Key byteKey(std::uint8_t b) {
    if (b == '\n') return Key::character(kEnter);
    if (b == 0) return Key::extended(kScanCtrl2);
    return Key::character(b);
}

}  // namespace

// Marks the choice as made, so chooseSource will not replace this source later. Clearing the end
// flag lets reading resume after an earlier source ran out; keys already queued stay.
void Keyboard::setSource(std::unique_ptr<KeySource> source) {
    source_ = std::move(source);
    sourceChosen_ = true;
    std::lock_guard<std::mutex> guard(lock_);
    inputEnded_ = false;
}

// Touches only the queue, under the lock. A waitKey already waiting finds the key on its next
// round, once the source's current wait of up to 100 ms returns.
void Keyboard::push(Key key) {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(key);
}

// The lock is held for the whole text, so a key pushed by another thread cannot land in the middle
// of it.
void Keyboard::pushText(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    for (unsigned char b : bytes) queue_.push_back(byteKey(b));
}

bool Keyboard::take(Key& key) {
    // Must come before the guard: pump takes lock_ itself, and a std::mutex locked twice by one
    // thread would deadlock.
    pump();
    std::lock_guard<std::mutex> guard(lock_);
    return popLocked(key);
}

Key Keyboard::waitKey() {
    for (;;) {
        Key key;
        if (take(key)) return key;
        // Reached only when take found the queue empty, so every key read before the end of the
        // input is delivered first.
        if (inputEnded()) requestEnd(EndKind::Orderly);
        checkTermination();
        refreshTerminal();
        flushPendingOutput();  // the prompt shows before the wait
        if (!source_) requestEnd(EndKind::Orderly);
        std::vector<Key> keys;
        const bool alive = source_->wait(keys, kWaitSliceMs);
        // Keys that arrive together with the end are queued before the flag is set, and the next
        // round still hands them out.
        append(keys);
        if (!alive) {
            std::lock_guard<std::mutex> guard(lock_);
            inputEnded_ = true;
        }
    }
}

// Pumping first pulls in what the source already holds, so that it is dropped too instead of
// turning up as a later key.
void Keyboard::flush() {
    pump();
    std::lock_guard<std::mutex> guard(lock_);
    queue_.clear();
}

bool Keyboard::inputEnded() const {
    std::lock_guard<std::mutex> guard(lock_);
    return inputEnded_;
}

void Keyboard::pump() {
    chooseSource();
    if (!source_) {
        std::lock_guard<std::mutex> guard(lock_);
        inputEnded_ = true;
        return;
    }
    // An ended source is not asked again; keys still in the queue, or pushed later, can be taken
    // all the same.
    if (inputEnded()) return;
    std::vector<Key> keys;
    // A wait of 0 ms rather than the source's own pump, since only wait reports whether the input
    // is still alive.
    const bool alive = source_->wait(keys, 0);
    append(keys);
    if (!alive) {
        std::lock_guard<std::mutex> guard(lock_);
        inputEnded_ = true;
    }
}

// The caller holds lock_. On an empty queue `key` is left as it was.
bool Keyboard::popLocked(Key& key) {
    if (queue_.empty()) return false;
    key = queue_.front();
    queue_.pop_front();
    return true;
}

void Keyboard::chooseSource() {
    if (sourceChosen_) return;
    sourceChosen_ = true;
    // Tested before the kind of standard input, so an unattended run reads no keys even from a
    // terminal.
    if (unattended()) source_ = std::make_unique<NoKeySource>();
    else if (::isatty(STDIN_FILENO)) source_ = std::make_unique<TerminalKeySource>();
    else source_ = std::make_unique<RedirectedKeySource>(STDIN_FILENO);
}

// Locks for itself, so it must not be called with lock_ held.
void Keyboard::append(const std::vector<Key>& keys) {
    if (keys.empty()) return;
    std::lock_guard<std::mutex> guard(lock_);
    queue_.insert(queue_.end(), keys.begin(), keys.end());
}

// Read once and kept; a later change of the environment has no effect. Unset, empty and "0" mean
// no, any other value means yes, even "no".
bool unattended() {
    static const bool set = [] {
        const char* value = std::getenv("LF_UNATTENDED");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return set;
}

Keyboard& keyboard() {
    // Never destroyed: the signal thread may push a key while the process
    // is being torn down.
    static Keyboard& instance = *new Keyboard;
    return instance;
}

void announceBreak() {
    // Keys typed ahead of the break are dropped, or the next read would take them as its input.
    keyboard().flush();
    writeText("*Break*");
}

// Never waits for a key: the result is empty when there is none, one character for a plain key,
// and two for an extended one, a zero followed by the scan code. Scan code 72, for example, gives
// a zero and then "H".
Text pollKey() {
    Keyboard& kb = keyboard();
    Key key;
    while (kb.take(key)) {
        // Break keys are swallowed here, and the loop goes on to the key behind them.
        if (key.ctrlBreak) continue;
        if (key.code != 0) return Text(1, static_cast<char>(key.code));
        return Text{'\0', static_cast<char>(key.scan)};
    }
    // Scripted input that has run out ends the program in order rather than
    // leaving it polling for ever.
    if (kb.inputEnded()) requestEnd(EndKind::Orderly);
    refreshTerminal();
    return {};
}

namespace {

bool isBlank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isDecimalBlank(std::uint8_t c) { return isBlank(c) || c == '\r'; }
bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
std::uint8_t upper(std::uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c; }

int digitValue(std::uint8_t c, int base) {
    // 99 lies above every base used, so a character that is no digit fails the same test as a
    // digit too large: "8" in base 8 gives -1.
    int v = 99;
    if (isDigit(c)) v = c - '0';
    else if (upper(c) >= 'A' && upper(c) <= 'F') v = upper(c) - 'A' + 10;
    return v < base ? v : -1;
}

constexpr std::uint64_t kWordLimit = 0xFFFF;
constexpr std::uint64_t kLongLimit = 0xFFFFFFFF;

// &H and &O numbers from the first digit at i: 16-bit two's complement up to
// FFFF, 32-bit up to FFFFFFFF, and beyond that an overflow.
void scanRadix(const Text& t, std::size_t i, int base, NumberScan& r) {
    std::uint64_t v = 0;
    for (; i < t.size(); ++i) {
        const int d = digitValue(static_cast<std::uint8_t>(t[i]), base);
        if (d < 0) break;
        r.hasDigits = true;
        // Once past the 32-bit limit the value stops growing, so a long run of digits cannot wrap
        // the 64 bits back into range. The remaining digits are still consumed, which puts r.end
        // behind the whole number.
        if (v <= kLongLimit) v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    r.end = i;
    if (v > kLongLimit) {
        r.overflow = true;
        return;
    }
    // FFFF is 65535 - 65536 = -1 and 8000 is -32768, but 10000 is past 16 bits and stays 65536.
    // FFFFFFFF goes through the 32-bit cast and is -1 again.
    if (v <= kWordLimit) r.value = v >= 0x8000 ? static_cast<Ext>(static_cast<std::int64_t>(v) - 0x10000) : static_cast<Ext>(v);
    else r.value = static_cast<Ext>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
}

// strtold would otherwise follow the process's locale, where the decimal point may be a comma.
// Made once and kept for the life of the process.
locale_t cLocale() {
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// The decimal form. The digits are collected as text and converted in one
// step, so the value is the correctly rounded extended value of the number.
void scanDecimal(const Text& t, std::size_t i, NumberScan& r) {
    // The two start phases last for one non-blank character: a sign is taken there, and anything
    // else falls through to the digits phase at once.
    enum class Phase { Sign, Mantissa, ExponentStart, ExponentDigits };
    Phase phase = Phase::Sign;
    std::string clean;
    std::string exponent;
    bool point = false;
    r.end = i;
    for (; i < t.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(t[i]);
        // Blanks are skipped even between digits, so "1 2" reads as 12. They do not move r.end by
        // themselves, so blanks after the number are left to the caller.
        if (isDecimalBlank(c)) continue;
        bool taken = false;
        switch (phase) {
        case Phase::Sign:
            phase = Phase::Mantissa;
            if (c == '+' || c == '-') {
                if (c == '-') clean += '-';
                taken = true;
                break;
            }
            [[fallthrough]];
        case Phase::Mantissa:
            if (isDigit(c)) {
                clean += static_cast<char>(c);
                r.hasDigits = true;
                taken = true;
            } else if (c == '.' && !point) {
                clean += '.';
                point = true;
                taken = true;
            } else if ((upper(c) == 'E' || upper(c) == 'D') && r.hasDigits) {
                phase = Phase::ExponentStart;
                taken = true;
            }
            break;
        case Phase::ExponentStart:
            phase = Phase::ExponentDigits;
            if (c == '+' || c == '-') {
                if (c == '-') exponent += '-';
                taken = true;
                break;
            }
            [[fallthrough]];
        case Phase::ExponentDigits:
            if (isDigit(c)) {
                exponent += static_cast<char>(c);
                taken = true;
            }
            break;
        }
        if (!taken) break;
        // Moves only past characters that belong to the number, so it ends up just behind the last
        // one taken.
        r.end = i + 1;
    }
    if (!r.hasDigits) return;
    // An exponent letter without digits is consumed but adds nothing: "5E-" is 5. A "D" exponent
    // is written as "e", the form strtold reads.
    if (exponent.find_first_of("0123456789") != std::string::npos) clean += "e" + exponent;
    const Ext v = strtold_l(clean.c_str(), nullptr, cLocale());
    // The limit is the double range, although an extended value may reach further: 1E309 counts as
    // an overflow.
    if (std::isinf(v) || std::fabs(v) > static_cast<Ext>(DBL_MAX)) {
        r.overflow = true;
        return;
    }
    r.value = v;
}

bool wholeIn(Ext v, Ext low, Ext high) { return v == std::floor(v) && v >= low && v <= high; }

}  // namespace

NumberScan scanNumber(const Text& t, std::size_t start) {
    NumberScan r;
    // A start beyond the text is pulled back to its end, which gives a result without digits.
    std::size_t i = std::min(start, t.size());
    while (i < t.size() && isBlank(static_cast<std::uint8_t>(t[i]))) ++i;
    r.end = i;
    if (i < t.size() && t[i] == '&') {
        // An "&" followed directly by a digit is octal as well: &17 is 1 * 8 + 7 = 15. With &8 the
        // scan finds no octal digit and reports none.
        const std::uint8_t next = i + 1 < t.size() ? upper(static_cast<std::uint8_t>(t[i + 1])) : 0;
        if (next == 'H') scanRadix(t, i + 2, 16, r);
        else if (next == 'O') scanRadix(t, i + 2, 8, r);
        else if (isDigit(next)) scanRadix(t, i + 1, 8, r);
    } else {
        scanDecimal(t, i, r);
    }
    // A type marker counts only directly behind the number: it is consumed in "12%" but not in "12
    // %".
    if (!r.hasDigits || r.end >= t.size()) return r;
    const char marker = t[r.end];
    if (marker != '!' && marker != '#' && marker != '%' && marker != '&') return r;
    ++r.end;
    if (r.overflow) return r;
    // Both 2.5% and 40000% are mismatches, the first for its fraction and the second for its size.
    // The markers ! and # are consumed without a check.
    if (marker == '%' && !wholeIn(r.value, -32768.0L, 32767.0L)) r.typeMismatch = true;
    if (marker == '&' && !wholeIn(r.value, -2147483648.0L, 2147483647.0L)) r.typeMismatch = true;
    return r;
}

// Text behind the number is ignored and text without a number counts as 0, so "12AB" gives 12 and
// "AB" gives 0.
Ext numberValue(const Text& t, const Site& site) {
    const NumberScan r = scanNumber(t, 0);
    if (r.typeMismatch) raiseError(RunTimeError::TypeMismatch, site);
    if (r.overflow) raiseError(RunTimeError::Overflow, site);
    return r.hasDigits ? r.value : 0;
}

namespace {

using FieldValue = std::variant<std::int16_t, float, Text>;

// One value per target, in the same order and of the matching kind. A refused line may have no
// error set: then it had the wrong number of fields or stray text after one.
struct Answer {
    std::vector<FieldValue> values;  // complete only for an accepted line
    bool accepted = false;
    std::optional<RunTimeError> error;  // met inside a field
};

void skipBlanks(const Text& line, std::size_t& i) {
    while (i < line.size() && isBlank(static_cast<std::uint8_t>(line[i]))) ++i;
}

// Leaves `i` on the first character behind the field, never past the comma, which parseAnswer
// checks.
Text textField(const Text& line, std::size_t& i) {
    skipBlanks(line, i);
    if (i < line.size() && line[i] == '"') {
        // Between quotes, commas and blanks belong to the text. A missing closing quote makes the
        // rest of the line the field.
        const std::size_t close = line.find('"', i + 1);
        if (close == Text::npos) {
            Text field = line.substr(i + 1);
            i = line.size();
            return field;
        }
        Text field = line.substr(i + 1, close - i - 1);
        i = close + 1;
        return field;
    }
    std::size_t stop = line.find(',', i);
    if (stop == Text::npos) stop = line.size();
    Text field = line.substr(i, stop - i);
    i = stop;
    while (!field.empty() && field.back() == ' ') field.pop_back();
    return field;
}

Answer parseAnswer(const Text& line, std::initializer_list<InputTarget> targets) {
    Answer answer;
    std::size_t i = 0;
    std::size_t index = 0;
    for (const InputTarget& target : targets) {
        if (target.kind() == InputTarget::Kind::String) {
            answer.values.emplace_back(textField(line, i));
        } else {
            const NumberScan scan = scanNumber(line, i);
            if (scan.overflow) answer.error = RunTimeError::Overflow;
            else if (scan.typeMismatch) answer.error = RunTimeError::TypeMismatch;
            if (answer.error) return answer;
            // An empty numeric field counts as 0: ",5" for two integers gives 0 and 5.
            const Ext v = scan.hasDigits ? scan.value : 0;
            i = scan.end;
            if (target.kind() == InputTarget::Kind::Integer) {
                // The checks of roundToInteger and toSingle, made here so that a
                // bad answer is refused instead of ending the program.
                const Ext rounded = std::nearbyint(v);
                // The rounded value is tested, not the typed one. With the default rounding, ties
                // to even, 32767.5 becomes 32768 and is refused, while -32768.5 becomes -32768 and
                // passes.
                if (rounded < -32768.0L || rounded > 32767.0L) {
                    answer.error = RunTimeError::Overflow;
                    return answer;
                }
                answer.values.emplace_back(roundToInteger(v));
            } else {
                // A number within the double range can still be too large for a single: 1E39 turns
                // into infinity here and is refused.
                if (std::isinf(static_cast<float>(v))) {
                    answer.error = RunTimeError::Overflow;
                    return answer;
                }
                answer.values.emplace_back(toSingle(v));
            }
        }
        skipBlanks(line, i);
        const bool last = ++index == targets.size();
        // The last field must reach the end of the line and each earlier one must meet a comma, so
        // "1,2" for one target and "1" for two are both refused, without an error code.
        if (last ? i != line.size() : (i >= line.size() || line[i] != ',')) return answer;
        if (!last) ++i;
    }
    answer.accepted = true;
    return answer;
}

void startNewLine() { writeChar('\r'); }

}  // namespace

// Asks again, prompt included, until a line is accepted. The targets keep their old values until
// then, even if only the last field was bad.
void promptInput(const Text& prompt, PromptMode mode, std::initializer_list<InputTarget> targets) {
    for (;;) {
        writeText(prompt);
        if (mode == PromptMode::QuestionNewLine) writeText("? ");
        // A new line must not start inside an answer that wraps over rows.
        const bool newLine = mode != PromptMode::PlainSameLine;
        ScreenCell lineEnd;
        const Text line = editLine(newLine, lineEnd);
        if (newLine) startNewLine();
        const Answer answer = parseAnswer(line, targets);
        if (answer.accepted) {
            std::size_t k = 0;
            for (const InputTarget& target : targets) {
                // Relies on parseAnswer having stored the kind this target asks for; std::get
                // throws on any other.
                const FieldValue& v = answer.values[k++];
                switch (target.kind()) {
                case InputTarget::Kind::Integer: *target.integer() = std::get<std::int16_t>(v); break;
                case InputTarget::Kind::Single: *target.single() = std::get<float>(v); break;
                case InputTarget::Kind::String: *target.text() = std::get<Text>(v); break;
                }
            }
            return;
        }
        // Nor may the messages start inside a wrapped answer; in the new-line
        // modes the cursor is already past its end.
        if (!newLine) screen().setCursor(lineEnd.row, lineEnd.column);
        // Only an overflow or a type mismatch gets its own message line; a wrong number of fields
        // shows just the request to redo.
        if (answer.error) {
            startNewLine();
            writeText(errorMessage(*answer.error));
        }
        startNewLine();
        writeText("Redo from start");
        startNewLine();
    }
}

}  // namespace lf
