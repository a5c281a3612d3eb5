// The built program against the tgtd that tgt_iscsi.sh runs (see
// iscsi_backend_test.cpp for what the script passes): the disk jobs on every
// medium, with and without --verify, a medium of another size, a download
// the target refuses, a device another run holds (also through a lock file
// another user made or holds), credentials kept out of everything shown, a
// portal that never answers, and the target killed in the middle of a disk
// write.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/transfer_fixture.h"
#include "hosts/factories.h"
#include "hosts/manager_table.h"
#include "hosts/opcodes.h"
#include "scsi/reservations.h"
#include "integration/tgt_target.h"
#include "scsi/manager.h"
#include "support/other_user.h"
#include "support/run.h"
#include "support/screen_grid.h"
#include "support/media_refusal.h"
#include "support/silent_portal.h"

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

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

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

    // The device's lock file: in /run/lock, named from portal, target name
    // and LUN (':' written as %3A).
    fs::path lock_file(int lun) const {
        auto escaped = [](std::string text) {
            for (std::size_t at; (at = text.find(':')) != std::string::npos;) text.replace(at, 1, "%3A");
            return text;
        };
        return fs::path("/run/lock") /
               ("orv7dl-" + escaped(tgt_.portal) + "-" + escaped(tgt_.iqn) + "-" + std::to_string(lun) + ".lock");
    }

    // Another initiator of the same LUN: a backend of its own, with a lock
    // folder of its own, holding target 5 as a run does.
    struct OtherInitiator {
        Sandbox box;
        std::unique_ptr<hosts::Backend> backend;
        // One command of no data to target 5.
        hosts::RequestBlock send(uint8_t opcode) {
            hosts::RequestBlock request = scsi::plain_request(0, 5, opcode);
            backend->execute(request, {}, std::chrono::seconds(10));
            return request;
        }
    };
    std::unique_ptr<OtherInitiator> other_initiator(int lun) const {
        auto other = std::make_unique<OtherInitiator>();
        use_lun(other->box, lun);
        const fs::path locks = other->box.dir() / "locks";
        fs::create_directory(locks);
        fs::permissions(locks, fs::perms::owner_all);
        const hosts::ManagerTable table = hosts::read_manager_table(other->box.dir() / "scsimgr.conf");
        other->backend = hosts::make_iscsi_backend(table.adapters.at(0), table, locks);
        EXPECT_EQ(other->backend->claim(5).kind, hosts::TargetClaim::Kind::taken);
        return other;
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
    expect_media_not_supported(sb, "fw.bin");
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
    EXPECT_NE(w.err.find("target 0:5 is in use by process " + std::to_string(getpid()) + " (user root, " +
                         lock_file(m.lun).string() + ")"),
              std::string::npos)
        << w.err;
    EXPECT_NE(w.err.find("; nothing was sent to it"), std::string::npos) << w.err;
    EXPECT_TRUE(medium_bytes(m.lun, uint64_t(m.areas[0]) * m.block_length, 4096) == before);

    holder.reset();
    const RunResult again = sb.run({"fw.bin", "/KW", "/ID=5"});
    EXPECT_EQ(again.status, 0) << ScreenGrid(again.out).dump() << again.err;
}

