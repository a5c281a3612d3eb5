// The emulated bus on its own: the ORV7 device's download buffer and commit,
// memory reads, the MO drive's media, sense handling, fault rules and the
// command log.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>

#include "emulator/file_io.h"
#include "emulator/orv7_device.h"
#include "hosts/command_log.h"
#include "platform/late_failures.h"
#include "platform/paths.h"
#include "platform/test_seams.h"
#include "scsi/aspi.h"
#include "scsi/commands.h"
#include "scsi/failure_report.h"
#include "scsi_bus_fixture.h"
#include "support/failing_folder_flush.h"

namespace orv7::test {
namespace {

using namespace orv7::scsi;

std::string header(const char* date = "1995.01.01") {
    std::string h = std::string("DOWNLOAD") + date + " 00/0001";
    h.resize(64, ' ');
    return h;
}

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
    return v;
}

std::vector<uint8_t> bytes_of(const fs::path& path) {
    const std::string s = read_text(path);
    return {s.begin(), s.end()};
}

class Emulator : public BusTest {
protected:
    // Sends bytes into the device's buffer at `offset` in pieces of 256.
    void send(const uint8_t* data, std::size_t n, uint32_t offset = 0, uint8_t id = 4) {
        for (std::size_t done = 0; done < n; done += 256) {
            const std::size_t piece = std::min<std::size_t>(256, n - done);
            std::memcpy(image(), data + done, piece);
            ASSERT_EQ(write_buffer(aspi, id, 5, 0x20, uint32_t(offset + done), uint32_t(piece)), 0);
        }
    }
    void send(const std::string& s, uint32_t offset = 0) {
        send(reinterpret_cast<const uint8_t*>(s.data()), s.size(), offset);
    }
    void send(const std::vector<uint8_t>& v, uint32_t offset) { send(v.data(), v.size(), offset); }
    uint16_t commit(uint8_t id = 4) { return write_buffer(aspi, id, 5, 0, 0, 0); }
    std::vector<uint8_t> memory(uint32_t address, uint32_t length, uint8_t id = 4) {
        EXPECT_EQ(read_memory(aspi, id, 0, 0, address, length), 0);
        return head(length);
    }
    // The sense REQUEST SENSE delivers: key, ASC, ASCQ.
    std::array<uint8_t, 3> sense(uint8_t id = 4) {
        EXPECT_EQ(request_sense(aspi, id), 0);
        return {uint8_t(image()[2] & 0x0F), image()[12], image()[13]};
    }
    std::vector<std::string> files_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

using Sense = std::array<uint8_t, 3>;

TEST_F(Emulator, CommitSavesTheFirmwareAfterTheHeader) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    const auto firmware = pattern(3000, 1);
    send(header());
    send(firmware, 64);
    EXPECT_FALSE(fs::exists(dir / "bus/orv7-4.mem")) << "nothing is saved before the commit";
    EXPECT_EQ(memory(0, 16), std::vector<uint8_t>(16, 0xFF)) << "a blank device";
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(bytes_of(dir / "bus/orv7-4.mem"), firmware);
    // The device's lock file stays between runs; no temporary file is left.
    EXPECT_EQ(files_in(dir / "bus"), (std::vector<std::string>{".orv7-4.lock", "orv7-4.mem"}));
    EXPECT_EQ(memory(0, 256), std::vector<uint8_t>(firmware.begin(), firmware.begin() + 256));
    EXPECT_EQ(memory(2900, 200).back(), 0xFF) << "beyond the firmware the memory is blank";
    EXPECT_EQ(memory(2900, 100), std::vector<uint8_t>(firmware.begin() + 2900, firmware.end()));
    EXPECT_EQ(commit(), 0) << "a second commit has nothing to save";
    EXPECT_EQ(bytes_of(dir / "bus/orv7-4.mem"), firmware);
}

// Pieces may come in any order, overlap and leave gaps: the memory holds
// the last bytes sent to each address, zeros in the gaps.
TEST_F(Emulator, PiecesInAnyOrderMakeTheMemory) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=1M\n");
    const auto a = pattern(100000, 1), b = pattern(5000, 2), c = pattern(300, 3);
    send(header());
    send(a, 64 + 200000);   // after a gap
    send(b, 64);            // back to the start
    send(c, 64 + 4900);     // over the end of b and the gap after it
    send(b.data(), 1000, 64 + 200000 + 99000);   // over the end of a
    ASSERT_EQ(commit(), 0);
    std::vector<uint8_t> expected(300000, 0);
    std::copy(a.begin(), a.end(), expected.begin() + 200000);
    std::copy(b.begin(), b.end(), expected.begin());
    std::copy(c.begin(), c.end(), expected.begin() + 4900);
    std::copy(b.begin(), b.begin() + 1000, expected.begin() + 299000);
    EXPECT_EQ(bytes_of(dir / "bus/orv7-4.mem"), expected);
}

