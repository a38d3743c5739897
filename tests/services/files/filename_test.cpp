// Names as typed at a prompt: case, long names and paths, refused names,
// missing files and directories, and the device names.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/services/files/files_fixture.h"
#include "tests/support/run_time_error.h"

namespace lf::test {
namespace {

using Rte = RunTimeError;

// Each row sets either `reads` or `error`. The test looks at `error` first and dereferences
// `reads` without a check when there is none, so a row with neither would be undefined behaviour.
struct FindCase {
    const char* what;
    std::vector<std::string> onDisk;  // each file holds its own name as a record
    std::string typed;                // "@" stands for the test directory
    std::optional<std::string> reads;  // the file the name reaches, or
    std::optional<Rte> error{};        // the error of the Input open
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.what; }


// An exact spelling is taken first, then a sole match in any case, then the all-upper-case one of
// several. With abc, ABC and Abc on disk, "aBC" has no exact match and reaches ABC; with only abc
// and Abc, "ABC" is ambiguous and gives BadFileName. A drive letter is dropped before the lookup.
// A missing last component gives FileNotFound, a missing directory part PathNotFound. The rows
// with several spellings need a file system that tells case apart.
const FindCase kFindCases[] = {
    {"lower case typed, upper case on disk", {"LFKY.CFG"}, "lfky.cfg", "LFKY.CFG"},
    {"upper case typed, lower case on disk", {"lfky.cfg"}, "LFKY.CFG", "lfky.cfg"},
    {"mixed case in every component", {"Sub/Dir/Msg.Txt"}, "SUB/dir/mSG.tXT", "Sub/Dir/Msg.Txt"},
    {"backslash separators", {"sub/msg.txt"}, "SUB\\MSG.TXT", "sub/msg.txt"},
    {"exact spelling wins", {"abc", "ABC"}, "abc", "abc"},
    {"the upper-case one of several", {"abc", "ABC", "Abc"}, "aBC", "ABC"},
    {"several and none in upper case", {"abc", "Abc"}, "ABC", std::nullopt, Rte::BadFileName},
    {"long names as they are", {"messagefile"}, "MESSAGEFILE", "messagefile"},
    {"no dot is inserted after eight characters", {"MESSAGEF.ILE"}, "MESSAGEFILE", std::nullopt, Rte::FileNotFound},
    {"very long name", {std::string(200, 'm') + ".txt"}, std::string(200, 'M') + ".TXT", std::string(200, 'm') + ".txt"},
    {"absolute path", {"sub/x"}, "@/SUB/X", "sub/x"},
    {"dot and dot-dot", {"x"}, "./sub/../x", "x"},
    {"drive letter with a relative name", {"x"}, "C:x", "x"},
    {"drive letter with an absolute path", {"sub/x"}, "a:@\\sub\\x", "sub/x"},
    {"doubled separators", {"sub/x"}, "sub//x", "sub/x"},
    {"a hidden file", {".cfg"}, ".CFG", ".cfg"},
    {"several dots in a name", {"cq.msg.txt"}, "CQ.MSG.TXT", "cq.msg.txt"},
    {"missing file", {}, "none.txt", std::nullopt, Rte::FileNotFound},
    {"missing directory", {}, "nodir/x.txt", std::nullopt, Rte::PathNotFound},
    {"a file where a directory should be", {"plain"}, "plain/x", std::nullopt, Rte::PathNotFound},
    {"a wildcard in a directory part", {"sub/x"}, "s*b/x", std::nullopt, Rte::PathNotFound},
    {"a directory as the file", {"sub/x"}, "SUB", std::nullopt, Rte::PathFileAccessError},
    {"a name ending in a separator", {"sub/x"}, "sub/", std::nullopt, Rte::PathFileAccessError},
    {"a bare drive", {}, "C:", std::nullopt, Rte::PathFileAccessError},
};

// The temporary directory is not known when the table is built, so it is filled in here. With
// /tmp/t as the directory, `a:@\sub\x` becomes `a:/tmp/t\sub\x`. Only the first "@" is replaced.
std::string atDirectory(const std::string& typed, const std::string& dir) {
    std::string out = typed;
    if (const auto at = out.find('@'); at != std::string::npos) out.replace(at, 1, dir);
    return out;
}

class FindNames : public FilesTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindNames, ReachTheRightFile) {
    const FindCase& c = GetParam();
    // Each file holds its own name as a quoted record, so the text read back tells which of
    // several similar files was opened.
    for (const std::string& name : c.onDisk) put(name, "\"" + name + "\"\r\n");
    const std::string typed = atDirectory(c.typed, dir_->path());
    if (c.error) {
        EXPECT_RUN_TIME_ERROR(openTextFile(typed, 1, FileMode::Input), *c.error);
        return;
    }
    openTextFile(typed, 1, FileMode::Input);
    EXPECT_EQ(readItemText(1), *c.reads);
    closeTextFile(1);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique: "dot and dot-dot" becomes dot_and_dot_dot. Two descriptions that differ only in
// punctuation would therefore clash.
INSTANTIATE_TEST_SUITE_P(Files, FindNames, ::testing::ValuesIn(kFindCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// Creating "keep" makes the directory Sub exist, so that "SUB/NewFile.Txt" has something to match
// in another case.
TEST_F(FilesTest, OutputReplacesTheFileOfAnyCaseAndCreatesNewOnesAsTyped) {
    put("msg.txt", "\"OLD\"\r\n");
    put("Sub/keep", "");
    writeFile("MSG.TXT", {Text("NEW")});
    writeFile("SUB/NewFile.Txt", {Text("X")});
    // The listing includes hidden files, so this also rules out a second MSG.TXT, a second SUB and
    // any leftover helper file.
    EXPECT_EQ(entries(), (std::vector<std::string>{"Sub", "msg.txt"}));
    EXPECT_EQ(get("msg.txt"), "\"NEW\"\r\n");
    EXPECT_EQ(entries("Sub"), (std::vector<std::string>{"NewFile.Txt", "keep"}));
    EXPECT_EQ(get("Sub/NewFile.Txt"), "\"X\"\r\n");
}

TEST_F(FilesTest, RefusedNamesCreateNothing) {
    put("sub/x", "");
    // Both modes must give the same error for each name. One letter before a colon is a drive, so
    // "AB:C" is a bad name and "1:X" an unavailable device. 256 characters is one more than the
    // usual Linux limit for a component. The string "A\x01" "B" is split because the hex escape
    // would otherwise take the B as another digit.
    const struct {
        std::string typed;
        Rte error;
    } cases[] = {
        {"A*B", Rte::BadFileName},       {"MSG.?", Rte::BadFileName},    {"A+B", Rte::BadFileName},
        {"A\"B", Rte::BadFileName},      {"A,B", Rte::BadFileName},      {"AB:C", Rte::BadFileName},
        {"A;B", Rte::BadFileName},       {"A<B", Rte::BadFileName},      {"A=B", Rte::BadFileName},
        {"A>B", Rte::BadFileName},       {"A[B", Rte::BadFileName},      {"A]B", Rte::BadFileName},
        {"A|B", Rte::BadFileName},       {"A\x01" "B", Rte::BadFileName}, {"TAB\tX", Rte::BadFileName},
        {"A\x7F", Rte::BadFileName},     {"caf\xC3\xA9", Rte::BadFileName},
        {"...", Rte::BadFileName},       {"sub/.../x", Rte::BadFileName}, {std::string(256, 'N'), Rte::BadFileName},
        {"/../x", Rte::BadFileName},     {"1:X", Rte::DeviceUnavailable}, {"nodir/x", Rte::PathNotFound},
        {"sub", Rte::PathFileAccessError}, {"sub/", Rte::PathFileAccessError},
    };
    for (const auto& c : cases) {
        EXPECT_RUN_TIME_ERROR(openTextFile(c.typed, 1, FileMode::Output), c.error) << c.typed;
        EXPECT_RUN_TIME_ERROR(openTextFile(c.typed, 1, FileMode::Input), c.error) << c.typed;
    }
    // Climbing above the root from the current directory.
    std::string up;
    // 64 levels are meant to exceed the depth of the current directory, so the relative path
    // climbs past the root and must fail like "/../x".
    for (int i = 0; i < 64; ++i) up += "../";
    EXPECT_RUN_TIME_ERROR(openTextFile(up + "x", 1, FileMode::Output), Rte::BadFileName);
    EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
    EXPECT_EQ(entries("sub"), std::vector<std::string>{"x"});
}

TEST_F(FilesTest, TheCurrentDirectoryIsNotHeldToTheNameRules) {
    // A typed "A+B" is refused, but here the plus sign is only in the current directory, which is
    // not part of the typed name. TearDown goes back to the old directory before it deletes this
    // one.
    put("a+b.d.x/msg", "\"IN\"\r\n");
    std::filesystem::current_path(path("a+b.d.x"));
    openTextFile("MSG", 1, FileMode::Input);
    EXPECT_EQ(readItemText(1), "IN");
    closeTextFile(1);
}

TEST_F(FilesTest, PortsAndPipesAreUnavailable) {
    // Device names count in any case, with or without the colon, and even with text after it as in
    // "LPT3:X". The empty listing at the end shows that none of them became a disk file.
    for (const char* name : {"COM1:", "com2:", "LPT1:", "Lpt2:", "LPT3:X", "PIPE:", "PRN", "aux", "COM3", "lpt1"}) {
        EXPECT_RUN_TIME_ERROR(openTextFile(name, 1, FileMode::Output), Rte::DeviceUnavailable) << name;
        EXPECT_RUN_TIME_ERROR(openTextFile(name, 1, FileMode::Input), Rte::DeviceUnavailable) << name;
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(FilesTest, NulSwallowsWritesAndReadsEmpty) {
    // The write must succeed and leave nothing to read. The drive letter in "C:NUL" does not hide
    // the device, whereas "./NUL" further down is an ordinary file.
    for (const char* name : {"NUL", "nul", "C:NUL", "/dev/null"}) {
        SCOPED_TRACE(name);
        writeFile(name, {Text("GONE"), std::int16_t{1}});
        openTextFile(name, 1, FileMode::Input);
        EXPECT_TRUE(atEnd(1));
        EXPECT_RUN_TIME_ERROR(readItemText(1), Rte::InputPastEndOfFile);
        closeTextFile(1);
    }
    // Devices are not disk files: two outputs at once are fine.
    openTextFile("NUL", 1, FileMode::Output);
    openTextFile("NUL", 2, FileMode::Output);
    closeAllFiles();
    EXPECT_TRUE(entries().empty());
    writeFile("./NUL", {Text("A FILE")});  // a path is a file, not the device
    EXPECT_EQ(entries(), std::vector<std::string>{"NUL"});
}

TEST_F(FilesTest, AFifoWithoutReaderIsRefusedInsteadOfHanging) {
    // A blocking open of a FIFO waits for the other end, so a plain open would hang the test in
    // either direction. Typing "FIFO" for the file "fifo" shows that the case lookup applies here
    // as well.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_RUN_TIME_ERROR(openTextFile("FIFO", 1, FileMode::Output), Rte::DeviceUnavailable);
    openTextFile("fifo", 1, FileMode::Input);  // no writer: no data
    EXPECT_TRUE(atEnd(1));
    closeTextFile(1);
}

}  // namespace
}  // namespace lf::test
