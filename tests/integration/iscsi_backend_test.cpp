// The iscsi backend against a real iSCSI target, through a manager built
// from a table: a tgtd that tgt_iscsi.sh starts on 127.0.0.1 with one
// target and five LUNs backed by sparse files, four of them sized as the MO
// media.  The script passes:
//   ORV7_ISCSI_PORTAL  127.0.0.1:PORT
//   ORV7_ISCSI_IQN     the target's name
//   ORV7_ISCSI_MEDIA   the folder of the backing files lunN.img
//   ORV7_TGTD_PID      tgtd's process id (stopped and killed by some tests)
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "console/reasons.h"
#include "scsi/manager.h"
#include "hosts/manager_table.h"
#include "hosts/request_block.h"
#include "integration/tgt_target.h"
#include "support/request_result.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orv7::hosts::RequestBlock;
using Bytes = std::vector<uint8_t>;

namespace {

// Allocations made meanwhile are not reported as leaks: libiscsi does not
// release its record of a connect that ends before the login does.
struct LeaksOfTheLibraryExpected {
    LeaksOfTheLibraryExpected() {
#ifdef __SANITIZE_ADDRESS__
        __lsan_disable();
#endif
    }
    ~LeaksOfTheLibraryExpected() {
#ifdef __SANITIZE_ADDRESS__
        __lsan_enable();
#endif
    }
};

struct Medium {
    int lun;
    uint32_t blocks;
    uint32_t block_length;
    uint32_t area;   // the first firmware area's LBA (any free spot for the odd one)
};
const Medium media[] = {
    {1, 248826, 512, 100}, {2, 446325, 512, 100}, {3, 1041500, 512, 100}, {4, 310352, 2048, 28}, {5, 100000, 512, 100},
};

using orv7::test::Result;
using orv7::test::TgtTarget;
constexpr Result good{1, 0, 0};

Bytes rw10(uint8_t opcode, uint32_t lba, uint16_t blocks) {
    return {opcode, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}
const Bytes read_capacity = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes request_sense = {0x03, 0, 0, 0, 0xFF, 0};
const Bytes test_unit_ready = {0x00, 0, 0, 0, 0, 0};

uint32_t be32(const Bytes& b, std::size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    uint32_t x = 0x9E3779B9u * (seed + 1);
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = uint8_t(x);
    }
    return b;
}

class IscsiTarget : public ::testing::Test {
protected:
    void SetUp() override {
        const auto target = TgtTarget::from_environment();
        if (!target) GTEST_SKIP() << "run by tgt_iscsi.sh";
        tgt_ = *target;
        std::string pattern = (fs::temp_directory_path() / "orv7-iscsi-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::vector<std::pair<int, std::string>> targets;
        for (const auto& m : media) targets.push_back({m.lun, url(m.lun)});
        make_manager(targets);
    }

    void TearDown() override {
        manager_.reset();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    std::string url(int lun) const { return tgt_.url(lun); }

    // Adapter 2 is the iSCSI adapter; `more` adds lines (timeouts).
    void make_manager(const std::vector<std::pair<int, std::string>>& targets, const std::string& more = "") {
        std::ofstream table(dir_ / "scsimgr.conf");
        table << "adapter 2 iscsi\n";
        for (const auto& [id, u] : targets) table << "target 2:" << id << " iscsi " << u << "\n";
        table << more;
        table.close();
        std::filesystem::permissions(dir_ / "scsimgr.conf", std::filesystem::perms(0644));
        manager_.reset();
        // What the backend says goes where the driver sends it: a reason line.
        manager_ = std::make_unique<orv7::scsi::Manager>(orv7::hosts::read_manager_table(dir_ / "scsimgr.conf"),
                                                         [](const std::string& line) { orv7::console::reason_line(line); });
    }

    Result run(int id, const Bytes& cdb, uint32_t length) {
        srb_ = orv7::test::request_for(2, uint8_t(id), cdb, length);
        if (data.size() < length) data.resize(length);
        manager_->execute(srb_, std::span<uint8_t>(data.data(), length));
        return orv7::test::result_of(srb_);
    }

    // Bytes of a LUN's backing file, as tgtd left them.
    Bytes medium_bytes(int lun, uint64_t offset, std::size_t n) const {
        std::ifstream in(tgt_.image(lun), std::ios::binary);
        in.seekg(std::streamoff(offset));
        Bytes b(n);
        in.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
        EXPECT_EQ(in.gcount(), std::streamsize(n));
        return b;
    }

    TgtTarget tgt_;
    fs::path dir_;
    std::unique_ptr<orv7::scsi::Manager> manager_;
    RequestBlock srb_;
    Bytes data;
};

TEST_F(IscsiTarget, ReportsTheCapacityOfEachMedium) {
    for (const auto& m : media) {
        SCOPED_TRACE(m.lun);
        data.assign(256, 0xEE);
        ASSERT_EQ(run(m.lun, read_capacity, 256), good);   // 8 of 256 bytes: a short answer is normal
        EXPECT_EQ(be32(data, 0), m.blocks - 1);
        EXPECT_EQ(be32(data, 4), m.block_length);
        EXPECT_EQ(data[8], 0xEE);
    }
}

TEST_F(IscsiTarget, WritesAndReadsBackEveryMedium) {
    for (const auto& m : media) {
        SCOPED_TRACE(m.lun);
        ASSERT_EQ(run(m.lun, read_capacity, 256), good);
        const uint16_t count = uint16_t(4096 / m.block_length);
        for (uint32_t lba : {m.area, m.blocks - count}) {
            const Bytes written = pattern(4096, unsigned(m.lun * 1000 + lba));
            data = written;
            ASSERT_EQ(run(m.lun, rw10(0x2A, lba, count), 4096), good);
            data.assign(4096, 0);
            ASSERT_EQ(run(m.lun, rw10(0x28, lba, count), 4096), good);
            EXPECT_EQ(data, written);
            EXPECT_EQ(medium_bytes(m.lun, uint64_t(lba) * m.block_length, 4096), written);
        }
        // Beyond the last block: ILLEGAL REQUEST, LBA out of range.
        EXPECT_EQ(run(m.lun, rw10(0x28, m.blocks, 1), m.block_length), (Result{4, 0, 2}));
        EXPECT_EQ(srb_.sense()[2] & 0x0F, 0x05);
        EXPECT_EQ(srb_.sense()[12], 0x21);
    }
}

TEST_F(IscsiTarget, TransferLongerThanTheRequestAllowsIsAnOverrunAndWritesNothing) {
    // 2048-byte blocks, but room for count x 512 bytes only.
    const Medium& m = media[3];
    ASSERT_EQ(run(m.lun, read_capacity, 256), good);
    data = pattern(1024, 7);
    EXPECT_EQ(run(m.lun, rw10(0x2A, 50, 2), 1024), (Result{4, 0x12, 0}));
    EXPECT_EQ(medium_bytes(m.lun, 50 * 2048, 4096), Bytes(4096, 0));
    EXPECT_EQ(run(m.lun, rw10(0x28, 50, 2), 1024), (Result{4, 0x12, 0}));
}

TEST_F(IscsiTarget, WriteBufferEndsWithIllegalRequestWhoseSenseIsKept) {
    const Bytes write_buffer = {0x3B, 0x05, 0x20, 0, 0, 0, 0, 0, 64, 0};
    data = pattern(64, 1);
    ASSERT_EQ(run(1, write_buffer, 64), (Result{4, 0, 2}));
    EXPECT_EQ(srb_.sense()[0] & 0x7F, 0x70);
    EXPECT_EQ(srb_.sense()[2] & 0x0F, 0x05);
    EXPECT_EQ(srb_.sense()[12], 0x20);   // invalid command operation code
    const Bytes reported(srb_.sense().begin(), srb_.sense().begin() + 18);

    // tgt forgets it at once; the backend answers the next REQUEST SENSE
    // with it, and after that the device's own (empty) sense.
    data.assign(255, 0);
    ASSERT_EQ(run(1, request_sense, 255), good);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 18), reported);
    data.assign(255, 0);
    ASSERT_EQ(run(1, request_sense, 255), good);
    EXPECT_EQ(data[2] & 0x0F, 0x00);
}

TEST_F(IscsiTarget, AnswersForTargetsThatAreNotThere) {
    make_manager({{1, url(1)}, {3, "iscsi://127.0.0.1:1/" + tgt_.iqn + "/1"}, {4, url(9)}});
    EXPECT_EQ(run(7, test_unit_ready, 0), (Result{0x82, 0, 0}));   // not in the table
    testing::internal::CaptureStderr();
    auto start = Clock::now();
    EXPECT_EQ(run(3, test_unit_ready, 0), (Result{4, 0x11, 0}));   // nothing listens there
    EXPECT_EQ(run(3, test_unit_ready, 0), (Result{4, 0x11, 0}));
    EXPECT_EQ(run(4, test_unit_ready, 0), (Result{4, 0x11, 0}));   // no such LUN
    EXPECT_LT(Clock::now() - start, 10s);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;   // once per target
    EXPECT_NE(err.find("127.0.0.1:1/"), std::string::npos) << err;
    EXPECT_EQ(run(1, test_unit_ready, 0), good);
}

TEST_F(IscsiTarget, UnresponsiveTargetEndsWithinTheTimeoutAndIsReachedAgainAfterwards) {
    make_manager({{1, url(1)}}, "timeout 0x00 2s\n");
    ASSERT_EQ(run(1, test_unit_ready, 0), good);
    ASSERT_EQ(kill(tgt_.tgtd, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{tgt_.tgtd};
    auto start = Clock::now();
    EXPECT_EQ(run(1, test_unit_ready, 0), (Result{4, 0x0B, 0}));
    auto took = Clock::now() - start;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 6s);
    // Stopped before anything is connected: connecting gives up in time too.
    // (libiscsi keeps a few bytes for a connect given up half way, which
    // the leak checker is told about.)
    start = Clock::now();
    make_manager({{1, url(1)}}, "timeout 0x00 2s\n");
    testing::internal::CaptureStderr();
    {
        LeaksOfTheLibraryExpected expected;
        EXPECT_EQ(run(1, test_unit_ready, 0), (Result{4, 0x11, 0}));
    }
    testing::internal::GetCapturedStderr();
    EXPECT_LT(Clock::now() - start, 6s);
    kill(tgt_.tgtd, SIGCONT);
    EXPECT_EQ(run(1, test_unit_ready, 0), good);
}

// Last: it kills tgtd.
TEST_F(IscsiTarget, KilledTargetMidWriteIsAHostAdapterFailureNotAHang) {
    ASSERT_EQ(run(3, read_capacity, 256), good);
    std::atomic<int> writes{0};
    std::thread killer([&] {
        while (writes.load() < 20) std::this_thread::sleep_for(1ms);
        kill(tgt_.tgtd, SIGKILL);
    });
    Result last = good;
    auto longest = Clock::duration::zero();
    const Bytes chunk = pattern(65536, 3);
    for (uint32_t i = 0; i < 100000 && last == good; ++i) {
        data = chunk;
        auto start = Clock::now();
        last = run(3, rw10(0x2A, 2000 + (i % 1000) * 128, 128), 65536);
        longest = std::max(longest, Clock::now() - start);
        ++writes;
    }
    killer.join();
    EXPECT_EQ(last.request, 4);
    EXPECT_TRUE(last.adapter == 0x13 || last.adapter == 0x11) << last;
    EXPECT_LT(longest, 10s);

    // The failure report's REQUEST SENSE finds nobody, at once.  (It may
    // reach the listening socket of the dying tgtd, and libiscsi keeps the
    // few bytes of a login that never ends.)
    testing::internal::CaptureStderr();
    auto start = Clock::now();
    {
        LeaksOfTheLibraryExpected expected;
        EXPECT_EQ(run(3, request_sense, 255), (Result{4, 0x11, 0}));
    }
    testing::internal::GetCapturedStderr();
    EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
