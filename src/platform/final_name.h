// Where a name to be written stands, and whether the program may fill it.
//
// The program often runs as root in folders that others can write, so no
// name it writes may let another user steer the write (see files.h).
#pragma once

#include <string>
#include <sys/stat.h>

#include "platform/paths.h"

namespace orv7::platform {

// The kernel's protected-regular rule (its strictest setting), whatever the
// system's: in a sticky folder that group or others may write, an existing
// file is written only when it belongs to the user the program runs as or
// to the folder's owner.
bool may_be_filled(const struct stat& folder, const struct stat& file);

// Where a name to be written stands: its folder (open) and the last part
// of the name in it.  A symbolic link at the name is followed once, under
// the protected-link rule, when `follow_links` is set, and refused
// otherwise; the name must then be missing or a regular file that
// may_be_filled allows (refused naming its owner).
struct FinalName {
    // False (errno set, `reason` saying why) when the name may not be written.
    bool find(const std::string& name, bool follow_links);
    void close() { dir_fd.reset(); }

    Fd dir_fd;
    struct stat folder {};    // the folder, as the walk found it
    std::string base;
    bool exists = false;      // a regular file stands there: `found` is it
    struct stat found {};
    std::string reason;
};

// Gives a file that is about to take the place of `old` (nullptr: of no
// file) the permissions it should have: the old permission bits without
// the set-user-ID, set-group-ID and sticky bits, and, when the program runs
// as root, the old owner and group; in place of no file, 0666 less the
// umask.  False (errno set) when the system refuses.
bool carry_over_permissions(int fd, const struct stat* old);


// Why a file may not be filled (may_be_filled false): whose it is.
std::string not_to_fill(const struct stat& file);

}  // namespace orv7::platform
