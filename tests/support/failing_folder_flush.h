// Folder flushes that fail, for tests of what a replacement does when the
// rename is in place but may not outlast a power cut.
#pragma once

#include <cerrno>

#include "platform/test_seams.h"

namespace orv7::test {

// Every folder flush after a replacement fails with EIO while it lives.
struct FailingFolderFlush {
    FailingFolderFlush() {
        platform::set_folder_flush([](int) {
            errno = EIO;
            return -1;
        });
    }
    ~FailingFolderFlush() { platform::set_folder_flush(nullptr); }
    FailingFolderFlush(const FailingFolderFlush&) = delete;
    FailingFolderFlush& operator=(const FailingFolderFlush&) = delete;
};

}  // namespace orv7::test
