// The CHAP login of orv7emu's iSCSI export: a user name and a secret kept
// in a file that root owns and no one else may read or write, so that a
// table line with the credentials keeps working from one start to the next.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "serve/configfs.h"

namespace orv7::serve {

// Where orv7emu keeps the login it made itself: a folder of root's alone.
inline constexpr const char* default_chap_folder = "/var/lib/orv7emu";
inline constexpr const char* default_chap_name = "iscsi-chap";
inline constexpr const char* default_chap_user = "orv7emu";

// The file's text: "user NAME" and "secret SECRET" lines, blank lines and
// "#" comments.  The name and the secret go into an iSCSI URL
// (iscsi://NAME%SECRET@...), so neither holds a blank or a control
// character, the name no '%', '@', ':' or '/'; the secret is 12 to 255
// characters (the kernel's CHAP limit).  nullopt with the reason, which
// never quotes the secret.
std::optional<ChapLogin> parse_chap(std::string_view text, std::string& reason);

// Reads the login from `path`: a regular file (a link at its end is
// refused) of this user's (root, when serving), readable and writable by
// its owner alone.
std::optional<ChapLogin> read_chap_file(const std::string& path, std::string& reason);

// The login in `folder`/iscsi-chap, made there once with a random secret
// (getrandom) and read as read_chap_file reads it on every later start.
// The folder is made 0700 where missing and must be this user's with no
// access for others.  `file` is set to the file's path.
std::optional<ChapLogin> kept_chap(const std::string& folder, std::string& file, std::string& reason);

// A secret of 32 hexadecimal digits from the system's random source.
std::string make_chap_secret();

}  // namespace orv7::serve
