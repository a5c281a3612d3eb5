// File primitives of the emulated devices.  Device state lives in files and
// is moved in pieces, never held whole in memory: a device memory may be as
// large as the address space of the commands (16 MiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/fd.h"
#include "platform/files.h"

namespace orv7::emulator {

// Size of the pieces in which files are copied.
constexpr std::size_t copy_piece = 64 * 1024;

// An open file descriptor, closed when it goes.
using Fd = platform::Fd;

// The folder a bus keeps its files in, open for the whole run: every file
// in it is reached relative to this descriptor, so a folder swapped by name
// during the run changes nothing.  Shared by the bus's devices.
struct StateDir {
    std::shared_ptr<const Fd> fd;
    std::filesystem::path shown;   // how reasons name it

    int get() const { return fd ? fd->get() : -1; }
    // How reasons name the file `name` in it.
    std::string shown_name(const std::string& name) const { return (shown / name).string(); }
};

// A state file refused for a reason of the program's own (a link, not a
// regular file): its words say it all, with no system message after them.
class StateFileRefused : public std::system_error {
public:
    StateFileRefused(int error, const std::string& words)
        : std::system_error(error, std::generic_category(), words), words_(words) {}
    const std::string& words() const { return words_; }

private:
    std::string words_;
};

// A state file's failure as a reason line says it: the file and what the
// system said ("write the download buffer in bus: No space left on
// device"), or the program's own words for a refusal.
std::string state_failure_words(const std::system_error& e);

// Reads up to n bytes at a position; returns the count read (short only at
// the end of the file).  Throws std::system_error on a read error, naming
// the file as `shown` says (nothing: unnamed).
std::size_t read_at(int fd, void* buffer, std::size_t n, uint64_t position, const std::string& shown = {});
// Writes all n bytes at a position.  Throws std::system_error on failure.
void write_at(int fd, const void* data, std::size_t n, uint64_t position, const std::string& shown = {});
uint64_t file_size(int fd);

// A file without a name in the folder `dir` (removed by the system when
// closed): the per-run state that must never outlive the run.
Fd unnamed_file(const StateDir& dir);
// The same; `linkable` tells whether it is an O_TMPFILE file that
// stage_state_file can take over and link into the folder.
Fd unnamed_file(const StateDir& dir, bool& linkable);

// Opens the existing state file `name` of the folder, read-only or for
// reading and writing; an invalid Fd when it does not exist.  A symbolic
// link is never followed and anything but a regular file is refused.
// Throws std::system_error for any failure but a missing file.
Fd open_existing(const StateDir& dir, const std::string& name, bool writable);

// The name a staged file of `final_name` takes for the moment between being
// linked into its folder and being renamed over the final name: hidden, one
// per final name, so that what a killed run leaves behind is found (and
// removed by remove_stale_staging) rather than piling up.
std::string staging_name(const std::string& final_name);
// Removes what a killed run left under the staging name of `final_name`.
// Only for the holder of the device's lock: another run's staging name is
// never touched while it holds it.
void remove_stale_staging(const StateDir& dir, const std::string& final_name);

// The new content of the state file `name` of the folder, put in place
// whole by commit_state_file (see the in-folder form of
// platform::ReplacementFile): unnamed until then where the file system
// allows, else under staging_name(name), so that a kill at any moment leaves
// the final name with its old content or its new content, whole.  With
// `unnamed` (a linkable file of unnamed_file), that file becomes the new
// content.  Throws std::system_error when the folder refuses it.
void stage_state_file(platform::ReplacementFile& file, const StateDir& dir, const std::string& name,
                      Fd unnamed = Fd());
// Flushes the staged file and puts it in place of its name, the folder
// flushed too; with `replace` false, only where no file of that name exists
// (false when one does).  Throws std::system_error on any failure.
bool commit_state_file(platform::ReplacementFile& file, const StateDir& dir, bool replace = true);

// Copies n bytes from one file to another at the given positions inside the
// kernel (sharing the extents where the file system can); holes of the
// source stay holes.  Throws std::system_error on failure, naming the
// destination as `shown` says.
void copy_range(int from, uint64_t from_position, int to, uint64_t to_position, uint64_t n,
                const std::string& shown = {});

}  // namespace orv7::emulator
