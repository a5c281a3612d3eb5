/*
 * Gives every slot of the file name tables a non-empty default.
 */
#include "state/settings.h"

namespace orv7::state {

FileNames default_names() {
    FileNames names;
    names.input_names = {"input001.S28", "input002.S28", "input003.S28",
                         "input004.S28", "input005.S28", "input006.S28"};
    // Order matters: index 0 is the S-record output, 1 the binary.
    names.output_names = {"filelink.S28", "filelink.BIN"};
    names.revision_file_name = "firm_rev.dat";
    return names;
}

}  // namespace orv7::state