TEST_F(Emulator, CommitKeepsMemoryBeyondTheNewFirmware) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K\n");
    const auto old_memory = pattern(8192, 9);
    write_text(dir / "bus/orv7-4.mem", std::string(old_memory.begin(), old_memory.end()));
    const auto firmware = pattern(1000, 3);
    send(header());
    send(firmware, 64);
    EXPECT_EQ(commit(), 0);
    auto expected = old_memory;
    std::copy(firmware.begin(), firmware.end(), expected.begin());
    EXPECT_EQ(bytes_of(dir / "bus/orv7-4.mem"), expected);
}

// Replacing the memory file keeps what its owner set on it; a new one
// follows the umask.
TEST_F(Emulator, CommitKeepsThePermissionsOfTheStateFile) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K\n");
    const mode_t mask = ::umask(022);
    const auto mode_of = [&] {
        struct stat st {};
        EXPECT_EQ(::stat((dir / "bus/orv7-4.mem").c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    send(header());
    send(pattern(100, 1), 64);
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(mode_of(), 0644u);
    ASSERT_EQ(::chmod((dir / "bus/orv7-4.mem").c_str(), 0600), 0);
    send(header());
    send(pattern(100, 2), 64);
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(mode_of(), 0600u);
    EXPECT_EQ(bytes_of(dir / "bus/orv7-4.mem"), pattern(100, 2));
    ::umask(mask);
}

TEST_F(Emulator, VectorHeaderGoesToTheVectorArea) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    const auto vectors = pattern(0x4000, 5);
    send(header("7777777777"));
    send(vectors, 64);
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(bytes_of(dir / "bus/orv7-4.vec"), vectors);
    EXPECT_FALSE(fs::exists(dir / "bus/orv7-4.mem"));
    // A vector area has its size.
    send(header("7777777777"));
    send(pattern(0x8001, 1), 64);
    EXPECT_EQ(commit(), 2);
    EXPECT_EQ(sense(), (Sense{5, 0x1A, 0}));
    EXPECT_EQ(bytes_of(dir / "bus/orv7-4.vec"), vectors);
}

TEST_F(Emulator, BadHeaderIsRefused) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    std::string h = header();
    h[0] = 'S';
    send(h);
    send(pattern(512, 2), 64);
    EXPECT_EQ(commit(), 2);
    EXPECT_EQ(sense(), (Sense{5, 0x26, 0}));
    EXPECT_FALSE(fs::exists(dir / "bus/orv7-4.mem"));
    EXPECT_EQ(commit(), 0) << "the refused buffer is gone: nothing left to commit";
    EXPECT_EQ(sense(), (Sense{0, 0, 0}));
}

TEST_F(Emulator, CommitWithNothingReceivedIsANoOp) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 bus/commands.log\n");
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(files_in(dir / "bus"), (std::vector<std::string>{".orv7-4.lock", "commands.log"}));
    // A zero-length WRITE BUFFER with another buffer id is no commit.
    send(header());
    send(pattern(100, 4), 64);
    EXPECT_EQ(write_buffer(aspi, 4, 5, 0x20, 0, 0), 0);
    EXPECT_FALSE(fs::exists(dir / "bus/orv7-4.mem"));
    EXPECT_EQ(commit(), 0);
    EXPECT_TRUE(fs::exists(dir / "bus/orv7-4.mem"));
}

TEST_F(Emulator, UncommittedBufferIsNotSaved) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    send(header());
    send(pattern(512, 2), 64);
    restart();
    EXPECT_EQ(commit(), 0) << "the next run's device has received nothing";
    EXPECT_FALSE(fs::exists(dir / "bus/orv7-4.mem"));
    EXPECT_EQ(files_in(dir / "bus"), std::vector<std::string>{".orv7-4.lock"}) << "the buffer left no file behind";
}

TEST_F(Emulator, MemoryPersistsAcrossManagers) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\n");
    const auto firmware = pattern(5000, 8);
    send(header());
    send(firmware, 64);
    ASSERT_EQ(commit(), 0);
    const auto block = pattern(512, 6);
    std::memcpy(image(), block.data(), 512);
    ASSERT_EQ(write10(aspi, 5, 248825, 1), 0);
    restart();
    EXPECT_EQ(memory(4000, 1000), std::vector<uint8_t>(firmware.begin() + 4000, firmware.end()));
    ASSERT_EQ(read10(aspi, 5, 248825, 1), 0);
    EXPECT_EQ(head(512), block);
}

TEST_F(Emulator, MemoryPersistsAcrossProcesses) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    const auto firmware = pattern(4096, 11);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first run: its own manager, a download, and gone.
        int code = 1;
        try {
            restart();
            std::memcpy(image(), header().data(), 64);
            if (write_buffer(aspi, 4, 5, 0x20, 0, 64) == 0) {
                std::memcpy(image(), firmware.data(), firmware.size());
                if (write_buffer(aspi, 4, 5, 0x20, 64, 4096) == 0 && commit() == 0) code = 0;
            }
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    restart();
    EXPECT_EQ(memory(0, 4096), firmware);
}

// The step of a commit at which the child of the kill test stops itself.
int kill_at_step = -1;

