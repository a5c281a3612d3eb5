// Files that take the place of others only when committed.
#pragma once

#include <string>

#include "platform/fd.h"
#include "platform/final_name.h"

namespace orv7::platform {


// A file that takes the place of another only when committed: written
// beside it as an unnamed file (O_TMPFILE) where the file system allows, so
// that a kill leaves nothing behind, else under a short hidden temporary
// name (".orv7-XXXXXXXX", so that any valid final name works), which only a
// kill the program cannot catch leaves behind.  At the commit the unnamed
// file is linked in under such a hidden name; either is then renamed over
// the final name and the folder flushed, so that a reader never sees it
// half written and a failure leaves the old file as it was.  A final name
// that is a symbolic link is followed under the protected-link rule (see
// FinalName); a name that stands for anything but a regular file is
// refused.  The new file keeps the permission bits of
// the one it replaces, without set-user-ID, set-group-ID and sticky bits,
// and as root its owner and group; a new name gets 0666 less the umask.  A
// temporary file still open is removed by remove_temporary_files_signal_safe
// (temporaries.h); one the registry has no room for is never made.
//
// The in-folder form serves files of a folder the program holds open (the
// emulated bus's state files): the final name is a plain name in that
// folder and is never followed (a link there is refused at the commit like
// any other file that is not regular), what stands there is judged at the
// commit, and the temporary file, where it needs a name, takes the fixed
// hidden name it is given: one per final name, so that what a killed run
// left there is found and removed by the next holder of the folder rather
// than piling up.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    // Creates the temporary file beside `final_path`; false (errno set,
    // reason() saying why) when the name may not be written or the folder
    // refuses the file.
    // `follow_links` false: a link at the final name is refused outright.
    bool create(const std::string& final_path, bool follow_links = true);
    // The in-folder form: `name` in the open folder `dir_fd`, staged under
    // `staging` where a name is needed (an earlier file of that name is
    // removed).  With `unnamed` (an O_TMPFILE file made in that folder), that
    // file is taken over and what it holds becomes the new content.
    bool create_in(int dir_fd, const std::string& name, const std::string& staging, Fd unnamed = Fd());
    bool is_open() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const std::string& final_path() const { return final_path_; }
    // Flushes to disk and renames over the final path.  False (errno set)
    // on any failure, the folder's flush included, in which case the
    // temporary file is removed.
    bool commit();
    // The same, but only where nothing stands at the final name: false with
    // errno EEXIST (the temporary file removed) where something does.
    bool commit_if_absent();
    // Removes the temporary file (idempotent).
    void discard();
    // Why the last create or commit failed.
    const std::string& reason() const { return reason_; }

    // The commit in its three steps, for outputs put in place together
    // (commit_together): stage flushes the file and gives it its temporary
    // name beside the final one; put_in_place renames it over the final
    // name (with `replace` false, links it only where nothing stands);
    // flush_folder flushes the folder.  Each false (errno set, reason()
    // saying why) on failure; a failed stage or put_in_place removes the
    // temporary file.
    bool stage(bool replace = true);
    bool put_in_place(bool replace = true);
    bool flush_folder();

private:
    // Opens the temporary file in the folder: unnamed where the file system
    // allows, else under a hidden name.  False (errno set) when refused.
    bool open_temporary();
    bool finish(bool replace);
    // Gives the unnamed file its hidden name in the folder.
    bool link_in();
    // Takes the signal handler's entry for a named temporary about to be
    // made: false (errno EMFILE, reason() saying why) when none is free.
    bool reserve_entry();
    // Frees that entry (errno kept).
    void release_entry();
    // Records why create or commit failed; false, errno kept.
    bool refuse(int error, std::string reason);
    // After a failed step: the temporary file removed, the folder closed
    // (errno kept).
    void give_up();

    Fd fd_;
    bool unnamed_ = false;   // fd_ is an O_TMPFILE file, no name yet
    std::string staging_;    // the in-folder form's fixed temporary name
    std::string final_path_;
    FinalName final_;
    std::string temp_name_;
    int entry_ = -1;          // the handler's entry while temp_name_ exists
    std::string reason_;
};

}  // namespace orv7::platform
