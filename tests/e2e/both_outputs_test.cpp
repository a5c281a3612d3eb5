// An upload's two outputs are put in place together: an ending signal
// leaves both new or both old, never one of each, and a rename that fails
// after the first one says which file is which.  The signal (or the
// failure) is put at a chosen system call by strace's fault injection.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "transfer_fixture.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

TEST(BothOutputs, AnEndingSignalLeavesBothNewOrBothOld) {
    if (!have_strace()) GTEST_SKIP() << "needs strace (scripts/deps.sh --test)";
    struct Case {
        const char* name;
        const char* inject;   // strace's -e inject=
        int status;
        bool both_new;        // else both old
        const char* says;     // on standard error
    };
    const Case cases[] = {
        // The second output's link beside its final name: nothing is in place yet.
        {"a signal while the outputs are linked in", "linkat:signal=SIGTERM:when=2", 143, false,
         "ended by signal 15 (SIGTERM)"},
        // The first rename: the second follows before the signal is acted on.
        {"a signal at the first rename", "renameat,renameat2:signal=SIGTERM:when=1", 143, true,
         "ended by signal 15 (SIGTERM)"},
        {"the second rename fails", "renameat,renameat2:error=EIO:when=2", 1, false,
         "orv7dl: up.BIN: Input/output error; up.S28 is the new one, up.BIN the old one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        sb.write_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
        sb.write("bus/orv7-4.mem", balanced_firmware(0x8000, 0, 9));
        sb.write("up.S28", "old S-records\n");
        sb.write("up.BIN", "old binary\n");
        // LeakSanitizer cannot run under ptrace.
        const RunResult r = sb.run_script(
            "ASAN_OPTIONS=detect_leaks=0 exec strace -f -o /dev/null -e inject=" + std::string(c.inject) + " \"$ORV7DL\" "
            "up.S28 up.BIN /U /NA /S512K /ID=4 /FB --output=plain");
        EXPECT_EQ(r.status, c.status) << r.err << r.out;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        const std::string srec = sb.read("up.S28"), binary = sb.read("up.BIN");
        if (c.both_new || c.status == 1) {
            EXPECT_TRUE(srec.starts_with("S2140080")) << srec.substr(0, 40);
        } else {
            EXPECT_EQ(srec, "old S-records\n");
        }
        if (c.both_new) {
            EXPECT_EQ(binary.size(), 0x8000u + 64u);
        } else {
            EXPECT_EQ(binary, "old binary\n");
        }
        EXPECT_TRUE(hidden_files(sb.dir()).empty());
    }
}

}  // namespace
}  // namespace orv7::test