// The header and firmware into device 4 and the commit, without gtest's
// macros (for a forked child); true when every command succeeded.
bool download(scsi::Aspi& aspi, const std::vector<uint8_t>& firmware) {
    std::memcpy(aspi.data.data(), header().data(), 64);
    if (write_buffer(aspi, 4, 5, 0x20, 0, 64) != 0) return false;
    std::memcpy(aspi.data.data(), firmware.data(), firmware.size());
    if (write_buffer(aspi, 4, 5, 0x20, 64, uint32_t(firmware.size())) != 0) return false;
    return write_buffer(aspi, 4, 5, 0, 0, 0) == 0;
}

// A run killed at any step of its commit leaves the memory file whole, old
// or new, and what it left under a temporary name is gone as soon as the
// next run takes the device.
TEST_F(Emulator, CommitKilledAtAnyStepLeavesOldOrNewMemoryAndNoLitter) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K\n");
    const auto old_memory = pattern(40000, 9);
    const auto firmware = pattern(1000, 3);
    auto new_memory = old_memory;
    std::copy(firmware.begin(), firmware.end(), new_memory.begin());
    const fs::path memory_file = dir / "bus/orv7-4.mem";

    struct Case {
        int step;
        const char* when;
        bool saved;
        std::vector<std::string> left;   // the folder just after the kill
    };
    const Case cases[] = {
        {0, "flushed, not yet named", false, {".orv7-4.lock", "orv7-4.mem"}},
        {1, "named beside the memory file", false, {".orv7-4.lock", ".orv7-4.mem.new", "orv7-4.mem"}},
        {2, "renamed into place", true, {".orv7-4.lock", "orv7-4.mem"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        write_bytes(memory_file, old_memory);
        aspi.manager.reset();   // the child's run takes the device
        kill_at_step = c.step;
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            platform::set_replacement_commit_step([](int step) {
                if (step == kill_at_step) ::raise(SIGKILL);
            });
            try {
                restart();
                download(aspi, firmware);
            } catch (...) {
            }
            _exit(3);   // not killed: the step was never reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        EXPECT_EQ(files_in(dir / "bus"), c.left);
        EXPECT_TRUE(bytes_of(memory_file) == (c.saved ? new_memory : old_memory));

        // The next run: the memory as the killed run left it, no litter.
        restart();
        EXPECT_EQ(test_unit_ready(aspi, 4), 0);
        EXPECT_EQ(files_in(dir / "bus"), (std::vector<std::string>{".orv7-4.lock", "orv7-4.mem"}));
        EXPECT_EQ(memory(0, 1000), c.saved ? firmware : std::vector<uint8_t>(old_memory.begin(), old_memory.begin() + 1000));
    }
}

// A state file put in place while its folder could not be flushed may not
// outlast a power cut: the command that made it fails with the device's
// sense, and no temporary file is left.  The download's commit and a blank
// medium's first write each put a state file in place.
TEST_F(Emulator, AStateFileWhoseFolderCannotBeFlushedFailsItsCommand) {
    struct Case {
        const char* what;
        uint8_t id;
        std::function<uint16_t()> command;
        Sense sense;
    };
    const Case cases[] = {
        {"the download's commit", 4,
         [this] {
             send(header());
             send(pattern(1000, 3), 64);
             return commit();
         },
         Sense{0x04, 0x44, 0x00}},
        {"a blank medium's first write", 5, [this] { return write10(aspi, 5, 28, 2, 2048); }, Sense{0x03, 0x0C, 0x00}},
    };
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 640\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            FailingFolderFlush failing;
            EXPECT_NE(c.command(), 0);
        }
        EXPECT_EQ(sense(c.id), c.sense);
        for (const auto& name : files_in(dir / "bus"))
            EXPECT_TRUE(name[0] != '.' || name.ends_with(".lock")) << name << " was left behind";
        // With the folder flushed again, the same command goes through.
        EXPECT_EQ(c.command(), 0);
    }
}

// Only the new firmware and the old file's data beyond it are copied: the
// old file's holes stay holes.
TEST_F(Emulator, CommitKeepsTheHolesOfTheMemoryFile) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    const fs::path memory_file = dir / "bus/orv7-4.mem";
    // A 16 MiB memory file holding data only in its last 64 KiB.
    const auto tail = pattern(65536, 4);
    {
        write_text(memory_file, "");
        ASSERT_EQ(::truncate(memory_file.c_str(), 16 * 1024 * 1024 - 65536), 0);
        std::ofstream out(memory_file, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(tail.data()), std::streamsize(tail.size()));
    }
    const auto firmware = pattern(4096, 5);
    send(header());
    send(firmware, 64);
    ASSERT_EQ(commit(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(memory_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16 * 1024 * 1024);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1024 * 1024)) << "the hole was filled in";
    EXPECT_EQ(memory(0, 4096), firmware);
    EXPECT_EQ(memory(4096, 256), std::vector<uint8_t>(256, 0)) << "the hole reads as it did";
    EXPECT_EQ(memory(16 * 1024 * 1024 - 65536, 65536), tail);
}

