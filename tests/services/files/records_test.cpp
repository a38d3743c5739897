// Records: the bytes writeRecord puts on disk, and how readItem, atEnd and
// readChars take them (or hand-made files) apart again.
#include <cctype>
#include <functional>

#include "tests/services/files/files_fixture.h"
#include "tests/support/run_time_error.h"

namespace lf::test {
namespace {

using Rte = RunTimeError;

TEST_F(FilesTest, ConfigurationRecordIsTheThirtyOneBytesAndReadsBack) {
    // The line is "AB",175000,.5,1325,888,5,0,0 and CR LF: 29 characters and 2 for the line end.
    // The float 0 and the integer 0 look the same on disk.
    writeFile("LFKY.CFG", {Text("AB"), 175000.0f, 0.5f, 1325.0f, 888.0f, std::int16_t{5}, std::int16_t{0}, 0.0f});
    const unsigned char expected[] = {0x22, 0x41, 0x42, 0x22, 0x2C, 0x31, 0x37, 0x35, 0x30, 0x30, 0x30,
                                      0x2C, 0x2E, 0x35, 0x2C, 0x31, 0x33, 0x32, 0x35, 0x2C, 0x38, 0x38,
                                      0x38, 0x2C, 0x35, 0x2C, 0x30, 0x2C, 0x30, 0x0D, 0x0A};
    EXPECT_EQ(get("LFKY.CFG"), std::string(reinterpret_cast<const char*>(expected), sizeof expected));

    // The file carries no types, so the reader has to ask for the items in the order and with the
    // types they were written.
    openTextFile("LFKY.CFG", 1, FileMode::Input);
    EXPECT_EQ(readItemText(1), "AB");
    EXPECT_EQ(readItemSingle(1), 175000.0f);
    EXPECT_EQ(readItemSingle(1), 0.5f);
    EXPECT_EQ(readItemSingle(1), 1325.0f);
    EXPECT_EQ(readItemSingle(1), 888.0f);
    EXPECT_EQ(readItemInteger(1), 5);
    EXPECT_EQ(readItemInteger(1), 0);
    EXPECT_EQ(readItemSingle(1), 0.0f);
    EXPECT_TRUE(atEnd(1));
    closeTextFile(1);
}

TEST_F(FilesTest, NumbersAreWrittenWithoutTheSignBlankAndTheBlankAfter) {
    // Up to seven digits are written out, more turn into an exponent. 175000 stays plain, 1e7
    // would need eight digits and becomes 1E+07, and 12345678 is rounded to 1.234568E+07. Likewise
    // .0000001 just fits, while 1e-8 does not. The zero before the point is dropped.
    const struct {
        float value;
        const char* text;
    } cases[] = {{175000, "175000"}, {0.5f, ".5"},       {-2.5f, "-2.5"},        {0.0000001f, ".0000001"},
                 {1e7f, "1E+07"},    {12345678, "1.234568E+07"}, {1e-8f, "1E-08"}, {0, "0"}};
    for (const auto& c : cases) EXPECT_EQ(recordNumberText(c.value), c.text) << c.value;
    EXPECT_EQ(recordNumberText(std::int16_t{-5}), "-5");
    EXPECT_EQ(recordNumberText(std::int16_t{32767}), "32767");
}

TEST_F(FilesTest, TextsGoBetweenQuotesUnchangedAndCommasSurviveTheRoundTrip) {
    writeFile("M.TXT", {Text("CQ, CQ DE X"), Text(""), Text("A\"B"), std::int16_t{-7}});
    EXPECT_EQ(get("M.TXT"), "\"CQ, CQ DE X\",\"\",\"A\"B\",-7\r\n");

    // The inner quote ends the text; its rest is the next field.
    openTextFile("M.TXT", 1, FileMode::Input);
    EXPECT_EQ(readItemText(1), "CQ, CQ DE X");
    EXPECT_EQ(readItemText(1), "");
    EXPECT_EQ(readItemText(1), "A");
    // After the closing quote of A, the B starts an unquoted field that runs to the comma, and a
    // quote inside such a field is ordinary. Four items written thus come back as five.
    EXPECT_EQ(readItemText(1), "B\"");
    EXPECT_EQ(readItemInteger(1), -7);
    EXPECT_TRUE(atEnd(1));
    closeTextFile(1);
}

// One read against a hand-made file: a value, or the error it raises.
enum class Op { Text, Single, Integer, AtEnd, Chars };
// `value` serves Single and Integer, and AtEnd as 1 or 0; `text` serves Text and Chars, and
// `count` only Chars. When `error` is set, the expected values are not looked at.
struct Step {
    Op op;
    std::string text{};
    double value = 0;
    std::optional<Rte> error{};
    std::int16_t count = 0;
};
Step txt(std::string t) { return {Op::Text, std::move(t)}; }
Step sgl(double v) { return {Op::Single, {}, v}; }
Step itg(double v) { return {Op::Integer, {}, v}; }
Step end(bool at) { return {Op::AtEnd, {}, at ? 1.0 : 0.0}; }
Step chars(std::int16_t n, std::string t) { return {Op::Chars, std::move(t), 0, {}, n}; }
// The count of 1 matters for Chars: reading 0 characters succeeds even at the end of the data, so
// it would raise no error.
Step fails(Op op, Rte e) { return {op, {}, 0, e, 1}; }

// The steps of a case share one open file, so each begins where the one before it stopped.
struct ReadCase {
    const char* what;
    std::string content;
    std::vector<Step> steps;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }


// A string built from a C string stops at the first NUL, so the byte is added separately: "1" and
// "2,X" give five bytes, which read as 12 and X.
std::string withNul(const char* a, const char* b) { return std::string(a) + std::string(1, '\0') + b; }

// A blank ends a number, but blanks followed by a comma are one separator: "1  ,2" gives 1 and 2
// with no 0 between. atEnd looks for remaining bytes, not items, so "   " is not at the end
// although the next read fails. 16777217 lies halfway between two singles and goes to the even
// 16777216. In the block rows, a quote, 509 X and a quote make 511 bytes, so the CR is the last
// byte of the first 512 and the LF the first of the next.
const ReadCase kReadCases[] = {
    {"empty file", "", {end(true), fails(Op::Text, Rte::InputPastEndOfFile), fails(Op::Integer, Rte::InputPastEndOfFile)}},
    {"blanks only", "   ", {end(false), fails(Op::Single, Rte::InputPastEndOfFile)}},
    {"last record without line end", "\"AB\",5,1.5", {txt("AB"), itg(5), sgl(1.5), end(true)}},
    {"record ended by a line feed alone", "7,AB\n", {itg(7), txt("AB"), end(true)}},
    {"line feed inside a text field is dropped", "AB\nCD,X\r\n", {txt("ABCD"), txt("X"), end(true)}},
    {"line feed inside a number field is ignored", "12\n34,5\r\n", {itg(1234), itg(5)}},
    {"carriage return right after a line feed is dropped", "AB\n\rCD\r\n", {txt("ABCD"), end(true)}},
    {"NUL bytes are dropped", withNul("1", "2,X"), {itg(12), txt("X")}},
    {"a blank ends a number field", "1 325\r\n", {itg(1), itg(325), end(true)}},
    {"a number field across blanks then comma", "1  ,2", {itg(1), itg(2)}},
    {"no number gives 0", "ABC,5", {itg(0), sgl(5)}},
    {"integers round half to even", "12.5,13.5,-32768,32767,2.4", {itg(12), itg(14), itg(-32768), itg(32767), itg(2)}},
    {"integer beyond range", "40000,1", {fails(Op::Integer, Rte::Overflow)}},
    {"single beyond range", "1E39", {fails(Op::Single, Rte::Overflow)}},
    {"single rounds to nearest", "0.1,16777217", {sgl(0.1f), sgl(16777216.0)}},
    {"accepted type markers", "7%,3!,2.5#,70000&", {itg(7), itg(3), sgl(2.5), sgl(70000)}},
    {"percent after a fraction", "7.5%", {fails(Op::Integer, Rte::TypeMismatch)}},
    {"percent beyond the integer range", "40000%", {fails(Op::Single, Rte::TypeMismatch)}},
    {"unquoted text loses outer blanks and tabs", "   AB CD   ,\t EF  \r\n", {txt("AB CD"), txt("EF"), end(true)}},
    {"quoted text keeps everything inside", "\" A, B \"  ,C", {txt(" A, B "), txt("C")}},
    {"quoted text without closing quote runs to the end", "\"AB,CD\r\nEF", {txt("AB,CD\r\nEF"), end(true)}},
    {"quote inside an unquoted field is ordinary", "AB\"C,D", {txt("AB\"C"), txt("D")}},
    {"a quoted field read as a number", "\"5\",6", {itg(0), itg(6)}},
    {"empty fields", ",,\r\n", {txt(""), itg(0), txt(""), end(true)}},
    {"line end separates items and records", "\"A\"\r\n\"B\"\r\n3\r\n", {txt("A"), txt("B"), itg(3), end(true)}},
    {"a line end does not skip the rest of a line", "1\r\n2,3\r\n", {itg(1), itg(2), itg(3)}},
    {"Ctrl-Z ends the data", "5,6\x1A" "7,8", {itg(5), itg(6), end(true), fails(Op::Integer, Rte::InputPastEndOfFile), fails(Op::Chars, Rte::InputPastEndOfFile)}},
    {"Ctrl-Z and what follows never come back", "AB\x1A" "CD", {end(false), chars(2, "AB"), end(true), fails(Op::Chars, Rte::InputPastEndOfFile)}},
    {"readChars is raw", "\"A\",1\r\nZ", {chars(8, "\"A\",1\r\nZ"), chars(0, ""), end(true)}},
    {"readChars then readItem continue each other", "AB,CD", {chars(1, "A"), txt("B"), chars(1, "C"), txt("D")}},
    {"readChars beyond the end", "AB", {{Op::Chars, {}, 0, Rte::InputPastEndOfFile, 3}, end(true)}},
    {"a field across the 512-byte block", "\"" + std::string(509, 'X') + "\"\r\n7", {txt(std::string(509, 'X')), itg(7), end(true)}},
    {"a line end split by the block", std::string(510, ' ') + "9\r\n8", {itg(9), itg(8), end(true)}},
    {"Ctrl-Z first in the second block", std::string(512, 'A') + "\x1A" "B", {chars(512, std::string(512, 'A')), end(true)}},
};

class ReadFields : public FilesTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadFields, GiveTheValuesInOrder) {
    const ReadCase& c = GetParam();
    put("IN.DAT", c.content);
    openTextFile("IN.DAT", 1, FileMode::Input);
    // The step number in the trace message is needed because one case may repeat the same kind of
    // read.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        if (s.error) {
            // errorOf returns an optional, so a read that raises nothing compares unequal and
            // fails the step instead of passing unnoticed. The values read are dropped.
            EXPECT_EQ(errorOf([&] {
                          switch (s.op) {
                              case Op::Text: readItemText(1); break;
                              case Op::Single: readItemSingle(1); break;
                              case Op::Integer: readItemInteger(1); break;
                              case Op::AtEnd: atEnd(1); break;
                              case Op::Chars: readChars(s.count, 1); break;
                          }
                      }),
                      s.error);
            // The file stays open after an expected error, so later steps check where the failed
            // read left it. Asking for 3 characters of "AB" fails, and the next step then finds
            // the file at its end.
            continue;
        }
        switch (s.op) {
            case Op::Text: EXPECT_EQ(readItemText(1), s.text); break;
            // The table holds doubles, so the expected value is narrowed to float before the exact
            // comparison; 0.1 as a double would not equal the single read from "0.1".
            case Op::Single: EXPECT_EQ(readItemSingle(1), static_cast<float>(s.value)); break;
            case Op::Integer: EXPECT_EQ(readItemInteger(1), static_cast<std::int16_t>(s.value)); break;
            case Op::AtEnd: EXPECT_EQ(atEnd(1), s.value != 0); break;
            case Op::Chars: EXPECT_EQ(readChars(s.count, 1), s.text); break;
        }
    }
    closeTextFile(1);
}

