// The system calls the file service makes for data, behind one interface so
// tests can make a chosen call fail (a full disk, an I/O error) and check
// that no old file is lost. Errors come back as the calls report them: -1
// with errno set.
#pragma once

#include <sys/types.h>

#include <string>

#include "services/ground/errno_error.h"
#include "services/ground/real_user.h"

namespace lf {

class FileSystemOps {
public:
    virtual ~FileSystemOps() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buffer, size_t count);
    virtual ssize_t write(int fd, const void* buffer, size_t count);
    virtual int fsync(int fd);
    virtual int ftruncate(int fd, off_t length);
    /// Makes sure writes to [offset, offset + length) will find disk space,
    /// without changing the file's length where the file system allows it.
    virtual int reserve(int fd, off_t offset, off_t length);
    virtual int fchmod(int fd, mode_t mode);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
};


/// The operations in use: the system's, unless a test replaced them.
FileSystemOps& fileOps();

/// Tests: use `ops` (not owned; must outlive its use) instead of the system
/// calls; nullptr puts the system calls back.
void setFileOpsForTest(FileSystemOps* ops);


/// The current folder, where the programs' files are looked for; "." when
/// the system cannot name it.
std::string currentFolder();

/// Why the program may not read the existing file `name`: "permission denied
/// (owner USER:GROUP, mode 0NNN)"; "" when it may, or when the file is not
/// there. Judged with the real user's rights, with which the files are opened.
std::string readPermissionProblem(const std::string& name);
/// True when the real user may read the file `name` (a regular file).
bool readableFile(const std::string& name);
/// The name of the real user (its number when it has none).
std::string realUserName();

}  // namespace lf
