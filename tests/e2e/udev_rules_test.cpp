// orv7dl --udev-rules as a user runs it: the rules on standard output, or
// the reasons on standard error and nothing to install.
#include <gtest/gtest.h>

#include <string>

#include "support/run.h"

namespace orv7::test {
namespace {

// Runs the program in a sandbox and checks both outcomes of turning a manager table into udev
// rules. This table pins both of its targets, so it must yield rules; the cases further down must
// each fail with a reason. The first target has a serial and the second a wildcard product, to
// show how each carries over.
constexpr const char* pinned_table =
    "adapter 0 sg 2:0\n"
    "target 0:4 sg expect-type=03 expect-vendor=ORV7EMU expect-product=ORV7 expect-serial=A1\n"
    "target 0:5 sg allow-disk expect-type=07 expect-vendor=ORV7EMU expect-product=MO*\n";

TEST(UdevRules, PrintsTheRulesOrNothing) {
    Sandbox box;
    box.write_table(pinned_table);
    const RunResult r = box.run_as_is({"--udev-rules"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Matched through the newline, so the rule's tail is fixed: type 03 becomes "3", and the
    // serial A1 adds no condition between model and GROUP.
    EXPECT_NE(r.out.find("SUBSYSTEM==\"scsi_generic\", SUBSYSTEMS==\"scsi\", ATTRS{type}==\"3\", "
                         "ATTRS{vendor}==\"ORV7EMU\", ATTRS{model}==\"ORV7\", GROUP=\"orv7\", MODE=\"0660\"\n"),
              std::string::npos)
        << r.out;
    // The wildcard in MO* must reach the rule unexpanded.
    EXPECT_NE(r.out.find("ATTRS{type}==\"7\", ATTRS{vendor}==\"ORV7EMU\", ATTRS{model}==\"MO*\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find((box.dir() / "scsimgr.conf").string()), std::string::npos) << r.out;

    // The same table named by --table= from elsewhere.
    box.write("other/t.conf", pinned_table);
    // Replaces the whole mode, so the run does not depend on the umask.
    std::filesystem::permissions(box.dir() / "other/t.conf", std::filesystem::perms(0644));
    const RunResult named = box.run_as_is({"--udev-rules", "--table=other/t.conf"});
    EXPECT_EQ(named.status, 0) << named.err;
    // The leading slash is not in the argument, so a match shows that a directory was put before
    // the relative name.
    EXPECT_NE(named.out.find("/other/t.conf"), std::string::npos) << named.out;

    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* table;   // nullptr: none at all
        const char* reason;
    };
    const Case cases[] = {
        {"an unpinned target", {"--udev-rules"}, "adapter 0 sg 2:0\ntarget 0:4 sg\n", "target 0:4 (line 2): no expect-vendor="},
        {"a disk", {"--udev-rules"},
         "adapter 0 sg 2:0\ntarget 0:4 sg allow-disk expect-type=00 expect-vendor=A expect-product=B\n", "pinned as a disk"},
        {"a file word", {"--udev-rules", "fw.bin"}, pinned_table, "--udev-rules takes no file or switch"},
        {"no table", {"--udev-rules"}, nullptr, "no manager table"},
        {"a malformed table", {"--udev-rules"}, "adapter 0 sg 2:0\ntarget 0:4 sg expect-type=3x\n", "scsimgr.conf:2:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sandbox per case keeps an earlier table from reaching the "no table" case.
        Sandbox sb;
        if (c.table) sb.write_table(c.table);
        const RunResult bad = sb.run_as_is(c.words);
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find(c.reason), std::string::npos) << bad.err;
    }
}

}  // namespace
}  // namespace orv7::test
