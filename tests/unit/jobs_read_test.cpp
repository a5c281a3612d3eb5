// The jobs that read from a device (upload, disk read) on the emulated bus,
// run in-process: the cases an end-to-end run cannot reach cheaply.
#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "driver/program.h"
#include "console/banners.h"
#include "state/records.h"
#include "state/settings.h"
#include "image/transfer.h"
#include "image/writers.h"
#include "jobs/jobs.h"
#include "platform/process_end.h"
#include "scsi/commands.h"
#include "scsi_bus_fixture.h"

namespace orv7::test {
namespace {

class ReadJobs : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        enter_folder();
        names = state::default_names();
        console::get_date_text(records().clock);
        console::get_time_text(records().clock);
    }
    // The exit status the job ended with, or -1 when it returned.
    int run_job(jobs::EntryPoint job) {
        return end_of([&] { job(engine()); }).status;
    }
public:
    void upload_settings() {
        settings.job_type = state::job_upload;
        settings.scsi_id = 4;
        settings.fast_mode = 1;
        settings.write_header = 1;
        settings.skip_below_vector = 1;
        settings.binary_output = 1;
        settings.revision_given = 1;
        settings.firmware_revision = {' ', ' ', ' ', 'A', '\0'};
        names.output_names = {"up.S28", "up.BIN"};
    }
    void disk_read_settings() {
        settings.job_type = state::job_disk_read;
        settings.scsi_id = 5;
        settings.fast_mode = 1;
        settings.no_srec_output = 1;
        settings.binary_output = 1;
        settings.write_header = 1;
        settings.skip_below_vector = 1;
        settings.step_size = 512;
        settings.revision_given = 1;
        settings.firmware_revision = {' ', ' ', ' ', 'A', '\0'};
        names.output_names[1] = "out.BIN";
    }
};

// A file system that takes no more than `bytes` bytes of a file (32: the
// 64-byte header write comes up short).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes = 32) {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

TEST_F(ReadJobs, ShortHeaderWriteEndsWithCode8AndTheJobsTag) {
    struct Case {
        const char* tag;
        void (*settings)(ReadJobs&);
        jobs::EntryPoint job;
    };
    const Case cases[] = {
        {"[up_load]", [](ReadJobs& t) { t.upload_settings(); }, jobs::up_load},
        {"[disk_read]", [](ReadJobs& t) { t.disk_read_settings(); }, jobs::disk_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        fresh();
        names = state::default_names();
        console::get_date_text(records().clock);
        use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\n");
        c.settings(*this);
        int status;
        {
            FileSizeLimit limit;
            status = run_job(c.job);
        }
        EXPECT_EQ(status, 1);
        EXPECT_NE(screen().find(std::string(c.tag) + " Error occurred in data write."), std::string::npos);
        EXPECT_TRUE(hidden_files(dir).empty());
        EXPECT_FALSE(fs::exists(dir / "up.BIN"));
        EXPECT_FALSE(fs::exists(dir / "out.BIN"));
    }
}

// The binary output goes to its file in batches: a write that fails in the
// middle of the image, or with the last batch, still ends the run with the
// writer's code 8 and tag, and the earlier file stays.  Without a failure
// the file holds every block once, in order.
TEST_F(ReadJobs, BinaryOutputInBatchesFailsAsEachWriteDid) {
    struct Case {
        const char* name;
        rlim_t limit;   // 0: none
    };
    const Case cases[] = {
        {"fails in the first batch", 64 + 1000},
        {"fails in a later batch", 64 + 3 * 65536 + 512},
        {"fails with the last, short batch", 64 + 0x78000 - 256},
        {"no failure", 0},
    };
    // Bytes that differ from block to block, with the ODC part (up to
    // 0x60000) and the whole image each summing to zero in words, as the
    // disk read checks.
    const std::string firmware = [&] {
        std::string f(0x78000, '\0');
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = char((i * 131) ^ (i >> 8));
        auto balance = [&](std::size_t end) {
            f[end - 2] = f[end - 1] = 0;
            uint32_t sum = 0;
            for (std::size_t i = 0; i < end; i += 2) sum += uint32_t(uint8_t(f[i]) << 8 | uint8_t(f[i + 1]));
            const uint16_t fix = uint16_t(0u - sum);
            f[end - 2] = char(fix >> 8);
            f[end - 1] = char(fix);
        };
        balance(0x60000 - 0x8000);
        balance(f.size());
        return f;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        names = state::default_names();
        console::get_date_text(records().clock);
        write_text(dir / "out.BIN", "earlier");
        use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\n");
        disk_read_settings();
        settings.step_size = 256;
        {
            // The image in area 1 (LBA 100), through the medium file.
            // 64 KiB at a time; the image ends half-way through the last piece.
            for (std::size_t at = 0; at < firmware.size(); at += 65536) {
                const std::size_t piece = std::min<std::size_t>(65536, firmware.size() - at);
                std::memcpy(image(), firmware.data() + at, piece);
                ASSERT_EQ(scsi::write10(aspi, 5, uint32_t(100 + at / 512), uint32_t(piece / 512), 512), 0);
            }
        }
        int status;
        if (c.limit != 0) {
            FileSizeLimit limit(c.limit);
            status = run_job(jobs::disk_read);
        } else {
            status = run_job(jobs::disk_read);
        }
        if (c.limit != 0) {
            EXPECT_EQ(status, 1);
            EXPECT_NE(screen().find("[save_bin] Error occurred in data write."), std::string::npos) << screen();
            EXPECT_EQ(read_text(dir / "out.BIN"), "earlier");
        } else {
            ASSERT_EQ(status, -1) << screen();
            const std::string out = read_text(dir / "out.BIN");
            ASSERT_EQ(out.size(), 64 + firmware.size());
            EXPECT_TRUE(out.substr(64) == firmware);
        }
        EXPECT_TRUE(hidden_files(dir).empty());
    }
}

TEST_F(ReadJobs, ImageSmallerThanOneBlockStillWritesTheOutputs) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 bus/commands.log\n");
    upload_settings();
    settings.rom_size = settings.vector_address + 0x80;
    ASSERT_EQ(run_job(jobs::up_load), -1);
    EXPECT_EQ(read_text(dir / "up.S28"), "");
    const std::string bin = read_text(dir / "up.BIN");
    ASSERT_EQ(bin.size(), 64u);
    EXPECT_EQ(bin.substr(0, 8), "DOWNLOAD");
    // The wait's test, the readying commands and the probe: no block read.
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4].substr(0, 24), "0:4 F10000057FF000001000");
}

