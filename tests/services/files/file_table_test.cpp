// The table of open files: numbers and modes, closing, and one Output file
// open at a time.
#include "tests/services/files/files_fixture.h"
#include "tests/support/run_time_error.h"

namespace lf::test {
namespace {

using Rte = RunTimeError;

TEST_F(FilesTest, NumbersAndModesAreChecked) {
    put("IN.DAT", "1\r\n");
    const std::vector<RecordItem> record{std::int16_t{1}};
    struct Case {
        const char* what;
        std::function<void()> call;
        Rte error;
    };
    // No file is open yet. A number in range but unused (2) and numbers outside 1 to 255 (0, 256,
    // -1) must give the same error. IN.DAT exists, so the two opens that name it can fail only for
    // their number. readChars takes the count first and the file number second.
    const Case notOpen[] = {
        {"writeRecord", [&] { writeRecord(2, record); }, Rte::BadFileNameOrNumber},
        {"readItemText", [] { readItemText(2); }, Rte::BadFileNameOrNumber},
        {"readItemInteger", [] { readItemInteger(0); }, Rte::BadFileNameOrNumber},
        {"atEnd", [] { atEnd(256); }, Rte::BadFileNameOrNumber},
        {"readChars", [] { readChars(1, -1); }, Rte::BadFileNameOrNumber},
        {"open number 0", [] { openTextFile("IN.DAT", 0, FileMode::Input); }, Rte::BadFileNameOrNumber},
        {"open number 256", [] { openTextFile("IN.DAT", 256, FileMode::Input); }, Rte::BadFileNameOrNumber},
        {"open empty name", [] { openTextFile("", 1, FileMode::Input); }, Rte::BadFileNameOrNumber},
    };
    for (const Case& c : notOpen) EXPECT_RUN_TIME_ERROR(c.call(), c.error) << c.what;

    openTextFile("IN.DAT", 1, FileMode::Input);
    openTextFile("OUT.DAT", 2, FileMode::Output);
    // Reading items or characters from an Output file reports the end of the data, while atEnd and
    // writeRecord report the wrong mode. The last two rows reuse a number that is taken: the
    // number alone causes the refusal, whatever file or mode is asked for.
    const Case wrongMode[] = {
        {"writeRecord on Input", [&] { writeRecord(1, record); }, Rte::BadFileMode},
        {"atEnd on Output", [] { atEnd(2); }, Rte::BadFileMode},
        {"readItemText on Output", [] { readItemText(2); }, Rte::InputPastEndOfFile},
        {"readItemSingle on Output", [] { readItemSingle(2); }, Rte::InputPastEndOfFile},
        {"readItemInteger on Output", [] { readItemInteger(2); }, Rte::InputPastEndOfFile},
        {"readChars on Output", [] { readChars(1, 2); }, Rte::InputPastEndOfFile},
        {"readChars of a negative count", [] { readChars(-1, 1); }, Rte::IllegalFunctionCall},
        {"open a number open for Input", [] { openTextFile("OTHER", 1, FileMode::Output); }, Rte::FileAlreadyOpen},
        {"open a number open for Output", [] { openTextFile("IN.DAT", 2, FileMode::Input); }, Rte::FileAlreadyOpen},
    };
    for (const Case& c : wrongMode) EXPECT_RUN_TIME_ERROR(c.call(), c.error) << c.what;

    // Both files are still usable after the refusals.
    EXPECT_EQ(readItemInteger(1), 1);
    // A single record in OUT.DAT afterwards also shows that the refused calls left no bytes
    // behind.
    writeRecord(2, record);
    closeAllFiles();
    EXPECT_EQ(get("OUT.DAT"), "1\r\n");
}

TEST_F(FilesTest, ClosingANumberThatIsNotOpenDoesNothing) {
    // Free numbers and numbers out of range are both ignored, unlike in the other calls, which
    // refuse them. errorOf gives nullopt when nothing is raised.
    for (std::int16_t n : {std::int16_t{1}, std::int16_t{255}, std::int16_t{0}, std::int16_t{-3}, std::int16_t{300}})
        EXPECT_EQ(errorOf([n] { closeTextFile(n); }), std::nullopt) << n;
    put("A.TXT", "1");
    openTextFile("A.TXT", 1, FileMode::Input);
    closeTextFile(1);
    closeTextFile(1);
    openTextFile("A.TXT", 1, FileMode::Input);  // the number is free again
    EXPECT_EQ(readItemInteger(1), 1);
}

TEST_F(FilesTest, OutputIsRefusedWhileTheSameFileIsOpenUnderAnyNumberOrSpelling) {
    put("MSG.TXT", "\"OLD\"\r\n");
    openTextFile("MSG.TXT", 1, FileMode::Input);
    // The names are matched by the file they reach, not by their text. No directory `sub` exists
    // here, so "sub/.." has to cancel out without being looked up; otherwise the error would be a
    // missing path.
    for (const std::string& name : {std::string("MSG.TXT"), std::string("msg.txt"), std::string("./sub/../MSG.TXT"),
                                    path("MSG.TXT"), std::string(".\\Msg.Txt")})
        EXPECT_RUN_TIME_ERROR(openTextFile(name, 2, FileMode::Output), Rte::FileAlreadyOpen) << name;
    // A second Input of the same file is allowed.
    openTextFile("msg.txt", 2, FileMode::Input);
    // Number 2 has its own read position, so it starts at the first record although number 1 is
    // open too.
    EXPECT_EQ(readItemText(2), "OLD");
    closeAllFiles();

    // Opening for Output leaves the old contents in place under the name. The new record becomes
    // visible there at the close, which is why number 3 can still read OLD, and why get() has to
    // come after closeAllFiles().
    openTextFile("MSG.TXT", 1, FileMode::Output);
    EXPECT_RUN_TIME_ERROR(openTextFile("MSG.TXT", 2, FileMode::Output), Rte::FileAlreadyOpen);
    openTextFile("MSG.TXT", 3, FileMode::Input);  // Input is never refused for that
    EXPECT_EQ(readItemText(3), "OLD");           // the old contents until the close
    writeRecord(1, {Text("NEW")});
    closeAllFiles();
    EXPECT_EQ(get("MSG.TXT"), "\"NEW\"\r\n");
}

}  // namespace
}  // namespace lf::test
