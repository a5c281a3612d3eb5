// The built program with tables that name real devices which are not there
// (on this machine and any other): the run ends with a SCSI code and a line
// on standard error, never a crash; words the real backends cannot use
// refuse the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "e2e/transfer_fixture.h"
#include "support/run.h"
#include "support/screen_grid.h"

namespace orv7::test {
namespace {

std::string describe(const RunResult& r) {
    return "status " + std::to_string(r.status) + "\n" + ScreenGrid(r.out).dump() + "stderr: " + r.err;
}

std::size_t lines(const std::string& s) { return std::size_t(std::count(s.begin(), s.end(), '\n')); }

TEST(RealDevices, MissingSgTargetsEndTheJobWithASCSICode) {
    Sandbox sb;
    // Linux SCSI host 250 does not exist; nor does the node of target 6.
    sb.write_table("adapter 0 sg 250:0\ntarget 0:5 sg\ntarget 0:6 sg dev/sg-none allow-disk\n");
    sb.write("fw.bin", download_file(balanced_firmware(0x78000, 0x58000, 1)));
    struct Case {
        const char* id;
        const char* said;   // the backend's own line on standard error, before the reason
        const char* reason;
    };
    for (const Case& c : {Case{"/ID=5", "orv7dl: no SCSI generic device at 250:0:5:0 (adapter 0, target 5)\n",
                               "orv7dl: no device answers at target 5 of adapter 0 (sg)\n"},
                          Case{"/ID=6", "orv7dl: cannot open ./dev/sg-none (adapter 0, target 6): ",
                               "orv7dl: no device answers at target 6 of adapter 0 (sg)\n"},
                          // An id the table does not name is simply not there: the reason alone.
                          Case{"/ID=3", nullptr, "orv7dl: no device answers at target 3 of adapter 0 (sg)\n"}}) {
        SCOPED_TRACE(c.id);
        const RunResult r = sb.run({"fw.bin", "/D", c.id});
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(end_line(r).find("[down_load] SCSI command error."), std::string::npos) << describe(r);
        // One reason line per failure, after the backend's own line.
        EXPECT_TRUE(r.err.ends_with(c.reason)) << r.err;
        if (c.said) {
            EXPECT_TRUE(r.err.starts_with(c.said)) << r.err;
            EXPECT_EQ(lines(r.err), 2u) << r.err;
        } else {
            EXPECT_EQ(lines(r.err), 1u) << r.err;
        }
    }
}

TEST(RealDevices, UnusableTargetWordsRefuseTheTable) {
    struct Case {
        const char* table;
        const char* said;
    };
    const Case cases[] = {
        {"adapter 0 sg 2:0\ntarget 0:5 sg /dev/sg1 fast\n", "scsimgr.conf:2: unknown word \"fast\""},
        {"adapter 0 iscsi\ntarget 0:5 iscsi http://example/x\n",
         "scsimgr.conf:2: target 0:5: an iSCSI URL starts with iscsi://"},
        {"adapter 0 iscsi\ntarget 0:5 iscsi\n", "scsimgr.conf:2:"},
        {"adapter 0 iscsi\ntarget 0:5 sg\n", "scsimgr.conf:2:"},
        // A URL that cannot be read is not shown at all: it may carry a password.
        {"adapter 0 iscsi\ntarget 0:5 iscsi iscsi://admin%Sesame42@127.0.0.1:3260/iqn.2026-01.test:mo\n",
         "scsimgr.conf:2: target 0:5: the URL cannot be read as iscsi://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        Sandbox sb;
        sb.write_table(c.table);
        const RunResult r = sb.run({});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(end_line(r).find("[main] ASPI manager not found."), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Sesame42"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Sesame42"), std::string::npos);
    }
}

}  // namespace
}  // namespace orv7::test