// A state file larger than the device's memory (or vector area) was not
// made by the device: the commit is refused with one line on standard error,
// and the file is neither copied nor changed.  A link or a FIFO in the place
// of a state file is refused too, and never followed or waited on.
TEST_F(Emulator, StateFilesThatNoDeviceMadeAreRefused) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K\n");
    const fs::path memory_file = dir / "bus/orv7-4.mem";
    const Sense hardware_error{0x04, 0x44, 0x00};
    const auto firmware = pattern(1000, 6);

    // One byte too large, sparse: refused.
    write_text(memory_file, "");
    ASSERT_EQ(::truncate(memory_file.c_str(), 65536 + 1), 0);
    send(header());
    send(firmware, 64);
    EXPECT_NE(commit(), 0);
    // The device's words stand in the failed command's own reason line.
    const std::string words = scsi::last_request_in_words(aspi.manager.get());
    EXPECT_EQ(sense(), hardware_error);
    EXPECT_NE(words.find("Hardware Error: Internal target failure; emulated device 4: "), std::string::npos) << words;
    EXPECT_NE(words.find("orv7-4.mem holds 65537 bytes, more than the device's memory (65536 bytes); nothing was saved"),
              std::string::npos)
        << words;
    struct stat st {};
    ASSERT_EQ(::stat(memory_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65537);
    EXPECT_EQ(st.st_blocks, 0) << "the refused file was written to";
    EXPECT_EQ(files_in(dir / "bus"), (std::vector<std::string>{".orv7-4.lock", "orv7-4.mem"}));

    // Exactly the memory's size: taken, and kept beyond the firmware.
    ASSERT_EQ(::truncate(memory_file.c_str(), 65536), 0);
    send(header());
    send(firmware, 64);
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(fs::file_size(memory_file), 65536u);
    EXPECT_EQ(memory(0, 1000), firmware);

    // A link to another file, and a FIFO, as the next run finds them.
    restart();
    write_text(dir / "victim", "victim");
    fs::remove(memory_file);
    fs::create_symlink(dir / "victim", memory_file);
    send(header());
    send(firmware, 64);
    EXPECT_NE(commit(), 0);
    EXPECT_NE(scsi::last_request_in_words(aspi.manager.get()).find("orv7-4.mem is a symbolic link, not a state file"),
              std::string::npos);
    EXPECT_EQ(sense(), hardware_error);
    EXPECT_NE(read_memory(aspi, 4, 0, 0, 0, 16), 0) << "a memory read through the link";
    EXPECT_EQ(read_text(dir / "victim"), "victim");
    EXPECT_TRUE(fs::is_symlink(memory_file));
    fs::remove(memory_file);
    ASSERT_EQ(::mkfifo(memory_file.c_str(), 0644), 0);
    restart();
    EXPECT_NE(read_memory(aspi, 4, 0, 0, 0, 16), 0) << "a memory read from a FIFO";
    EXPECT_NE(scsi::last_request_in_words(aspi.manager.get()).find("orv7-4.mem is not a regular file"),
              std::string::npos);
    send(header());
    send(firmware, 64);
    EXPECT_NE(commit(), 0);
    EXPECT_EQ(fs::status(memory_file).type(), fs::file_type::fifo);
}

// "fault A:T corrupt ADDRESS": the device stores that byte inverted and
// reports success; the host's data and every other byte stay as sent.
TEST_F(Emulator, LyingDeviceSpoilsTheByteItStores) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 640\nlog 0 bus/commands.log\n"
              "fault 0:4 corrupt 0x10\nfault 0:4 corrupt 2999\nfault 0:4 corrupt 5000\n"
              "fault 0:5 corrupt 57349\n");   // LBA 28, byte 5
    EXPECT_EQ(test_unit_ready(aspi, 4), 0) << "the rule is no command fault";
    EXPECT_EQ(test_unit_ready(aspi, 5), 0);

    // The ORV7 memory: the bytes of the rules that the firmware covers.
    const auto firmware = pattern(3000, 1);
    send(header());
    send(firmware, 64);
    ASSERT_EQ(commit(), 0);
    auto expected = firmware;
    expected[0x10] ^= 0xFF;
    expected[2999] ^= 0xFF;
    EXPECT_EQ(bytes_of(dir / "bus/orv7-4.mem"), expected) << "5000 lies beyond this firmware";
    EXPECT_EQ(memory(0, 3000), expected);
    // The vector area is kept clean.
    const auto vectors = pattern(0x100, 5);
    send(header("7777777777"));
    send(vectors, 64);
    ASSERT_EQ(commit(), 0);
    EXPECT_EQ(bytes_of(dir / "bus/orv7-4.vec"), vectors);

    // The MO medium: only a WRITE(10) that covers the offset spoils it.
    const auto blocks = pattern(4096, 3);
    std::memcpy(image(), blocks.data(), blocks.size());
    ASSERT_EQ(write10(aspi, 5, 30, 2, 2048), 0);
    EXPECT_EQ(head(4096), blocks) << "the host's data is not touched";
    ASSERT_EQ(read10(aspi, 5, 30, 2, 2048), 0);
    EXPECT_EQ(head(4096), blocks);
    std::memcpy(image(), blocks.data(), blocks.size());
    ASSERT_EQ(write10(aspi, 5, 28, 2, 2048), 0);
    EXPECT_EQ(head(4096), blocks) << "the host's data is not touched";
    ASSERT_EQ(read10(aspi, 5, 28, 2, 2048), 0);
    auto spoilt = blocks;
    spoilt[5] ^= 0xFF;
    EXPECT_EQ(head(4096), spoilt);
    for (const std::string& line : log_lines()) EXPECT_NE(line.find(" good"), std::string::npos) << line;
}

