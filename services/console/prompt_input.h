// promptInput: a prompt, a line from the line editor, and the answer's
// fields assigned to the targets once the whole line is accepted.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "services/ground/text.h"

namespace lf {

enum class PromptMode { QuestionNewLine, PlainNewLine, PlainSameLine };

/// A promptInput target: a 16-bit integer, a single or a text variable.
class InputTarget {
public:
    InputTarget(std::int16_t& v) : kind_(Kind::Integer), integer_(&v) {}
    InputTarget(float& v) : kind_(Kind::Single), single_(&v) {}
    InputTarget(Text& v) : kind_(Kind::String), text_(&v) {}

    enum class Kind { Integer, Single, String };
    Kind kind() const { return kind_; }
    std::int16_t* integer() const { return integer_; }
    float* single() const { return single_; }
    Text* text() const { return text_; }

private:
    Kind kind_;
    std::int16_t* integer_ = nullptr;
    float* single_ = nullptr;
    Text* text_ = nullptr;
};

/// Shows the prompt, reads a line with the line editor, and assigns the
/// targets once the whole line is accepted ("Redo from start" otherwise).
/// Ctrl-C or Ctrl-Break while typing ends the program through breakEnd.
void promptInput(const Text& prompt, PromptMode mode, std::initializer_list<InputTarget> targets);

}  // namespace lf