// Two spellings of one portal (127.0.0.1 and 127.1) are one device: while
// a run holds it through the first (this test's manager, as a run does),
// a run through the second is refused before it sends anything, naming the
// holder and the one lock file both spellings share.
TEST_F(IscsiProgram, TwoSpellingsOfOnePortalAreOneDevice) {
    const Medium& m = media[0];
    ASSERT_TRUE(tgt_.portal.starts_with("127.0.0.1:")) << tgt_.portal;
    const std::string other_spelling =
        "iscsi://127.1" + tgt_.portal.substr(tgt_.portal.find(':')) + "/" + tgt_.iqn + "/" + std::to_string(m.lun);
    Sandbox holder_box;
    use_lun(holder_box, m.lun);
    auto holder = std::make_unique<scsi::Manager>(hosts::read_manager_table(holder_box.dir() / "scsimgr.conf"));
    ASSERT_EQ(holder->claim(0, 5).kind, hosts::TargetClaim::Kind::taken);

    Sandbox sb;
    sb.write_table("adapter 0 iscsi\ntarget 0:5 iscsi " + other_spelling + "\nlog 0 commands.log\n");
    sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 13)));
    const std::string before = medium_bytes(m.lun, uint64_t(m.areas[0]) * m.block_length, 4096);
    const RunResult refused = sb.run({"fw.bin", "/KW", "/ID=5"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(end_line(refused).find("[aspi_exec] Device don't connect."), std::string::npos)
        << ScreenGrid(refused.out).dump();
    EXPECT_EQ(refused.err, "orv7dl: target 0:5 is in use by process " + std::to_string(getpid()) + " (user root, " +
                               lock_file(m.lun).string() + "); nothing was sent to it\n");
    EXPECT_TRUE(!sb.exists("commands.log") || sb.read("commands.log").empty()) << sb.read("commands.log");
    EXPECT_TRUE(medium_bytes(m.lun, uint64_t(m.areas[0]) * m.block_length, 4096) == before);

    // The holder gone, the other spelling reaches the device.
    holder.reset();
    const RunResult again = sb.run({"fw.bin", "/KW", "/ID=5"});
    EXPECT_EQ(again.status, 0) << ScreenGrid(again.out).dump() << again.err;
}

// A device that is not the one the line pins is refused after it said who
// it is, with the one line of what it answered and what the table expects
// (not a second one as if no device had answered), and no job command.
TEST_F(IscsiProgram, DeviceOtherThanThePinnedOneIsRefusedWithOneLine) {
    const Medium& m = media[1];
    Sandbox sb;
    sb.write_table("adapter 0 iscsi\ntarget 0:5 iscsi " + tgt_.url(m.lun) +
                   " expect-serial=NOT-THIS-ONE\nlog 0 commands.log\n");
    sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 14)));
    const std::string before = medium_bytes(m.lun, uint64_t(m.areas[0]) * m.block_length, 4096);
    const RunResult r = sb.run({"fw.bin", "/KW", "/ID=5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(end_line(r).find("[aspi_exec] Device don't connect."), std::string::npos) << ScreenGrid(r.out).dump();
    EXPECT_TRUE(r.err.starts_with("orv7dl: target 0:5 is refused: it answers as expect-type=")) << r.err;
    EXPECT_TRUE(r.err.ends_with("; the table expects expect-serial=NOT-THIS-ONE; no job command was sent to it\n"))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(!sb.exists("commands.log") || sb.read("commands.log").empty()) << sb.read("commands.log");
    EXPECT_TRUE(medium_bytes(m.lun, uint64_t(m.areas[0]) * m.block_length, 4096) == before);
}

// Another initiator (another host: its own session, and locks of its own)
// holds the device's reservation.  A run is refused by the device before any
// job command (code 25); once the other releases it, a run reserves it for
// its job and releases it at the end; with no-reserve it sends neither.
TEST_F(IscsiProgram, ReservationOfAnotherInitiatorRefusesTheRunBeforeAnyJobCommand) {
    const Medium& m = media[2];
    std::unique_ptr<OtherInitiator> other = other_initiator(m.lun);
    ASSERT_FALSE(HasFailure());
    const hosts::RequestBlock reserve = other->send(hosts::opcode::reserve6);
    ASSERT_EQ(reserve.request_status(), hosts::status_done);
    ASSERT_EQ(reserve.target_status(), hosts::target_good);

    Sandbox sb;
    sb.write_table("adapter 0 iscsi\ntarget 0:5 iscsi " + tgt_.url(m.lun) + "\nlog 0 commands.log\n");
    sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 9)));
    const std::string before = medium_bytes(m.lun, uint64_t(m.areas[0]) * m.block_length, 4096);
    const RunResult refused = sb.run({"fw.bin", "/KW", "/ID=5"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(end_line(refused).find("[aspi_exec] Device don't connect."), std::string::npos)
        << ScreenGrid(refused.out).dump();
    EXPECT_NE(refused.err.find("target 0:5 is reserved by another initiator; no job command was sent to it"),
              std::string::npos)
        << refused.err;
    // The RESERVE alone went out: no failure report's REQUEST SENSE either.
    EXPECT_EQ(sb.read("commands.log"), "0:5 160000000000 none 0 status=18\n");
    EXPECT_TRUE(medium_bytes(m.lun, uint64_t(m.areas[0]) * m.block_length, 4096) == before);

    const RunResult listed = sb.run_as_is({"--list"}, {}, "C", 60s);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(", reserved by another initiator\n"), std::string::npos) << listed.out;

    ASSERT_EQ(other->send(hosts::opcode::release6).target_status(), hosts::target_good);
    other.reset();

    sb.write("commands.log", "");
    const RunResult held = sb.run_as_is({"fw.bin", "/KW", "/ID=5", "--output=json"}, {}, "C", 60s);
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_NE(held.out.find("\"reservation\":\"held\""), std::string::npos) << held.out;
    const std::string log = sb.read("commands.log");
    EXPECT_TRUE(log.starts_with("0:5 160000000000 none 0 good\n")) << log;
    EXPECT_TRUE(log.ends_with("0:5 170000000000 none 0 good\n")) << log;

    sb.write_table("adapter 0 iscsi\ntarget 0:5 iscsi " + tgt_.url(m.lun) + " no-reserve\nlog 0 commands.log\n");
    sb.write("commands.log", "");
    const RunResult off = sb.run_as_is({"fw.bin", "/KW", "/ID=5", "--output=json"}, {}, "C", 60s);
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_NE(off.out.find("\"reservation\":\"off\""), std::string::npos) << off.out;
    const std::string plain_log = sb.read("commands.log");
    EXPECT_EQ(plain_log.find("0:5 16"), std::string::npos) << plain_log;
    EXPECT_EQ(plain_log.find("0:5 17"), std::string::npos) << plain_log;
}

