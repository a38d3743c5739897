// The operator's documents as the tests read them: a message a backend's
// test expects and docs/hardware.md quotes is held to the code this way,
// so the quote cannot drift from what the program says.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace lf::test {

/// The text of `path` below the source tree; empty when it cannot be read.
inline std::string sourceDocument(const std::string& path) {
    std::ifstream in(std::string(LF_SOURCE_DIR) + "/" + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// docs/hardware.md, where every backend's messages are quoted.
inline const std::string& hardwareGuide() {
    static const std::string text = sourceDocument("docs/hardware.md");
    return text;
}

/// True when the guide quotes `message` whole, in backticks.
inline bool guideQuotes(const std::string& message) {
    return hardwareGuide().find("`" + message + "`") != std::string::npos;
}

}  // namespace lf::test