TEST_F(Emulator, MemoryReads) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=4K\n");
    write_text(dir / "bus/orv7-4.mem", "ABCD");
    EXPECT_EQ(memory(2, 4), (std::vector<uint8_t>{'C', 'D', 0xFF, 0xFF})) << "a short file: the rest is blank";
    EXPECT_EQ(memory(4096 - 16, 16).size(), 16u);
    EXPECT_EQ(read_memory(aspi, 4, 0, 0, 4096 - 16, 17), 2) << "beyond the memory";
    EXPECT_EQ(sense(), (Sense{5, 0x24, 0}));
    EXPECT_EQ(read_memory(aspi, 4, 0, 0, 0, 0), 0);
}

TEST_F(Emulator, WriteBufferModesAndRange) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=1K\n");
    for (uint16_t mode = 0; mode < 10; ++mode) {
        const uint16_t expected = mode >= 4 && mode <= 7 ? 0 : 2;
        EXPECT_EQ(write_buffer(aspi, 4, mode, 0x20, 0, 16), expected) << "mode " << mode;
        if (expected) {
            EXPECT_EQ(sense(), (Sense{5, 0x24, 0}));
        }
    }
    EXPECT_EQ(write_buffer(aspi, 4, 5, 0x20, 1024 + 64 - 16, 16), 0) << "the buffer holds header and memory";
    EXPECT_EQ(write_buffer(aspi, 4, 5, 0x20, 1024 + 64 - 16, 17), 2);
}

TEST_F(Emulator, Capacities) {
    use_table("adapter 0 emulated bus\n"
              "target 0:1 mo 128\ntarget 0:2 mo 230\ntarget 0:3 mo 540\ntarget 0:4 mo 640\n"
              "target 0:5 mo 1000x1024\ntarget 0:6 orv7 medium=230\n");
    struct Case {
        uint8_t id;
        uint32_t last;
        uint32_t length;
    };
    for (const Case& c : {Case{1, 0x3CBF9, 512}, Case{2, 0x6CF74, 512}, Case{3, 0xFE45B, 512},
                          Case{4, 0x4BC4F, 2048}, Case{5, 999, 1024}, Case{6, 0x6CF74, 512}}) {
        SCOPED_TRACE(int(c.id));
        std::fill_n(image(), 16, 0xEE);
        ASSERT_EQ(read_capacity(aspi, c.id), 0);
        const std::vector<uint8_t> expected{uint8_t(c.last >> 24), uint8_t(c.last >> 16), uint8_t(c.last >> 8),
                                            uint8_t(c.last),       uint8_t(c.length >> 24), uint8_t(c.length >> 16),
                                            uint8_t(c.length >> 8), uint8_t(c.length)};
        EXPECT_EQ(head(8), expected);
        EXPECT_EQ(image()[8], 0xEE) << "eight bytes, no more";
        // The last block is there; the one after it is not.
        EXPECT_EQ(read10(aspi, c.id, c.last, 1, c.length), 0);
        EXPECT_EQ(read10(aspi, c.id, c.last + 1, 1, c.length), 2);
        EXPECT_EQ(read10(aspi, c.id, c.last, 2, c.length), 2);
        EXPECT_EQ(request_sense(aspi, c.id), 0);
        EXPECT_EQ(image()[0], 0xF0) << "valid information field";
        EXPECT_EQ(image()[2], 5);
        EXPECT_EQ(image()[12], 0x21);
        EXPECT_EQ(read10(aspi, c.id, c.last + 1, 0, c.length), 0) << "no blocks: nothing out of range";
    }
    EXPECT_EQ(files_in(dir / "bus"), (std::vector<std::string>{".orv7-1.lock", ".orv7-2.lock", ".orv7-3.lock",
                                                                ".orv7-4.lock", ".orv7-5.lock", ".orv7-6.lock"}))
        << "reading a blank medium creates nothing but the targets' lock files";
}

TEST_F(Emulator, MediumIsASparseImageFile) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 640\n");
    const auto blocks = pattern(4096, 3);
    std::memcpy(image(), blocks.data(), blocks.size());
    ASSERT_EQ(write10(aspi, 5, 28, 2, 2048), 0);
    const fs::path img = dir / "bus/mo-5.img";
    EXPECT_EQ(fs::file_size(img), uint64_t(310352) * 2048);
    struct stat st {};
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(16) << 20) << "sparse";
    std::ifstream in(img, std::ios::binary);
    in.seekg(28 * 2048);
    std::vector<uint8_t> back(4096);
    in.read(reinterpret_cast<char*>(back.data()), 4096);
    EXPECT_EQ(back, blocks);
    std::fill_n(image(), 8192, 0x11);
    ASSERT_EQ(read10(aspi, 5, 27, 4, 2048), 0);
    EXPECT_EQ(head(2048), std::vector<uint8_t>(2048, 0)) << "unwritten blocks are zeros";
    EXPECT_EQ(std::vector<uint8_t>(image() + 2048, image() + 6144), blocks);
}

