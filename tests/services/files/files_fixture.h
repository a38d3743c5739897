// A fresh directory per test, made the current one, and helpers to look at
// the raw bytes on disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/files/fileops.h"
#include "services/files/file_table.h"
#include "services/files/records.h"
#include "tests/support/process.h"

namespace lf::test {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_->path());
    }
    void TearDown() override {
        closeAllFilesAtExit();
        setFileOpsForTest(nullptr);
        std::filesystem::current_path(oldCwd_);
        dir_.reset();
    }

    std::string path(const std::string& name) const { return dir_->file(name); }
    void put(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
        dir_->write(name, bytes);
    }
    std::string get(const std::string& name) const { return dir_->read(name); }
    /// The directory's entries, hidden ones included, sorted.
    std::vector<std::string> entries(const std::string& sub = ".") const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path(sub))) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    mode_t permissions(const std::string& name) const {
        struct stat info {};
        ::stat(path(name).c_str(), &info);
        return info.st_mode & 07777;
    }

    /// Opens `name` for Output as number 1, writes one record, closes.
    void writeFile(const std::string& name, const std::vector<RecordItem>& items) {
        openTextFile(name, 1, FileMode::Output);
        writeRecord(1, items);
        closeTextFile(1);
    }
    /// The whole of a file through readChars, as the beacon reads a message.
    std::string readAll(const std::string& name) {
        openTextFile(name, 1, FileMode::Input);
        std::string bytes;
        while (!atEnd(1)) bytes += readChars(1, 1);
        closeTextFile(1);
        return bytes;
    }

    std::unique_ptr<TempDir> dir_;
    std::filesystem::path oldCwd_;
};

}  // namespace lf::test
