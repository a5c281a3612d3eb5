// Whether a manager table, and a folder it names, may be trusted: a table
// decides which devices get firmware.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "platform/paths.h"

namespace orv7::hosts {

// Where the table is looked for: ./scsimgr.conf, else /etc/scsimgr.conf.
std::optional<std::filesystem::path> find_manager_table();

// A table decides which devices get firmware, so it is trusted only as a
// regular file of at most this size, owned by the user who runs the program
// or by root (/etc/scsimgr.conf: by root), and writable by its owner only.
constexpr std::size_t largest_table = 1 << 20;

// Why a file or folder of that owner and mode cannot be trusted (empty when
// it can).  `root_only`: only root may own it.
std::string trust_problem(const struct stat& st, bool root_only);

// A folder the table names (the emulated bus, a log's folder) passes the
// same owner and mode test, judged on the open folder `dir_fd` (`shown`
// names it); TableError(table_file, line, ...) when not.
void check_trusted_folder(int dir_fd, const std::filesystem::path& shown, const std::string& table_file, int line);

// Reaches the folder `dir` as the component walk does (links followed only
// under the protected-link rule; missing parts made, writable by their
// owner only, whatever the umask) and checks it as above: the folder the
// run then works in, by its descriptor.  TableError(table_file, line, ...)
// when it cannot be reached or trusted.
platform::Folder open_trusted_folder(const std::filesystem::path& dir, const std::string& table_file, int line);

// The whole text of a table, once it has shown that it can be trusted: read
// from the file that was checked (never through a link, never blocking on a
// FIFO, never more than a table can hold).  Nothing of the text is shown
// when the file is refused.  `name` names it in the TableError thrown.
std::string trusted_table_text(const std::filesystem::path& file, const std::string& name);

}  // namespace orv7::hosts