// An ending signal while the device is reserved: the run waits for the
// command in flight (here held up by a stopped target), releases the
// device, and then dies of the signal; its record says the reservation was
// held and released, and another initiator may reserve it at once.
TEST_F(IscsiProgram, EndingSignalReleasesTheReservationAfterTheCommandInFlight) {
    const Medium& m = media[3];
    Sandbox sb;
    sb.write_table("adapter 0 iscsi\ntarget 0:5 iscsi " + tgt_.url(m.lun) + "\nlog 0 commands.log\n");
    sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 12)));
    const pid_t run = fork();
    if (run == 0) {
        if (chdir(sb.dir().c_str()) != 0) _exit(127);
        const int out = ::open("record.json", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (out < 0 || null < 0) _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(null, STDIN_FILENO);
        execl(ORV7DL_PATH, ORV7DL_PATH, "fw.bin", "/KW", "/ID=5", "--output=json", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(run, 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{tgt_.tgtd};
    const auto until = Clock::now() + 20s;
    while (read_text(sb.dir() / "commands.log").find("0:5 160000000000 none 0 good\n") == std::string::npos && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(kill(tgt_.tgtd, SIGSTOP), 0);
    ASSERT_EQ(kill(run, SIGTERM), 0);
    std::this_thread::sleep_for(500ms);
    int status = 0;
    EXPECT_EQ(waitpid(run, &status, WNOHANG), 0) << "the run did not wait for the command in flight";
    kill(tgt_.tgtd, SIGCONT);
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const std::string log = sb.read("commands.log");
    EXPECT_TRUE(log.ends_with("0:5 170000000000 none 0 good\n")) << log;
    const std::string record = sb.read("record.json");
    EXPECT_NE(record.find("\"reservation\":\"held\""), std::string::npos) << record;
    EXPECT_NE(record.find("ended by signal 15"), std::string::npos) << record;

    // Free for another initiator.
    std::unique_ptr<OtherInitiator> other = other_initiator(m.lun);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(other->send(hosts::opcode::reserve6).target_status(), hosts::target_good);
    other->send(hosts::opcode::release6);
}

// The other user makes the device's lock file before any run; run A (this
// test's manager, holding the device as a run does) locks it; the user then
// tries to delete it; run B must find A's lock, not make a lock of its own.
TEST_F(IscsiProgram, LockFileAnotherUserMadeLetsNoSecondRunIn) {
    const Medium& m = media[1];
    const fs::path lock = lock_file(m.lun);
    fs::remove(lock);
    ASSERT_EQ(other_user_status([&] { return ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644) >= 0 ? 0 : 1; }), 0);
    ASSERT_EQ(owner_of(lock), other_user);

    Sandbox holder_box;
    use_lun(holder_box, m.lun);
    auto a = std::make_unique<scsi::Manager>(hosts::read_manager_table(holder_box.dir() / "scsimgr.conf"));
    ASSERT_EQ(a->claim(0, 5).kind, hosts::TargetClaim::Kind::taken);
    EXPECT_EQ(owner_of(lock), 0u) << "run A's own file stands at the name now";
    EXPECT_NE(other_user_status([&] { return ::unlink(lock.c_str()) == 0 ? 0 : 1; }), 0)
        << "and the other user cannot delete it";

    Sandbox sb;
    use_lun(sb, m.lun);
    sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 8)));
    const std::string before = medium_bytes(m.lun, uint64_t(m.areas[0]) * m.block_length, 4096);
    const RunResult b = sb.run({"fw.bin", "/KW", "/ID=5"});
    EXPECT_EQ(b.status, 1);
    EXPECT_NE(end_line(b).find("[aspi_exec] Device don't connect."), std::string::npos) << ScreenGrid(b.out).dump();
    EXPECT_NE(b.err.find("target 0:5 is in use by process " + std::to_string(getpid()) + " (user root, " +
                         lock.string() + "); nothing was sent to it"),
              std::string::npos)
        << b.err;
    EXPECT_TRUE(medium_bytes(m.lun, uint64_t(m.areas[0]) * m.block_length, 4096) == before) << "B wrote nothing";
    a.reset();
}