// The descriptions in the table become the test names, with "Ctrl-Z ends the data" listed as
// Ctrl_Z_ends_the_data. They have to stay distinct after that replacement.
INSTANTIATE_TEST_SUITE_P(Files, ReadFields, ::testing::ValuesIn(kReadCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST_F(FilesTest, ManyRecordsCrossTheBufferBothWays) {
    // 200 records of 11..13 bytes: several 512-byte flushes and reads.
    openTextFile("LOG.TXT", 1, FileMode::Output);
    std::string expected;
    // The number grows from one digit to three, so records differ in length and block boundaries
    // fall inside them. The expected text is built alongside to catch a lost or doubled byte at a
    // boundary.
    for (std::int16_t i = 0; i < 200; ++i) {
        writeRecord(1, {Text("REC"), i});
        expected += "\"REC\"," + std::to_string(i) + "\r\n";
    }
    closeTextFile(1);
    EXPECT_EQ(get("LOG.TXT"), expected);
    // readAll takes single characters and the loop below takes items, so both ways of reading
    // cross the same boundaries.
    EXPECT_EQ(readAll("LOG.TXT"), expected);

    openTextFile("LOG.TXT", 1, FileMode::Input);
    for (std::int16_t i = 0; i < 200; ++i) {
        // ASSERT ends the test at the first wrong record, since one slip would make the reads
        // after it fail too.
        ASSERT_EQ(readItemText(1), "REC");
        ASSERT_EQ(readItemInteger(1), i);
    }
    EXPECT_TRUE(atEnd(1));
    closeTextFile(1);
}

TEST_F(FilesTest, ALongRecordIsNeverBrokenIntoLines) {
    // Two texts of 1000 characters make a record of 2007 bytes with quotes, comma and CR LF. It
    // spans several 512-byte blocks, yet the only line end allowed is the one at the very end.
    const Text longText(1000, 'M');
    writeFile("LONG.TXT", {longText, longText});
    EXPECT_EQ(get("LONG.TXT"), "\"" + longText + "\",\"" + longText + "\"\r\n");
}

}  // namespace
}  // namespace lf::test
