// Output files replace the old file only when complete: what a close leaves
// on disk, and that a failing write, sync or rename, an end of the program or
// a kill never cost the old contents nor leave a stray file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/services/files/files_fixture.h"
#include "tests/support/run_time_error.h"

namespace lf::test {
namespace {

using Rte = RunTimeError;

const std::string kOld = "\"THE OLD MESSAGE, LONGER THAN THE NEW ONE\",12345\r\n";

// A record of more than one 512-byte block: one write when the buffer fills
// and one at the close.
std::vector<RecordItem> twoBlockRecord() { return {Text(600, 'Q')}; }
// With the two quotes and the CR LF this is 604 bytes, so 512 go out when the buffer fills and the
// remaining 92 at the close. Tests that fail the second write rely on the record needing exactly
// these two.
const std::string kTwoBlockBytes = "\"" + std::string(600, 'Q') + "\"\r\n";

TEST_F(FilesTest, AClosedOutputFileHoldsExactlyWhatWasWritten) {
    put("MSG.TXT", kOld);
    writeFile("MSG.TXT", {Text("HI")});
    EXPECT_EQ(get("MSG.TXT"), "\"HI\"\r\n");  // no old bytes after the short record

    // Opening for output and closing without a record still commits: an existing file becomes
    // empty, and below a missing one comes into being with no bytes.
    openTextFile("MSG.TXT", 1, FileMode::Output);
    closeTextFile(1);
    EXPECT_EQ(get("MSG.TXT"), "");

    openTextFile("NEW.TXT", 1, FileMode::Output);
    closeTextFile(1);
    EXPECT_EQ(get("NEW.TXT"), "");
    // The directory is compared as a whole, and entries() lists dot files too, so a replacement
    // left behind by any of the saves would show up here.
    EXPECT_EQ(entries(), (std::vector<std::string>{"MSG.TXT", "NEW.TXT"}));
}

TEST_F(FilesTest, TheOldFileStaysUntilTheClose) {
    put("MSG.TXT", kOld);
    openTextFile("MSG.TXT", 1, FileMode::Output);
    writeRecord(1, twoBlockRecord());  // a first block is on disk already
    EXPECT_EQ(get("MSG.TXT"), kOld);
    closeTextFile(1);
    EXPECT_EQ(get("MSG.TXT"), kTwoBlockBytes);
    EXPECT_EQ(entries(), std::vector<std::string>{"MSG.TXT"});
}

TEST_F(FilesTest, PermissionsOfTheOldFileAreKeptAndNewFilesFollowTheUmask) {
    put("OLD.TXT", kOld);
    // The mode must differ from what a fresh file would get, 0644 under the common umask of 022;
    // otherwise a replacement that ignored the old mode could pass.
    ASSERT_EQ(::chmod(path("OLD.TXT").c_str(), 0640), 0);
    writeFile("OLD.TXT", {Text("A")});
    EXPECT_EQ(permissions("OLD.TXT"), 0640u);

    // A file created with 0666 under umask 027 ends up as 0640. The umask belongs to the whole
    // process, so it is put back right after the save, before anything can fail.
    const mode_t saved = ::umask(027);
    writeFile("NEW.TXT", {Text("A")});
    ::umask(saved);
    EXPECT_EQ(permissions("NEW.TXT"), 0640u);
}

TEST_F(FilesTest, ALinkedFileIsRewrittenWhereItIs) {
    put("real.txt", kOld);
    ASSERT_EQ(::symlink("real.txt", path("link.txt").c_str()), 0);
    // The upper-case name has to find link.txt, and the save has to follow it. A rename onto
    // link.txt itself would turn the link into a regular file and leave real.txt with the old
    // contents.
    writeFile("LINK.TXT", {Text("VIA LINK")});
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.txt")));
    EXPECT_EQ(get("real.txt"), "\"VIA LINK\"\r\n");

    // Hard links keep sharing the contents: written in place.
    ASSERT_EQ(::link(path("real.txt").c_str(), path("hard.txt").c_str()), 0);
    // A rename would give hard.txt an inode of its own and part it from real.txt, which would then
    // still hold the earlier record.
    writeFile("HARD.TXT", {Text("BOTH")});
    EXPECT_EQ(get("real.txt"), "\"BOTH\"\r\n");
    EXPECT_EQ(get("hard.txt"), "\"BOTH\"\r\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"hard.txt", "link.txt", "real.txt"}));
}

TEST_F(FilesTest, AFileOfAnotherOwnerKeepsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    constexpr uid_t kOtherUser = 65534;
    put("THEIRS.TXT", kOld);
    ASSERT_EQ(::chown(path("THEIRS.TXT").c_str(), kOtherUser, kOtherUser), 0);
    // A replacement created by root would belong to root, so the owner has to survive whichever
    // way the save is done.
    writeFile("THEIRS.TXT", {Text("HI")});
    struct stat info {};
    ASSERT_EQ(::stat(path("THEIRS.TXT").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOtherUser);
    EXPECT_EQ(get("THEIRS.TXT"), "\"HI\"\r\n");
}

// Fails the chosen call with the chosen errno; counts from 1.
class FailingOps : public FileSystemOps {
public:
    // Four of these hold the number of the call that fails, and 0 means none, because the counters
    // are raised before they are compared. failCreate is only a switch: while it is not 0, every
    // exclusive create fails.
    int failWrite = 0, failFsync = 0, failRename = 0, failCreate = 0, failReserve = 0;
    int err = EIO;
    int writes = 0, fsyncs = 0, renames = 0, reserves = 0;
    size_t writeLimit = 0;  // bytes a write takes at most; 0: all

    ssize_t write(int fd, const void* buffer, size_t count) override {
        // The failing call never reaches the real one, so it writes nothing. The counter moves on
        // past the chosen number, so the failure happens once and any later write goes through.
        if (++writes == failWrite) return fail<ssize_t>();
        // A limited write returns less than was asked for, and the caller has to go on with the
        // rest. With a limit of 100, 250 bytes take three calls of 100, 100 and 50, and each one
        // counts in `writes`.
        return FileSystemOps::write(fd, buffer, writeLimit != 0 ? std::min(count, writeLimit) : count);
    }
    int reserve(int fd, off_t offset, off_t length) override {
        if (++reserves == failReserve) return fail<int>();
        return FileSystemOps::reserve(fd, offset, length);
    }
    int fsync(int fd) override {
        if (++fsyncs == failFsync) return fail<int>();
        return FileSystemOps::fsync(fd);
    }
    int rename(const char* from, const char* to) override {
        if (++renames == failRename) return fail<int>();
        return FileSystemOps::rename(from, to);
    }
    int open(const char* path, int flags, mode_t mode) override {
        // O_EXCL tells the making of a new file from the opening of an existing one. Opens without
        // it still work, so a file that is already there can be rewritten even though no
        // replacement can be created beside it.
        if (failCreate != 0 && (flags & O_EXCL) != 0) return fail<int>();
        return FileSystemOps::open(path, flags, mode);
    }

private:
    template <class T>
    T fail() {
        errno = err;
        return -1;
    }
};

struct FailureCase {
    const char* what;
    FailingOps ops;
    Rte error;
};

// `which` picks the counter to arm. Writes fail at the second call, the one made by the close
// after a first block has gone out; the other calls fail at their first.
FailingOps failing(int FailingOps::*which, int err) {
    FailingOps ops;
    ops.*which = which == &FailingOps::failWrite ? 2 : 1;
    ops.err = err;
    return ops;
}

TEST_F(FilesTest, AFailedCommitLeavesTheOldFileAndNoStrayFile) {
    const FailureCase cases[] = {
        {"second write finds the disk full", failing(&FailingOps::failWrite, ENOSPC), Rte::DiskFull},
        {"second write over quota", failing(&FailingOps::failWrite, EDQUOT), Rte::DiskFull},
        {"second write I/O error", failing(&FailingOps::failWrite, EIO), Rte::DeviceIoError},
        {"fsync I/O error", failing(&FailingOps::failFsync, EIO), Rte::DeviceIoError},
        {"fsync finds the disk full", failing(&FailingOps::failFsync, ENOSPC), Rte::DiskFull},
        {"rename refused", failing(&FailingOps::failRename, EACCES), Rte::PathFileAccessError},
        {"rename I/O error", failing(&FailingOps::failRename, EIO), Rte::DeviceIoError},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        put("MSG.TXT", kOld);
        // Each case works on its own copy, since the table is const and the call counters change
        // as the file is written.
        FailingOps ops = c.ops;
        setFileOpsForTest(&ops);
        openTextFile("MSG.TXT", 1, FileMode::Output);
        writeRecord(1, twoBlockRecord());
        // writeRecord has passed by now with the first write done, so the second write, the sync
        // and the rename all have to report through the close.
        EXPECT_RUN_TIME_ERROR(closeTextFile(1), c.error);
        // The hook holds a pointer to a local object, so it is cleared before `ops` goes out of
        // scope.
        setFileOpsForTest(nullptr);
        EXPECT_EQ(get("MSG.TXT"), kOld);
        EXPECT_EQ(entries(), std::vector<std::string>{"MSG.TXT"});
        openTextFile("MSG.TXT", 1, FileMode::Input);  // the number is free again
        closeTextFile(1);
    }
}

TEST_F(FilesTest, AWriteFailingWhenTheBufferFillsEndsTheFileAtOnce) {
    put("MSG.TXT", kOld);
    FailingOps ops;
    // The first write happens inside writeRecord, when the 604-byte record fills the 512-byte
    // buffer, so the error is raised there and not at the close.
    ops.failWrite = 1;
    ops.err = ENOSPC;
    setFileOpsForTest(&ops);
    openTextFile("MSG.TXT", 1, FileMode::Output);
    EXPECT_RUN_TIME_ERROR(writeRecord(1, twoBlockRecord()), Rte::DiskFull);
    // The failure has already given up file number 1, so a further record meets a number that is
    // not open, and the closing at exit has nothing left to commit.
    EXPECT_RUN_TIME_ERROR(writeRecord(1, {Text("MORE")}), Rte::BadFileNameOrNumber);
    closeAllFilesAtExit();
    setFileOpsForTest(nullptr);
    EXPECT_EQ(get("MSG.TXT"), kOld);
    EXPECT_EQ(entries(), std::vector<std::string>{"MSG.TXT"});
}

TEST_F(FilesTest, AtTheProgramEndCompleteFilesAreCommittedAndFailedOnesDropped) {
    put("A.TXT", kOld);
    put("B.TXT", kOld);
    openTextFile("A.TXT", 1, FileMode::Output);
    writeRecord(1, {Text("NEW A")});
    closeAllFilesAtExit();
    EXPECT_EQ(get("A.TXT"), "\"NEW A\"\r\n");

    FailingOps ops;
    // The record is shorter than a block and stays in the buffer, so the only write, the failing
    // one, comes from closeAllFilesAtExit.
    ops.failWrite = 1;
    ops.err = ENOSPC;
    setFileOpsForTest(&ops);
    openTextFile("B.TXT", 2, FileMode::Output);
    writeRecord(2, {Text("NEW B")});
    closeAllFilesAtExit();  // must not throw
    setFileOpsForTest(nullptr);
    EXPECT_EQ(get("B.TXT"), kOld);
    EXPECT_EQ(entries(), (std::vector<std::string>{"A.TXT", "B.TXT"}));
}

TEST_F(FilesTest, CloseAllFilesClosesTheRestAfterAFailureAndReportsIt) {
    put("A.TXT", kOld);
    FailingOps ops;
    // Only the first rename fails. The expectations below pin it to A.TXT, while B.TXT is still
    // committed by the second rename; the error is raised although the other file was closed after
    // it.
    ops.failRename = 1;
    ops.err = EIO;
    setFileOpsForTest(&ops);
    openTextFile("A.TXT", 1, FileMode::Output);
    openTextFile("B.TXT", 2, FileMode::Output);
    writeRecord(1, {Text("NEW A")});
    writeRecord(2, {Text("NEW B")});
    EXPECT_RUN_TIME_ERROR(closeAllFiles(), Rte::DeviceIoError);
    setFileOpsForTest(nullptr);
    EXPECT_EQ(get("A.TXT"), kOld);
    EXPECT_EQ(get("B.TXT"), "\"NEW B\"\r\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"A.TXT", "B.TXT"}));
}

TEST_F(FilesTest, AKillMidWriteRemovesOnlyTheReplacement) {
    put("MSG.TXT", kOld);
    openTextFile("MSG.TXT", 1, FileMode::Output);
    writeRecord(1, twoBlockRecord());
    EXPECT_EQ(entries().size(), 2u);  // the replacement being written
    abandonAllFilesAtSignal();
    EXPECT_EQ(entries(), std::vector<std::string>{"MSG.TXT"});
    // Closing the number after the abandonment raises nothing, and it must not commit anything
    // either: the old contents are checked after it.
    EXPECT_EQ(errorOf([] { closeTextFile(1); }), std::nullopt);
    EXPECT_EQ(get("MSG.TXT"), kOld);
}

TEST_F(FilesTest, AFailedSaveInPlaceLeavesTheOldContents) {
    // A file with a second hard link is rewritten in place; whatever fails,
    // the old contents are what both names hold afterwards.
    const std::string old = "\"" + std::string(300, 'O') + "\",1,2,3\r\n";
    struct Case {
        const char* what;
        // A pointer to the member of FailingOps to arm, with `at` as the number of the call that
        // fails.
        int FailingOps::*which;
        int at;
        int err;
        Rte error;
    };
    const Case cases[] = {
        {"no room to reserve", &FailingOps::failReserve, 1, ENOSPC, Rte::DiskFull},
        {"the disk fills after part of the new contents", &FailingOps::failWrite, 2, ENOSPC, Rte::DiskFull},
        {"an I/O error after part of them", &FailingOps::failWrite, 3, EIO, Rte::DeviceIoError},
        {"the sync fails", &FailingOps::failFsync, 1, EIO, Rte::DeviceIoError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("LFKY.CFG", old);
        // link fails when the second name already exists, which is why each round removes
        // backup.cfg at its end.
        ASSERT_EQ(::link(path("LFKY.CFG").c_str(), path("backup.cfg").c_str()), 0);
        FailingOps ops;
        ops.*c.which = c.at;
        ops.err = c.err;
        // Failing the second or third write stops the save after at most 100 or 200 new bytes, so
        // any old bytes already overwritten have to be put back.
        ops.writeLimit = 100;  // the new contents go out in parts, over the old ones
        setFileOpsForTest(&ops);
        openTextFile("LFKY.CFG", 1, FileMode::Output);
        // This passes although the record is far longer than a block: for a file saved in place,
        // the failing calls are expected at the close.
        writeRecord(1, {Text(2000, 'N'), 1.0f});
        EXPECT_RUN_TIME_ERROR(closeTextFile(1), c.error);
        setFileOpsForTest(nullptr);
        EXPECT_EQ(get("LFKY.CFG"), old);
        EXPECT_EQ(get("backup.cfg"), old);
        EXPECT_EQ(entries(), (std::vector<std::string>{"LFKY.CFG", "backup.cfg"}));
        ::unlink(path("backup.cfg").c_str());
    }
    // A shorter record fits and replaces the old one whole.
    ASSERT_EQ(::link(path("LFKY.CFG").c_str(), path("backup.cfg").c_str()), 0);
    // The new record is 7 bytes and the old contents 310, so the file also has to be cut to its
    // new length. Reading it through backup.cfg shows that both names still share it.
    writeFile("LFKY.CFG", {Text("NEW")});
    EXPECT_EQ(get("backup.cfg"), "\"NEW\"\r\n");
}

TEST_F(FilesTest, TheNextSaveRemovesWhatAKilledSaveLeft) {
    put("MSG.TXT", kOld);
    put(".MSG.TXT.tmpAbC123", "half a record");  // a save killed mid-write
    put(".MSG.TXT.tmpLive01", "another save, still running");
    put(".OTHER.TXT.tmpXyZ789", "not this file's");
    // A running save holds a lock on its replacement.
    const int live = ::open(path(".MSG.TXT.tmpLive01").c_str(), O_RDONLY);
    // A flock belongs to the open file, not to the process, so it also stops the save below, which
    // runs in this same process. The descriptor has to stay open until that save is done, since
    // closing it drops the lock.
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    writeFile("msg.txt", {Text("HI")});
    ::close(live);
    EXPECT_EQ(get("MSG.TXT"), "\"HI\"\r\n");
    // Of the three leftovers only the unlocked one for this file is gone. The name was given as
    // msg.txt, so the match goes by the name on disk, MSG.TXT.
    EXPECT_EQ(entries(), (std::vector<std::string>{".MSG.TXT.tmpLive01", ".OTHER.TXT.tmpXyZ789", "MSG.TXT"}));
}

TEST_F(FilesTest, ADirectoryThatTakesNoNewFileGetsTheFileRewrittenInPlace) {
    put("MSG.TXT", kOld);
    FailingOps ops;
    ops.failCreate = 1;
    ops.err = EACCES;
    setFileOpsForTest(&ops);
    openTextFile("MSG.TXT", 1, FileMode::Output);
    writeRecord(1, {Text("HI")});
    closeTextFile(1);
    EXPECT_EQ(get("MSG.TXT"), "\"HI\"\r\n");
    // A new file cannot be made there at all.
    EXPECT_RUN_TIME_ERROR(openTextFile("NEW.TXT", 1, FileMode::Output), Rte::PathFileAccessError);
    setFileOpsForTest(nullptr);
    EXPECT_EQ(entries(), std::vector<std::string>{"MSG.TXT"});
}

TEST_F(FilesTest, AReadOnlyFileIsNotReplaced) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    put("RO.TXT", kOld);
    ASSERT_EQ(::chmod(path("RO.TXT").c_str(), 0444), 0);
    // A rename needs write permission on the directory only and would replace a read-only file, so
    // the open itself has to refuse it.
    EXPECT_RUN_TIME_ERROR(openTextFile("RO.TXT", 1, FileMode::Output), Rte::PathFileAccessError);
    EXPECT_EQ(get("RO.TXT"), kOld);
    ASSERT_EQ(::chmod(path(".").c_str(), 0555), 0);
    EXPECT_RUN_TIME_ERROR(openTextFile("NEW.TXT", 1, FileMode::Output), Rte::PathFileAccessError);
    ::chmod(path(".").c_str(), 0755);
}

// A real full disk: a tiny tmpfs, when this test may mount one.
class TinyDiskTest : public FilesTest {
protected:
    // A skip in SetUp leaves out the test body but TearDown still runs, so mounted_ records
    // whether there is a disk to unmount.
    void SetUp() override {
        FilesTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        std::filesystem::create_directory(path("disk"));
        if (::mount("tmpfs", path("disk").c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "tmpfs mount refused: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        // Files are closed before the unmount, since umount fails with EBUSY while one on the disk
        // is still open.
        closeAllFilesAtExit();
        if (mounted_) ::umount(path("disk").c_str());
        FilesTest::TearDown();
    }
    bool mounted_ = false;
};

TEST_F(TinyDiskTest, AFullDiskLeavesTheOldFile) {
    const std::string old = std::string(20000, 'O');
    put("disk/MSG.TXT", old);
    const auto result = errorOf([] {
        openTextFile("disk/msg.txt", 1, FileMode::Output);
        // The disk holds 65536 bytes and the old file takes 20000. One record of 30000 still fits
        // and the second does not, so the error may come before the close; errorOf therefore wraps
        // all three steps.
        for (int i = 0; i < 4; ++i) writeRecord(1, {Text(30000, 'N')});
        closeTextFile(1);
    });
    EXPECT_EQ(result, Rte::DiskFull);
    EXPECT_EQ(get("disk/MSG.TXT"), old);
    EXPECT_EQ(entries("disk"), std::vector<std::string>{"MSG.TXT"});
}

TEST_F(TinyDiskTest, AFullDiskKeepsAHardLinkedConfigurationWhole) {
    const std::string old = "\"" + std::string(5000, 'O') + "\",1325,132,175000,13,890,888,5,0,0\r\n";
    put("disk/LFKY.CFG", old);
    ASSERT_EQ(::link(path("disk/LFKY.CFG").c_str(), path("disk/OTHER.CFG").c_str()), 0);
    {
        // Fill the disk to the last block.
        const int fd = ::open(path("disk/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        const std::string block(4096, 'F');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        // Single bytes use up whatever room was too small for a full 4096-byte write.
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    const auto result = errorOf([] {
        openTextFile("disk/LFKY.CFG", 1, FileMode::Output);
        writeRecord(1, {Text(20000, 'N'), 1325.0f});
        closeTextFile(1);
    });
    EXPECT_EQ(result, Rte::DiskFull);
    EXPECT_EQ(get("disk/LFKY.CFG"), old);
    EXPECT_EQ(get("disk/OTHER.CFG"), old);
    EXPECT_EQ(entries("disk"), (std::vector<std::string>{"LFKY.CFG", "OTHER.CFG", "filler"}));
}

}  // namespace
}  // namespace lf::test