TEST_F(Emulator, NoMedium) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo none\ntarget 0:4 orv7 medium=none\n");
    EXPECT_EQ(test_unit_ready(aspi, 5), 2);
    EXPECT_EQ(sense(5), (Sense{2, 0x3A, 0}));
    EXPECT_EQ(read_capacity(aspi, 5), 2);
    EXPECT_EQ(read10(aspi, 5, 0, 1), 2);
    EXPECT_EQ(write10(aspi, 5, 0, 1), 2);
    EXPECT_EQ(sense(5), (Sense{2, 0x3A, 0}));
    EXPECT_EQ(test_unit_ready(aspi, 4), 0) << "the ORV7 device itself is ready";
    EXPECT_EQ(read_capacity(aspi, 4), 2);
    EXPECT_EQ(sense(4), (Sense{2, 0x3A, 0}));
}

TEST_F(Emulator, ScratchBlockStore) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    const auto block = pattern(512, 77);
    std::memcpy(image(), block.data(), 512);
    ASSERT_EQ(write10(aspi, 4, 0x1003, 1), 0);
    std::fill_n(image(), 512, 0);
    ASSERT_EQ(read6(aspi, 4, 0x1003, 1), 0);
    EXPECT_EQ(head(512), block);
    ASSERT_EQ(read10(aspi, 4, 0x1003, 1), 0);
    EXPECT_EQ(head(512), block);
    ASSERT_EQ(read10(aspi, 4, 0xC080, 1), 0);
    EXPECT_EQ(head(512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(read_capacity(aspi, 4), 2) << "the scratch store is no medium";
    EXPECT_EQ(sense(), (Sense{5, 0x20, 0}));
    EXPECT_EQ(files_in(dir / "bus"), std::vector<std::string>{".orv7-4.lock"}) << "the scratch store has no name";
}

// What a device does not answer is an invalid command operation code: an
// ORV7 device without a medium has none of the media commands, and no
// device takes MODE SELECT or FORMAT UNIT.
TEST_F(Emulator, UnsupportedOpcodes) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\n");
    struct Case {
        uint8_t id;
        std::vector<uint8_t> opcodes;
    };
    const Case cases[] = {
        {4, {0x1A, 0x0A, 0x55, 0x15, 0x1B, 0x1E, 0x2F, 0x35, 0x5A, 0x88, 0x8A, 0x9E, 0xA8, 0xAA}},
        {5, {0x15, 0x55, 0x04, 0x1D, 0xA3, 0x9F}},
    };
    for (const Case& c : cases) {
        for (uint8_t op : c.opcodes) {
            SCOPED_TRACE(testing::Message() << "target " << int(c.id) << " opcode " << int(op));
            const std::size_t length = op < 0x20 ? 6 : op < 0x80 ? 10 : op < 0xA0 ? 16 : 12;
            hosts::RequestBlock srb = make_request(c.id, length, 0);
            srb.bytes[hosts::srb_cdb] = op;
            EXPECT_EQ(aspi_exec10(aspi, srb), 2);
            EXPECT_EQ(srb.sense()[2], 5);
            EXPECT_EQ(srb.sense()[12], 0x20);
            EXPECT_EQ(sense(c.id), (Sense{5, 0x20, 0}));
        }
    }
    EXPECT_EQ(write_buffer(aspi, 5, 5, 0x20, 0, 16), 2) << "an MO drive takes no download";
    EXPECT_EQ(read_memory(aspi, 5, 0, 0, 0, 16), 2);
}

// CDBs of 12 and 16 bytes go through the manager's request block whole:
// the sense area follows the longer CDB, the log shows every byte, and the
// device's answer says what it moved.
TEST_F(Emulator, TwelveAndSixteenByteCdbsPassTheRequestBlock) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 640\nlog 0 bus/commands.log\n");
    hosts::RequestBlock capacity = make_request(5, 16, 64);
    const uint8_t rc16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0};
    std::copy(std::begin(rc16), std::end(rc16), capacity.cdb().begin());
    std::fill_n(image(), 64, 0xEE);
    EXPECT_EQ(aspi_exec10(aspi, capacity), 0);
    EXPECT_EQ(capacity.moved(), 32u);
    EXPECT_EQ(head(12), (std::vector<uint8_t>{0, 0, 0, 0, 0x00, 0x04, 0xBC, 0x4F, 0, 0, 0x08, 0}));
    EXPECT_EQ(image()[32], 0xEE) << "nothing past the answer";

    // READ(12) past the end: the sense lands after the 12-byte CDB.
    hosts::RequestBlock read = make_request(5, 12, 2048);
    const uint8_t read12[12] = {0xA8, 0, 0x00, 0x04, 0xBC, 0x50, 0, 0, 0, 1, 0, 0};
    std::copy(std::begin(read12), std::end(read12), read.cdb().begin());
    EXPECT_EQ(aspi_exec10(aspi, read), 2);
    EXPECT_EQ(read.sense()[2], 5);
    EXPECT_EQ(read.sense()[12], 0x21);
    EXPECT_EQ(read.bytes[hosts::srb_cdb + 12], 0xF0) << "the sense area begins after the CDB";
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"0:5 9E100000000000000000000000400000 in 64 good",
                                                      "0:5 A8000004BC50000000010000 in 2048 check=05/21/00"}));
}