// A lock file of the other user's: held by them, the device is in use and
// the line names them; not held, it is replaced and the run goes on.
TEST_F(IscsiProgram, LockFileOfAnotherUserIsInUseOrReplaced) {
    const Medium& m = media[3];
    const fs::path lock = lock_file(m.lun);
    fs::remove(lock);
    Sandbox sb;
    use_lun(sb, m.lun);
    sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 9)));
    {
        const OtherUsersHolder holder(lock, O_EXCL);
        ASSERT_TRUE(holder.holding());
        const RunResult held = sb.run({"fw.bin", "/KW", "/ID=5"});
        EXPECT_EQ(held.status, 1);
        EXPECT_NE(end_line(held).find("[aspi_exec] Device don't connect."), std::string::npos);
        const std::string user = getpwuid(other_user) ? getpwuid(other_user)->pw_name : std::to_string(other_user);
        EXPECT_NE(held.err.find("target 0:5 is in use by process " + std::to_string(holder.pid()) + " (user " + user + ", " +
                                lock.string() + ")"),
                  std::string::npos)
            << held.err;
        EXPECT_EQ(owner_of(lock), other_user) << "a held file is left alone";
    }
    // Nobody holds it now: the run replaces it with its own and goes on.
    const RunResult w = sb.run({"fw.bin", "/KW", "/ID=5"});
    EXPECT_EQ(w.status, 0) << ScreenGrid(w.out).dump() << w.err;
    EXPECT_EQ(owner_of(lock), 0u);
}

