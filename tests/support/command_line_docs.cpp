/*
 * Compares the option and variable tables of a command line with the manual page and README read
 * from the source tree. The page is cut into sections first, so that a name counts only where a
 * reader would look for it. Options are checked one way, from the table to the texts, but
 * variables both ways.
 */
#include "tests/support/command_line_docs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace lf::test {

namespace {

// A file that cannot be opened reads as empty, which expectDocumented reports as a failure.
std::string readSource(const std::string& path) {
    std::ifstream in(std::string(LF_SOURCE_DIR) + "/" + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// From the line ".SH NAME" to the next ".SH".
std::string manSection(const std::string& page, const std::string& name) {
    // The newlines on both sides match a whole heading line, so a longer section name does not
    // match.
    const auto from = page.find("\n.SH " + name + "\n");
    if (from == std::string::npos) return {};
    // Starting one past `from` keeps the search from finding this section's own heading again.
    const auto to = page.find("\n.SH ", from + 1);
    return page.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// "--check" as roff writes it.
std::string roff(const std::string& option) {
    std::string text;
    // Each hyphen gains a backslash: "--check" becomes "\-\-check".
    for (const char c : option) text += c == '-' ? "\\-" : std::string(1, c);
    return text;
}

}  // namespace

void expectDocumented(const CommandLine& line, const char* page) {
    const std::string manual = readSource(std::string("man/") + page + ".1.in");
    const std::string readme = readSource("README.md");
    ASSERT_FALSE(manual.empty() || readme.empty());
    const std::string synopsis = manSection(manual, "SYNOPSIS");
    const std::string options = manSection(manual, "OPTIONS");
    const std::string environment = manSection(manual, "ENVIRONMENT");
    ASSERT_FALSE(synopsis.empty() || options.empty() || environment.empty()) << page;
    for (const std::string& name : optionNames(line)) {
        EXPECT_NE(synopsis.find(roff(name)), std::string::npos) << page << " SYNOPSIS: " << name;
        // OPTIONS must give the name a .B line of its own; a mention in running text is not
        // enough.
        EXPECT_NE(options.find("\n.B " + roff(name) + "\n"), std::string::npos) << page << " OPTIONS: " << name;
        EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << "README: " << name;
    }
    std::set<std::string> helped;
    for (const CommandVariable& variable : line.variables) {
        helped.insert(variable.name);
        EXPECT_NE(environment.find(variable.name), std::string::npos) << page << " ENVIRONMENT: " << variable.name;
    }
    // Kept in a variable because the iterators below hold a pointer to it.
    const std::regex named("LF_[A-Z_]+");
    for (auto it = std::sregex_iterator(environment.begin(), environment.end(), named); it != std::sregex_iterator();
         ++it)
        EXPECT_TRUE(helped.count(it->str())) << page << " names " << it->str() << ", --help does not";
}

}  // namespace lf::test
