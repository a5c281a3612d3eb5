// The built program against the tgtd that tgt_iscsi.sh runs (see
// iscsi_backend_test.cpp for what the script passes): the disk jobs on every
// medium, with and without --verify, a medium of another size, a download
// the target refuses, a device another run holds, and the target killed in
// the middle of a disk write.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/transfer_fixture.h"
#include "hosts/manager_table.h"
#include "integration/tgt_target.h"
#include "scsi/manager.h"
#include "support/run.h"
#include "support/screen_grid.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t firmware_length = 0x78000;   // vector_address 0x8000 to rom_size 0x80000
constexpr std::size_t odc_offset = 0x60000 - 0x8000;

struct Medium {
    int lun;
    const char* label;
    uint32_t block_length;
    std::array<uint32_t, 4> areas;   // where the disk write puts the image
};
const Medium media[] = {
    {1, "128", 512, {100, 1100, 246717, 247717}},
    {2, "230", 512, {100, 1100, 444216, 445216}},
    {3, "540", 512, {100, 1100, 1039391, 1040391}},
    {4, "640", 2048, {28, 278, 309821, 310071}},
};
constexpr int other_size_lun = 5;

class IscsiProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const auto target = TgtTarget::from_environment();
        if (!target) GTEST_SKIP() << "run by tgt_iscsi.sh";
        tgt_ = *target;
    }

    // The LUN as target 5 of host adapter 0, the one the jobs use.
    void use_lun(const Sandbox& sb, int lun) const {
        sb.write_table("adapter 0 iscsi\ntarget 0:5 iscsi " + tgt_.url(lun) + "\n");
    }

    std::string medium_bytes(int lun, uint64_t offset, std::size_t n) const {
        std::ifstream in(tgt_.image(lun), std::ios::binary);
        std::string s(n, '\0');
        in.seekg(std::streamoff(offset));
        in.read(s.data(), std::streamsize(n));
        s.resize(std::size_t(in.gcount()));
        return s;
    }

    TgtTarget tgt_;
};

TEST_F(IscsiProgram, DiskWriteThenDiskReadOnEveryMedium) {
    uint32_t seed = 11;
    for (const Medium& m : media) {
        SCOPED_TRACE(m.label);
        Sandbox sb;
        use_lun(sb, m.lun);
        const std::string firmware = balanced_firmware(firmware_length, odc_offset, seed++);
        sb.write("fw.bin", download_file(firmware));

        const RunResult w = sb.run({"fw.bin", "/KW", "/ID=5"});
        ASSERT_EQ(w.status, 0) << ScreenGrid(w.out).dump() << w.err;
        EXPECT_NE(ScreenGrid(w.out).dump().find(std::string("Media[ ") + m.label + "MB ]"), std::string::npos);
        // What tgtd stored, read from its backing file.
        for (uint32_t area : m.areas)
            EXPECT_TRUE(medium_bytes(m.lun, uint64_t(area) * m.block_length, firmware_length) == firmware)
                << "area at LBA " << area;

        // Each medium gives back another of its areas.
        const std::string kr = "/KR" + std::to_string(m.lun);
        const RunResult r = sb.run({"out.BIN", kr, "/NA", "/ID=5"});
        ASSERT_EQ(r.status, 0) << ScreenGrid(r.out).dump() << r.err;
        const std::string out = sb.read("out.BIN");
        ASSERT_EQ(out.size(), 64 + firmware_length);
        EXPECT_EQ(out.substr(0, 8), "DOWNLOAD");
        EXPECT_TRUE(out.substr(64) == firmware) << "image differs";
    }
}

// --verify reads every area back from the target with READ(10) and finds
// what was written.
TEST_F(IscsiProgram, DiskWriteWithVerifyReadsEveryAreaBack) {
    uint32_t seed = 21;
    for (const Medium& m : media) {
        SCOPED_TRACE(m.label);
        Sandbox sb;
        use_lun(sb, m.lun);
        sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, seed++)));
        const RunResult w = sb.run({"fw.bin", "/KW", "/ID=5", "--verify"});
        ASSERT_EQ(w.status, 0) << ScreenGrid(w.out).dump() << w.err;
        EXPECT_NE(end_line(w).find("Normal end."), std::string::npos) << end_line(w);
        EXPECT_EQ(w.err, "");
        // The read-back had its own progress mark.
        EXPECT_NE(w.out.find("(verify)"), std::string::npos);
    }
}

TEST_F(IscsiProgram, MediumOfAnotherSizeEndsWith38) {
    Sandbox sb;
    use_lun(sb, other_size_lun);
    sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 3)));
    const RunResult w = sb.run({"fw.bin", "/KW", "/ID=5"});
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(end_line(w).find("[disk_write] This media don't support."), std::string::npos) << end_line(w);
    const RunResult r = sb.run({"out.BIN", "/KR1", "/NA", "/ID=5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(end_line(r).find("[disk_read] This media don't support."), std::string::npos) << end_line(r);
    EXPECT_FALSE(sb.exists("out.BIN"));
}

TEST_F(IscsiProgram, DownloadTheTargetRefusesEndsWith28AndShowsItsSense) {
    Sandbox sb;
    use_lun(sb, 1);
    sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 4)));
    const RunResult r = sb.run({"fw.bin", "/D", "/ID=5"});
    EXPECT_EQ(r.status, 1);
    const ScreenGrid grid(r.out);
    EXPECT_NE(grid.row_text(20).find("SCSI command error."), std::string::npos) << grid.dump();
    EXPECT_EQ(grid.text_at(10, 20, 9), "DUMP data") << grid.dump();
    // tgt's answer to WRITE BUFFER: ILLEGAL REQUEST, invalid command
    // operation code (ASC 0x20 in byte 12), although tgt itself forgets it
    // before the failure report asks.
    EXPECT_EQ(grid.text_at(10, 22, 12), "70 00 05 00 ") << grid.dump();
    EXPECT_EQ(grid.text_at(10 + 12 * 3, 22, 3), "20 ") << grid.dump();
}