TEST_F(Emulator, PendingSenseIsDeliveredOnceThenCleared) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    EXPECT_EQ(write_buffer(aspi, 4, 1, 0x20, 0, 16), 2);
    EXPECT_EQ(sense(), (Sense{5, 0x24, 0}));
    EXPECT_EQ(sense(), (Sense{0, 0, 0}));
    EXPECT_EQ(image()[0], 0x70);
    EXPECT_EQ(image()[7], 10);
    // Any other command drops it, as on a parallel bus.
    EXPECT_EQ(write_buffer(aspi, 4, 1, 0x20, 0, 16), 2);
    EXPECT_EQ(test_unit_ready(aspi, 4), 0);
    EXPECT_EQ(sense(), (Sense{0, 0, 0}));
}

TEST_F(Emulator, NotReadyForTheFirstUnitTests) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nfault 0:4 not-ready 3\n");
    EXPECT_EQ(test_unit_ready(aspi, 4), 2);
    EXPECT_EQ(sense(), (Sense{2, 0x04, 0x01}));
    EXPECT_EQ(test_unit_ready(aspi, 4), 2);
    EXPECT_EQ(test_unit_ready(aspi, 4), 2);
    EXPECT_EQ(test_unit_ready(aspi, 4), 0);
    EXPECT_EQ(test_unit_ready(aspi, 4), 0);
}

TEST_F(Emulator, NthCommandOfAnOpcode) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 orv7\n"
              "fault 0:4 0x3b 3 status=2 sense=700006000000000A00000000290000000000\n"
              "fault 0:4 0x3b 5 adapter=0x11\n"
              "fault 0:4 0x3b 5 status=8\n");
    const std::vector<uint16_t> expected{0, 0, 2, 0, 255, 0, 0};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(write_buffer(aspi, 4, 5, 0x20, 0, 16), expected[i]) << "command " << i + 1;
        if (expected[i] == 2) {
            EXPECT_EQ(sense(), (Sense{6, 0x29, 0}));
        }
        EXPECT_EQ(write_buffer(aspi, 5, 5, 0x20, 0, 16), 0) << "another target counts for itself";
        EXPECT_EQ(test_unit_ready(aspi, 4), 0) << "other opcodes do not count";
    }
}

TEST_F(Emulator, HostAdapterFaultLeavesTheSense) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nfault 0:4 0x00 2 adapter=0x13\n");
    EXPECT_EQ(write_buffer(aspi, 4, 1, 0x20, 0, 16), 2);
    EXPECT_EQ(test_unit_ready(aspi, 4), 0) << "the first unit test drops the sense";
    EXPECT_EQ(write_buffer(aspi, 4, 1, 0x20, 0, 16), 2);
    EXPECT_EQ(test_unit_ready(aspi, 4), 254) << "the second never reaches the device";
    EXPECT_EQ(sense(), (Sense{5, 0x24, 0}));
}

// The bus folder is reached once, when the manager starts, and held: a
// folder put under its name during the run (by someone who may rename
// entries of the folder above) is never read nor written.
TEST_F(Emulator, TheBusFolderIsHeldForTheRun) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K\ntarget 0:5 mo 128\nlog 0 bus/commands.log\n");
    const auto held = pattern(4096, 1), planted = pattern(4096, 2), firmware = pattern(1000, 3);
    write_bytes(dir / "bus/orv7-4.mem", held);
    ASSERT_EQ(::rename((dir / "bus").c_str(), (dir / "bus.held").c_str()), 0);
    fs::create_directory(dir / "bus");
    write_bytes(dir / "bus/orv7-4.mem", planted);

    EXPECT_EQ(memory(0, 4096), held);
    send(header());
    send(firmware, 64);
    ASSERT_EQ(commit(), 0);
    std::memcpy(image(), firmware.data(), 512);
    ASSERT_EQ(write10(aspi, 5, 7, 1), 0);

    auto saved = held;
    std::copy(firmware.begin(), firmware.end(), saved.begin());
    EXPECT_EQ(bytes_of(dir / "bus.held/orv7-4.mem"), saved);
    EXPECT_TRUE(fs::exists(dir / "bus.held/mo-5.img"));
    // The read, the header, the firmware in four pieces, the commit, the write.
    EXPECT_EQ(log_lines("bus.held/commands.log").size(), 8u);
    EXPECT_EQ(files_in(dir / "bus"), std::vector<std::string>{"orv7-4.mem"}) << "the planted folder was used";
    EXPECT_EQ(bytes_of(dir / "bus/orv7-4.mem"), planted);
}

