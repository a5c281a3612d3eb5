// Files as the jobs use them.  Every read and write result is checked.
//
// The program often runs as root in folders that others can write, so no
// name it writes may let another user steer the write: it never resolves a
// symbolic link itself, follows one only where the system's protected-link
// rule would (whatever that setting says), and writes regular files only.
//
// A word that begins with "/" is a switch word, never a path, unless it
// holds another "/" after its third character (/srv/fw/ORV7.B06): opening
// or creating a switch word fails without touching the file system.  Outputs replace
// their final name only when the job completes (ReplacementFile); an output
// that is not committed leaves any earlier file of that name as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "platform/paths.h"

namespace orv7::platform {

// Whether a command-line word is a switch (/D, /ID=4, /D/ID=4) rather than
// a name; an absolute path holds a "/" after its third character.
bool is_switch_word(std::string_view word);

// A name the program may open: not empty and not a switch word.
bool usable_name(const std::string& name);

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

// Opens a file for appending (a missing one is created, 0666 less the
// umask), regular files only, never blocking on a FIFO.  A symbolic link
// is followed under the protected-link rule when `follow_links` is set,
// else refused.  -1 (errno set, `reason` saying why) on failure.
int open_for_append(const std::string& name, bool follow_links, std::string& reason);

class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens read-only by the walk (see open_input_file); false when the
    // name is unusable or the open fails, reason() then saying why (empty
    // for an unusable name).
    bool open(const std::string& name);
    const std::string& reason() const { return reason_; }
    bool is_open() const { return fd_.valid(); }
    // Reads up to n bytes: the count read, 0 at the end, -1 on a read error.
    long read(void* buffer, std::size_t n);
    // Reads one line piece of at most size - 1 bytes (the line feed
    // included), as fgets does: 1 read, 0 end of file, -1 read error.
    // `length`, when given, receives the count of bytes read (a NUL among
    // them ends the piece for fgets' readers, not here).
    int read_line(char* buffer, std::size_t size, std::size_t* length = nullptr);
    // Closes; false when closing failed.
    bool close();
    // The bytes read and line pieces delivered so far, counted in 64 bits
    // (an input may be far larger than 4 GiB).
    uint64_t position() const { return position_; }

private:
    // Refills the read buffer: false at the end of the file or on an error.
    bool refill();

    Fd fd_;
    uint64_t position_ = 0;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    bool failed_ = false;
    std::string reason_;
};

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
// temporary file still open is removed by remove_temporary_files_signal_safe.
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
    std::string reason_;
};

// For tests: false makes ReplacementFile use named temporaries only, as on
// a file system without O_TMPFILE.
void use_unnamed_temporaries(bool use);

// For tests: `step` is called at each step of a ReplacementFile's commit (0
// flushed, 1 named beside the final name, 2 put in place), so that a test
// can stop the process there.  nullptr: nothing is called.
void set_replacement_commit_step(void (*step)(int step));
// For tests: how the folder is flushed after a replacement (fsync), so that
// a test can make that flush fail.  nullptr: fsync.
void set_folder_flush(int (*flush)(int dir_fd));

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates the temporary file for `name`; false when the name is unusable
    // or the folder refuses it.
    bool create(const std::string& name);
    bool is_open() const { return file_.is_open(); }
    // Writes all of it; false on an error or a short write.
    bool write(const void* data, std::size_t n);
    // The same, gathered into writes of batch_size bytes: an error shows at
    // the write that fills the batch, or at flush.  Any other write, the
    // commit and flush write what is gathered first.
    bool write_batched(const void* data, std::size_t n);
    bool flush();
    static constexpr std::size_t batch_size = 1 << 16;
    // Writes at a position (the header at the start of the binary output).
    bool write_at(const void* data, std::size_t n, long long position);
    // Puts the file in place of the final name (through a symbolic link the
    // protected-link rule follows, in place of its target), after what
    // write_batched gathered; see ReplacementFile::commit.
    bool commit();
    // Removes the temporary file (idempotent).
    void discard() {
        batch_.clear();
        file_.discard();
    }
    const std::string& name() const { return name_; }
    // Why the last create or commit failed (empty for an unusable name).
    const std::string& reason() const { return reason_.empty() ? file_.reason() : reason_; }

private:
    friend struct CommitEnd commit_together(std::span<OutputFile* const> outputs,
                                            const std::function<void(std::size_t)>& placed);
    // What write_batched gathered written, then ReplacementFile::stage.
    bool stage();

    // Starts writing back what has piled up, so that the sync at the commit
    // has little left to wait for.
    void start_writeback();

    bool write_now(const void* data, std::size_t n);

    ReplacementFile file_;
    std::vector<char> batch_;
    long long written_ = 0;
    long long written_back_ = 0;
    std::string name_;
    std::string reason_;   // a write at the commit that failed
};

// How a commit of the outputs of one job ended: the index of the output
// that failed (-1: none) and how many were in place before it failed.
struct CommitEnd {
    int failed = -1;
    int in_place = 0;
};

// Puts the outputs of one job in place together, so that an ending signal
// leaves either all of them new or all of them old: each is written out,
// flushed and given its temporary name beside its final one first (a
// failure there leaves every final name as it was); the ending signals are
// then held across the renames alone and acted on after them; then the
// folders are flushed.  The failed output's reason() says why; a rename
// that fails after earlier ones were put in place leaves those new and the
// rest old, which the caller says.  (SIGKILL and a power loss between two
// renames are not covered.)  `placed`, when given, is called with each
// output's index as soon as it is in place, the signals still held.
CommitEnd commit_together(std::span<OutputFile* const> outputs,
                          const std::function<void(std::size_t)>& placed = {});

// For the signal handler: removes every temporary output file still open.
// Async-signal-safe.
void remove_temporary_files_signal_safe();

}  // namespace orv7::platform
