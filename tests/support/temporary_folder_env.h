// TMPDIR pointed at a test's own folder while the object lives, then back
// to what it was: the copies --verify keeps land where the test removes them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orv7::test {

class TemporaryFolderEnv {
public:
    explicit TemporaryFolderEnv(const std::filesystem::path& folder) {
        if (const char* tmp = std::getenv("TMPDIR")) old_ = tmp;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderEnv() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    TemporaryFolderEnv(const TemporaryFolderEnv&) = delete;
    TemporaryFolderEnv& operator=(const TemporaryFolderEnv&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace orv7::test
