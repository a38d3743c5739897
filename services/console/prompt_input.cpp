/*
 * Asks until a typed line fits the targets: the prompt is written, editLine returns a line, and
 * parseAnswer turns it into one value per target without touching the caller's variables. Only an
 * accepted answer is copied out, so a refused line leaves every target as it was. A refusal writes
 * the error met, if there was one, then "Redo from start", and the loop shows the prompt again.
 */
#include "services/console/prompt_input.h"

#include <cmath>
#include <optional>
#include <variant>
#include <vector>

#include "services/console/line_editor.h"
#include "services/console/number_syntax.h"
#include "services/console/print.h"
#include "services/console/screen.h"

namespace lf {

namespace {

using FieldValue = std::variant<std::int16_t, float, Text>;

struct Answer {
    std::vector<FieldValue> values;  // complete only for an accepted line
    bool accepted = false;
    std::optional<RunTimeError> error;  // met inside a field
};

void skipBlanks(const Text& line, std::size_t& i) {
    while (i < line.size() && isFieldBlank(static_cast<std::uint8_t>(line[i]))) ++i;
}

// Reads one text field from i and leaves i just behind it, for the caller to check what follows.
// Quotes keep commas and blanks: from `"a,b" , c` the first field is a,b and the second is c.
// Without a closing quote, the rest of the line is the field.
Text textField(const Text& line, std::size_t& i) {
    skipBlanks(line, i);
    if (i < line.size() && line[i] == '"') {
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
    // The comma itself is not consumed; parseAnswer needs to see it.
    i = stop;
    while (!field.empty() && field.back() == ' ') field.pop_back();
    return field;
}

// Walks the line once, with i moving over field, blanks and comma for each target. An early return
// leaves accepted false; error is set only when a number itself was bad, not when the count of
// fields is wrong.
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
            // A number field without digits counts as 0 and is not refused here.
            const Ext v = scan.hasDigits ? scan.value : 0;
            i = scan.end;
            if (target.kind() == InputTarget::Kind::Integer) {
                // The checks of roundToInteger and toSingle, made here so that a
                // bad answer is refused instead of ending the program.
                const Ext rounded = std::nearbyint(v);
                // The range is tested after rounding: with the default rounding mode 32767.4
                // becomes 32767 and passes, while 32767.5 becomes 32768 and is refused.
                if (rounded < -32768.0L || rounded > 32767.0L) {
                    answer.error = RunTimeError::Overflow;
                    return answer;
                }
                answer.values.emplace_back(roundToInteger(v));
            } else {
                if (std::isinf(static_cast<float>(v))) {
                    answer.error = RunTimeError::Overflow;
                    return answer;
                }
                answer.values.emplace_back(toSingle(v));
            }
        }
        skipBlanks(line, i);
        const bool last = ++index == targets.size();
        // The last field must end the line and the others must be followed by a comma. For two
        // targets, "1" and "1,2,3" are both refused, without an error message of their own.
        if (last ? i != line.size() : (i >= line.size() || line[i] != ',')) return answer;
        if (!last) ++i;
    }
    answer.accepted = true;
    return answer;
}

void startNewLine() { writeChar('\r'); }

}  // namespace

void promptInput(const Text& prompt, PromptMode mode, std::initializer_list<InputTarget> targets) {
    for (;;) {
        writeText(prompt);
        if (mode == PromptMode::QuestionNewLine) writeText("? ");
        // A new line must not start inside an answer that wraps over rows.
        const bool newLine = mode != PromptMode::PlainSameLine;
        // editLine reports the end of the answer here; it is used only when a same-line answer is
        // refused.
        ScreenCell lineEnd;
        const Text line = editLine(newLine, lineEnd);
        if (newLine) startNewLine();
        const Answer answer = parseAnswer(line, targets);
        if (answer.accepted) {
            // The values stand in the order of the targets and were stored by the same kind, which
            // std::get relies on.
            std::size_t k = 0;
            for (const InputTarget& target : targets) {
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