// Missing folders of the bus's path and of a log's path are made, whatever
// the umask, writable by their owner only: they must pass the trust test.
TEST_F(Emulator, MissingFoldersAreMadeForTheirOwnerAlone) {
    const mode_t mask = ::umask(002);
    use_table("adapter 0 emulated data/bus\ntarget 0:4 orv7\nlog 0 logs/day/commands.log\n");
    ::umask(mask);
    EXPECT_EQ(test_unit_ready(aspi, 4), 0);
    for (const char* folder : {"data", "data/bus", "logs", "logs/day"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((dir / folder).c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
    EXPECT_EQ(log_lines("logs/day/commands.log").size(), 1u);
    EXPECT_EQ(files_in(dir / "data/bus"), std::vector<std::string>{".orv7-4.lock"});
}

// A device's lock file is 0600, its folder owner's: only that owner and
// root may open it, and so hold the device.  An older, wider one is
// narrowed before it is locked.
TEST_F(Emulator, LockFilesAreTheFolderOwnersAlone) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\n");
    write_text(dir / "bus/.orv7-4.lock", "");
    ASSERT_EQ(::chmod((dir / "bus/.orv7-4.lock").c_str(), 0644), 0);
    const mode_t mask = ::umask(0);   // the mode must not come from the umask
    EXPECT_EQ(test_unit_ready(aspi, 4), 0);
    EXPECT_EQ(test_unit_ready(aspi, 5), 0);
    ::umask(mask);
    struct stat folder {};
    ASSERT_EQ(::stat((dir / "bus").c_str(), &folder), 0);
    for (const char* lock : {"bus/.orv7-4.lock", "bus/.orv7-5.lock"}) {
        SCOPED_TRACE(lock);
        struct stat st {};
        ASSERT_EQ(::stat((dir / lock).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, folder.st_uid);
    }
}

// A log line is one write: a write that fails, or writes only part of the
// line (a full disk, a file size limit), stops the log for the rest of the
// run and is noted as a failure of the run; the job itself goes on.
TEST_F(Emulator, ALogThatCannotBeWrittenStopsAndFailsTheRun) {
    struct Case {
        const char* name;
        off_t room;            // bytes the file may still grow by
        const char* reason;
    };
    const Case cases[] = {
        {"a short write", 10, "a line was written only in part"},
        {"a failed write", 0, std::strerror(EFBIG)},
    };
    const hosts::RequestBlock srb = make_request(4, 6, 0);
    const std::string line = hosts::command_log_line(srb) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::clear_late_failures();
        const fs::path file = dir / "commands.log";
        write_text(file, "0:4 000000000000 none 0 good\n");
        const std::string before = read_text(file);
        platform::Fd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder.valid());
        hosts::CommandLog log(folder.get(), "commands.log", file.string());
        log.append(srb);
        ASSERT_EQ(read_text(file), before + line);
        ASSERT_TRUE(platform::late_failures().empty());

        // The file may grow by `room` bytes more; the write past the limit
        // gives EFBIG rather than the signal.
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = old;
        limit.rlim_cur = rlim_t(fs::file_size(file)) + rlim_t(c.room);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        log.append(srb);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);

        EXPECT_EQ(read_text(file), before + line + line.substr(0, std::size_t(c.room)));
        EXPECT_TRUE(log.stopped());
        ASSERT_EQ(platform::late_failures().size(), 1u);
        const std::string& reason = platform::late_failures()[0];
        EXPECT_NE(reason.find(file.string()), std::string::npos) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // Nothing more is written, though the disk has room again.
        log.append(srb);
        EXPECT_EQ(read_text(file), before + line + line.substr(0, std::size_t(c.room)));
        EXPECT_EQ(platform::late_failures().size(), 1u);
    }
    platform::clear_late_failures();
}

TEST_F(Emulator, CommandLogFormat) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 128\ntarget 0:3 orv7\n"
              "fault 0:4 0xf1 2 status=8\nfault 0:4 0xf1 3 request=0x82\n"
              "delay 0:3 30ms\ntimeout 0x00 5ms\n"
              "log 0 bus/commands.log\n");
    test_unit_ready(aspi, 4);
    write_buffer(aspi, 4, 5, 0x20, 0x40, 256);
    read_memory(aspi, 4, 0, 0, 0, 16);
    read_memory(aspi, 4, 0, 0, 0, 16);
    read_memory(aspi, 4, 0, 0, 0, 16);
    read10(aspi, 5, 300000, 1);
    read10(aspi, 5, 0, 1, 256);
    test_unit_ready(aspi, 6);
    test_unit_ready(aspi, 3);
    const std::vector<std::string> expected{
        "0:4 000000000000 none 0 good",
        "0:4 3B052000004000010000 out 256 good",
        "0:4 F1000000000000001000 in 16 good",
        "0:4 F1000000000000001000 in 16 status=08",
        "0:4 F1000000000000001000 in 16 request=82",
        "0:5 2800000493E000000100 in 512 check=05/21/00",
        "0:5 28000000000000000100 in 256 adapter=12",
        "0:6 000000000000 none 0 request=82",
        "0:3 000000000000 none 0 adapter=0B",   // outlived its timeout
    };
    EXPECT_EQ(log_lines(), expected);
    restart();
    test_unit_ready(aspi, 4);
    EXPECT_EQ(log_lines().size(), expected.size() + 1) << "the next run appends";
}

}  // namespace
}  // namespace orv7::test
