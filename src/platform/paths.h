// Walking a name one component at a time.
//
// The program often runs as root in folders that others can write.  The
// system resolves a whole path at once and follows every symbolic link on
// the way, so a link planted in a shared folder (as a folder part of a name
// or at its end) could steer a write anywhere.  Here each component is
// opened on its own (O_PATH | O_NOFOLLOW) relative to the folder before it,
// and every link met, in a folder part, at the end, and every hop of a
// chain, is followed only where the kernel's protected-link rule would
// follow it, whatever the system's setting says.  What the walk hands back
// is an open descriptor: the files in that folder are then opened relative
// to it (openat), so a folder swapped by name during the run changes
// nothing.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/fd.h"

namespace orv7::platform {

// A folder reached by the walk: its descriptor (opened for reading where
// this user may list it, else as a path only, which serves openat all the
// same) and what fstat said of it at the end of the walk.
struct Folder {
    Fd fd;
    struct stat st {};
};

// Links followed in one walk before it gives up (the system's own limit).
constexpr int most_link_hops = 40;

// The protected-link rule: a symbolic link in a sticky folder that others
// may write is followed only when it belongs to the folder's owner or to the
// user the program runs as.
bool link_may_be_followed(const struct stat& folder, const struct stat& link);
// The reason shown for a link the rule refuses.
const char* refused_link_text();

// Judges a folder a walk passes (`st` is fstat of the open folder, `fd` the
// folder itself): an empty answer lets the walk go on, any other refuses it
// with that answer as the whole reason.  Every folder the walk stands in is
// judged, its start, each folder entered and each folder a link leads to.
using FolderJudge = std::function<std::string(int fd, const struct stat& st)>;

// Opens the folder `path` (relative names from the current folder).  With
// `create_missing`, a missing part is made (mkdirat, 0755 less the umask).
// False (errno set, `reason` in words naming the part at fault) when a part
// is missing, is not a folder, or is a link the rule refuses.
bool open_folder(const std::string& path, bool create_missing, Folder& out, std::string& reason,
                 const FolderJudge& judge = {});

// Where a name stands: the folder that holds its last part, and that part.
// Every folder part is walked as open_folder walks (nothing is created).  A
// symbolic link at the end is followed hop by hop under the rule when
// `follow_last` is set (so `base` is never a link), and refused otherwise
// (ELOOP, "is a symbolic link").  A name that ends in "/" names a folder
// and is refused (EISDIR, or ENOTDIR/ENOENT when no folder stands there).
struct NamePlace {
    Folder folder;
    std::string base;
    bool exists = false;      // something stands at base: `found` is its lstat
    struct stat found {};
    bool system_link = false; // base is a link of /proc's (/dev/stdin's end), which the system follows
};
bool find_name(const std::string& name, bool follow_last, NamePlace& out, std::string& reason,
               const FolderJudge& judge = {});

// Opens an existing input by the walk (links followed under the rule),
// read-only; anything but a folder (a pipe may be an input).  -1 (errno
// set, `reason` saying why) on failure; ENOENT for a missing file.
int open_input_file(const std::string& name, std::string& reason);

}  // namespace orv7::platform
