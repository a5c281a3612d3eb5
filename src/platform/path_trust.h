// Whether a path may be trusted with what the program keeps there: as a
// server judges the folders above a file of keys, every folder passed on
// the way, from "/" (a relative path as the absolute path it names from
// the working folder) one component at a time, must belong to root, to the
// user the program runs as or (root through sudo) to the user who ran sudo,
// and must not be writable by its group or by others unless it is sticky.
// In a sticky folder the protected-link rule judges the links met (see
// paths.h).  A folder that fails lets whoever may write it swap what stands
// below for something of their own, so the path is refused, with a reason
// that names the folder, its owner and its mode.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/paths.h"

namespace orv7::platform {

// What the path names.
enum class PathFor {
    file,          // a file: its folders are judged, its last part is left to the caller
    followed_file, // the same, but a link at the last part is followed under the rule (the
                   // folders it leads to judged too), so that `base` is no link
    folder,        // a folder: judged as well, as the last folder passed
    made_folder,   // the same, missing folders made on the way (mkdirat, 0755 less the umask)
};

struct PathVerdict {
    bool trusted = false;
    std::string reason;   // not trusted: why, in one line
    bool folder_refused = false;   // a folder on the way failed the rule (else the walk failed: `error`)
    int error = 0;                 // the walk's errno when it failed
    // Trusted: the folder reached (for a file, the folder that holds it),
    // open, so that what is done there is done in that very folder.
    Folder folder;
    std::string base;     // for a file: its last part in `folder`, neither followed nor judged
};

PathVerdict trusted_path(const std::string& path, PathFor what);

// The rule alone: why a folder of this owner and mode may not stand on the
// way (empty when it may).  `shown` names it in the answer.
std::string folder_on_the_way_problem(const struct stat& st, const std::string& shown);

// The user who ran sudo, when root runs through it (SUDO_UID); -1 otherwise.
long sudo_user();

}  // namespace orv7::platform
