// What a job sent, kept aside under --verify: bytes at their positions in a
// nameless scratch file, the positions as ascending ranges.
#include <cstdlib>
#include <string>
#include <vector>

#include "image/sent_copy.h"
#include "state/verify.h"
#include "support/files.h"
#include "support/fresh_program.h"
#include "support/temporary_folder_env.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

// Makes the test's scratch folder the temporary folder, so that a test can look there for a file
// the copy leaves behind. The helpers fetch records() at every call and therefore still see the
// current state after fresh().
class SentCopyTest : public FreshProgram {
protected:
    void SetUp() override {
        FreshProgram::SetUp();
        // Follows the base SetUp and is undone before the base TearDown, so the setting lies
        // wholly within the life of the fresh program.
        tmpdir.emplace(dir);
    }
    void TearDown() override {
        tmpdir.reset();
        FreshProgram::TearDown();
    }
    void keep(uint64_t position, const std::vector<uint8_t>& bytes) {
        image::keep_sent(records().verification, position, bytes.data(), bytes.size(), "[test]");
    }
    std::vector<uint8_t> kept(uint64_t position, std::size_t n) {
        std::vector<uint8_t> out(n);
        // A short read fails here; the bytes it did not deliver stay 0 in the result.
        EXPECT_EQ(records().verification.sent.file.read_at(out.data(), n, position), long(n));
        return out;
    }
    // Plain pairs, which gtest can compare and print. A range runs from its first position to one
    // past its last: 256 bytes kept at 64 end at 320.
    std::vector<std::pair<uint64_t, uint64_t>> ranges() {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const auto& r : records().verification.sent.ranges) out.emplace_back(r.from, r.to);
        return out;
    }
    std::optional<TemporaryFolderEnv> tmpdir;
};

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

std::vector<uint8_t> bytes(std::size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

TEST_F(SentCopyTest, NothingIsKeptWithoutVerify) {
    // The wanted flag is still false, so starting opens no file and keep_sent records nothing.
    image::start_sent_copy(records().verification, "[test]");
    keep(0, bytes(16, 1));
    EXPECT_FALSE(records().verification.sent.file.is_open());
    EXPECT_TRUE(ranges().empty());
}

TEST_F(SentCopyTest, RangesJoinAndTheLastBytesSentWin) {
    // Has to be set before the start, which decides by it whether to open the file.
    records().verification.wanted = true;
    image::start_sent_copy(records().verification, "[test]");
    ASSERT_TRUE(records().verification.sent.file.is_open());
    EXPECT_TRUE(fs::is_empty(dir)) << "the copy has no name";

    keep(64, bytes(256, 0xA1));
    keep(320, bytes(256, 0xA2));
    EXPECT_EQ(ranges(), (Ranges{{64, 576}})) << "blocks one after another";
    keep(1000, bytes(10, 0xA3));
    keep(2000, bytes(10, 0xA4));
    EXPECT_EQ(ranges(), (Ranges{{64, 576}, {1000, 1010}, {2000, 2010}}));
    keep(0, bytes(64, 0xA5));
    EXPECT_EQ(ranges(), (Ranges{{0, 576}, {1000, 1010}, {2000, 2010}})) << "a range before, touching";
    // Covers 500 to 1005: it overlaps the first range, fills the gap from 576 to 1000 and ends
    // inside the second. The joined range keeps the farther end, 1010.
    keep(500, bytes(505, 0xA6));
    EXPECT_EQ(ranges(), (Ranges{{0, 1010}, {2000, 2010}})) << "a range across a gap and into the next";
    keep(1500, bytes(4, 0xA7));
    EXPECT_EQ(ranges(), (Ranges{{0, 1010}, {1500, 1504}, {2000, 2010}})) << "a range in a gap";

    EXPECT_EQ(kept(0, 64), bytes(64, 0xA5));
    EXPECT_EQ(kept(64, 256), bytes(256, 0xA1));
    // Of the 256 bytes kept at 320 only the first 180 remain, since the later write starts at 500.
    EXPECT_EQ(kept(320, 180), bytes(180, 0xA2));
    EXPECT_EQ(kept(500, 505), bytes(505, 0xA6));
    // The later write stopped at 1005, so the last five of the ten bytes kept at 1000 are still
    // the old ones.
    EXPECT_EQ(kept(1005, 5), bytes(5, 0xA3));
    EXPECT_EQ(kept(2000, 10), bytes(10, 0xA4));

    // A fresh program forgets the copy.
    fresh();
    EXPECT_FALSE(records().verification.wanted);
    EXPECT_FALSE(records().verification.sent.file.is_open());
    EXPECT_TRUE(ranges().empty());
}

TEST_F(SentCopyTest, AMissingTemporaryFolderFallsBackToTmp) {
    ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
    records().verification.wanted = true;
    // The start must neither end the run nor go without a file when TMPDIR names a folder that
    // does not exist.
    const Ended e = run([&] { image::start_sent_copy(records().verification, "[test]"); });
    EXPECT_FALSE(e.ended);
    EXPECT_TRUE(records().verification.sent.file.is_open());
}

}  // namespace
}  // namespace orv7::test