// A device that another run holds is not even logged in to: the run ends
// at once, naming the holder (here this test, holding the device's lock
// through a manager of its own, as a run does).
TEST_F(IscsiProgram, DeviceAnotherRunHoldsIsLeftAlone) {
    const Medium& m = media[0];
    Sandbox holder_box;
    use_lun(holder_box, m.lun);
    auto holder = std::make_unique<scsi::Manager>(hosts::read_manager_table(holder_box.dir() / "scsimgr.conf"));
    ASSERT_EQ(holder->claim(0, 5).kind, hosts::TargetClaim::Kind::taken);

    Sandbox sb;
    use_lun(sb, m.lun);
    sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 6)));
    const std::string before = medium_bytes(m.lun, uint64_t(m.areas[0]) * m.block_length, 4096);
    const RunResult w = sb.run({"fw.bin", "/KW", "/ID=5"});
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(end_line(w).find("[aspi_exec] Device don't connect."), std::string::npos) << ScreenGrid(w.out).dump();
    EXPECT_NE(w.err.find("target 0:5 is in use by process " + std::to_string(getpid()) + " (user root, /run/lock/orv7dl-"),
              std::string::npos)
        << w.err;
    EXPECT_NE(w.err.find("; nothing was sent to it"), std::string::npos) << w.err;
    EXPECT_TRUE(medium_bytes(m.lun, uint64_t(m.areas[0]) * m.block_length, 4096) == before);

    holder.reset();
    const RunResult again = sb.run({"fw.bin", "/KW", "/ID=5"});
    EXPECT_EQ(again.status, 0) << ScreenGrid(again.out).dump() << again.err;
}

// Last: it kills tgtd.
TEST_F(IscsiProgram, KilledTargetMidDiskWriteEndsWithASCSICodeInTime) {
    const Medium& m = media[2];
    Sandbox sb;
    use_lun(sb, m.lun);
    const std::string firmware = balanced_firmware(firmware_length, odc_offset, 5);
    sb.write("fw.bin", download_file(firmware));
    // Mark where the run's writes will land, and kill tgtd once some have.
    const uint64_t watched = uint64_t(m.areas[3]) * m.block_length;
    {
        std::fstream f(tgt_.image(m.lun),
                       std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(watched));
        f.write(std::string(4096, '\xEE').data(), 4096);
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> killed{false};
    std::thread killer([&] {
        while (!stop) {
            if (medium_bytes(m.lun, watched, 16) == firmware.substr(0, 16)) {
                kill(tgt_.tgtd, SIGKILL);
                killed = true;
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    // The failure report's sense request connects again, and may reach the
    // dying tgtd's listening socket: libiscsi then keeps the few bytes of a
    // login that never ends, which a sanitizer build must not count.
    sb.write("lsan.supp", "leak:libiscsi.so\n");
    const std::string lsan = "suppressions=" + (sb.dir() / "lsan.supp").string() + ":print_suppressions=0";
    setenv("LSAN_OPTIONS", lsan.c_str(), 1);
    const auto start = Clock::now();
    const RunResult w = sb.run({"fw.bin", "/KW", "/ID=5"}, {}, "C", 120s);
    const auto took = Clock::now() - start;
    unsetenv("LSAN_OPTIONS");
    stop = true;
    killer.join();

    ASSERT_TRUE(killed) << "the disk write ended before tgtd could be killed: " << end_line(w);
    EXPECT_FALSE(w.timed_out);
    EXPECT_LT(took, 30s);
    EXPECT_EQ(w.status, 1) << w.err;
    EXPECT_NE(end_line(w).find("[disk_write] SCSI command error."), std::string::npos) << ScreenGrid(w.out).dump();
    EXPECT_EQ(ScreenGrid(w.out).text_at(10, 20, 9), "DUMP data");
}

}  // namespace
}  // namespace orv7::test

namespace orv7::test {
namespace {

// --list against tgtd: every LUN answers as a disk of its size, the
// supported media by name, the other size as unknown.
TEST_F(IscsiProgram, ListShowsEveryLunAndItsMedium) {
    Sandbox sb;
    std::string table = "adapter 0 iscsi\n";
    for (const Medium& m : media) table += "target 0:" + std::to_string(m.lun) + " iscsi " + tgt_.url(m.lun) + "\n";
    table += "target 0:" + std::to_string(other_size_lun) + " iscsi " + tgt_.url(other_size_lun) + "\n";
    sb.write_table(table);
    const RunResult r = sb.run_as_is({"--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const Medium& m : media) {
        const std::string head = "adapter 0 target " + std::to_string(m.lun) + " (iscsi): ";
        const std::size_t at = r.out.find(head);
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(", ready, "), std::string::npos) << line;
        EXPECT_NE(line.find(" x " + std::to_string(m.block_length) + " bytes, medium " + m.label + " MB"),
                  std::string::npos)
            << line;
    }
    EXPECT_NE(r.out.find("medium unknown"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orv7::test
