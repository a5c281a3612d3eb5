#include "platform/lock_folder.h"

#include <sys/stat.h>

namespace orv7::platform {

std::filesystem::path choose_lock_folder(const std::filesystem::path& shared, const std::filesystem::path& own) {
    struct stat st {};
    // A link, or a folder someone other than root made (/run/lock lets
    // anyone make one), names nothing of ours.
    if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0)
        return shared;
    return own;
}

std::filesystem::path run_lock_folder() { return choose_lock_folder(run_lock, own_lock_folder); }

}  // namespace orv7::platform