TEST_F(ReadJobs, OdcProbeAddressWrapsTo24Bits) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 bus/commands.log\n");
    upload_settings();
    settings.odc_address = 0;
    settings.rom_size = 0x8100;
    ASSERT_EQ(run_job(jobs::up_load), -1);
    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4].substr(0, 24), "0:4 F10000FF7FF000001000") << lines[4];
}

TEST_F(ReadJobs, NoDeviceUploadRunsOnWithoutAnswers) {
    use_table("adapter 0 emulated bus\nlog 0 bus/commands.log\n");
    upload_settings();
    settings.no_device = 1;
    settings.rom_size = 0x10000;
    ASSERT_EQ(run_job(jobs::up_load), -1) << screen();
    const std::string bin = read_text(dir / "up.BIN");
    EXPECT_EQ(bin.substr(64), std::string(0x8000, '\0'));
    // One unit test ended the wait; two more and the sense request ready
    // the device; then the probe.
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 5u + 0x8000 / 256);
    EXPECT_EQ(lines[0].substr(0, 16), "0:4 000000000000");
    EXPECT_EQ(lines[3].substr(0, 6), "0:4 03");
    EXPECT_EQ(lines[4].substr(0, 6), "0:4 F1");
}

TEST_F(ReadJobs, DiskReadWithoutBinaryOutputReadsEveryBlockAndWritesNothing) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\nlog 0 bus/commands.log\n");
    disk_read_settings();
    settings.binary_output = 0;
    settings.disk_area = 3;
    ASSERT_EQ(run_job(jobs::disk_read), -1) << screen();
    int reads = 0;
    for (const auto& l : log_lines())
        if (l.substr(4, 2) == "28") ++reads;
    EXPECT_EQ(reads, 960);
    EXPECT_FALSE(fs::exists(dir / "out.BIN"));
    EXPECT_TRUE(hidden_files(dir).empty());
    EXPECT_NE(log_lines().back().find("28000003C77C00000100"), std::string::npos)
        << "last read of area 3 at 246717 + 959: " << log_lines().back();
}

TEST_F(ReadJobs, DiskReadByLbaIgnoresTheArea) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\nlog 0 bus/commands.log\n");
    disk_read_settings();
    settings.read_by_lba = 1;
    settings.disk_area = 4;
    settings.rom_size = 0x8400;
    ASSERT_EQ(run_job(jobs::disk_read), -1) << screen();
    std::vector<std::string> reads;
    for (const auto& l : log_lines())
        if (l.substr(4, 2) == "28") reads.push_back(l.substr(4, 20));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], "28000000C04000000100");
    EXPECT_EQ(reads[1], "28000000C04100000100");
}

}  // namespace
}  // namespace orv7::test