// Credentials in any form (a password holding "@" or "/", or given as
// arguments) appear nowhere: not on the screen, standard error, the run
// record or in a lock file's name.
TEST_F(IscsiProgram, CredentialsAppearNowhere) {
    const std::string secrets[] = {"alice", "pa@ss/w0rd", "ss/w0rd", "w0rd", "bob", "hunter2", "target_user",
                                   "target_password"};
    const std::string iqn_and_lun = "/" + tgt_.iqn + "/1";
    const std::string urls[] = {
        "iscsi://alice%pa@ss/w0rd@" + tgt_.portal + iqn_and_lun,
        "iscsi://" + tgt_.portal + iqn_and_lun + "?target_user=bob&target_password=hunter2",
        // Unreadable: no LUN.
        "iscsi://alice%pa@ss/w0rd@" + tgt_.portal + "/" + tgt_.iqn,
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(&url - urls);
        Sandbox sb;
        sb.write_table("adapter 0 iscsi\ntarget 0:5 iscsi " + url + "\n");
        sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 10)));
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"fw.bin", "/KW", "/ID=5"},
              std::vector<std::string>{"fw.bin", "/KW", "/ID=5", "--output=json"}, {"--list"}}) {
            const RunResult r = sb.run_as_is(words, {}, "C", 60s);
            if (&url == &urls[0] && words.size() == 3) {
                EXPECT_EQ(r.status, 0) << "a password holding \"@\" and \"/\" is read as one\n" << r.err;
            }
            if (&url == &urls[2]) {
                EXPECT_TRUE(r.err.starts_with("scsimgr.conf:2: target 0:5: ")) << r.err;
            }
            for (const std::string& secret : secrets) {
                EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in\n" << r.out;
                EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
            }
        }
        for (const auto& e : fs::directory_iterator("/run/lock"))
            for (const std::string& secret : secrets)
                EXPECT_EQ(e.path().filename().string().find(secret), std::string::npos) << e.path();
    }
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

namespace orv7::test {
namespace {

// A portal that takes the connection and never says a word (a listening
// socket nobody serves): the login gives up after the table's login
// timeout, the run says so while it waits and why it ended, and ends with a
// device failure code at once, not after every command has waited as long.
TEST(SilentPortal, DiskJobsEndWithinTheLoginTimeoutWithTheReason) {
    const SilentPortal listener(16);
    ASSERT_TRUE(listener.listening());
    const std::string portal = listener.portal();

    Sandbox sb;
    sb.write_table("adapter 0 iscsi\ntarget 0:5 iscsi iscsi://" + portal + "/iqn.2026-01.test:silent/1\n"
                   "timeout login 2s\n");
    sb.write("fw.bin", download_file(balanced_firmware(firmware_length, odc_offset, 12)));
    const std::vector<std::string> jobs[] = {{"fw.bin", "/KW", "/ID=5"}, {"out.BIN", "/KR1", "/NA", "/ID=5"}};
    for (const auto& words : jobs) {
        SCOPED_TRACE(words[1]);
        const auto start = Clock::now();
        const RunResult r = sb.run(words, {}, "C", 60s);
        const auto took = Clock::now() - start;
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(took, 12s) << "one login timeout, not one per command";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(end_line(r).find("This media don't support."), std::string::npos) << end_line(r);
        EXPECT_NE(end_line(r).find("[aspi_exec] Device don't connect."), std::string::npos) << end_line(r);
        EXPECT_NE(r.err.find("waiting for the iSCSI portal " + portal + " to answer"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the portal " + portal + " did not answer the login within 2 s (timeout login)"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(sb.exists("out.BIN"));
    }
    for (const auto& e : fs::directory_iterator("/run/lock"))
        if (e.path().filename().string().find("silent") != std::string::npos) fs::remove(e.path());
}

}  // namespace
}  // namespace orv7::test
