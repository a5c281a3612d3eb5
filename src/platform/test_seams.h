// The hooks tests use to reach inside the file layer: none of them is
// called by the program itself, and no other header declares one.
#pragma once

#include <functional>

namespace orv7::platform {

// False makes ReplacementFile use named temporaries only, as on a file
// system without O_TMPFILE.
void use_unnamed_temporaries(bool use);

// `step` is called at each step of a ReplacementFile's commit (0 flushed,
// 1 named beside the final name, 2 put in place), so that a test can stop
// the process there.  nullptr: nothing is called.
void set_replacement_commit_step(void (*step)(int step));
// How the folder is flushed after a replacement (fsync), so that a test
// can make that flush fail.  nullptr: fsync.
void set_folder_flush(int (*flush)(int dir_fd));

// `seam` runs inside lock_file_at between opening a lock file and locking
// it, and before an entry that is no lock file is moved aside, where
// another run may act (not while it runs itself).
void set_lock_seam(std::function<void()> seam);

}  // namespace orv7::platform
