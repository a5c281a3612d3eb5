// The TCMU command ring against a ring laid out in ordinary memory as the
// kernel lays it out (linux/target_core_user.h): mailbox, command entries
// with their data pieces and CDB, padding at the ring's end, the data area.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "serve/ring_layout.h"
#include "serve/tcmu_ring.h"

namespace orv7::serve {
namespace {

// The tests build entries and read answers through this one table of offsets, so a wrong offset in
// it would be wrong on both sides and go unseen. LayoutIsTheKernelsAbi therefore pins some of them
// to plain numbers.
const struct orv7_ring_layout& L = ::orv7_ring_layout;

// The ring fills bytes 128 to 1151 of the 16384-byte region and the data area starts at 4096, so
// an entry offset and a data offset can't overlap.
constexpr uint32_t ring_at = 128;
constexpr uint32_t ring_size = 1024;
constexpr uint64_t data_at = 4096;

// A region with a mailbox, a ring and a data area; entries are written at
// cmd_head as the kernel writes them.
class Ring {
public:
    // Bytes that no test writes stay 0xEE, so something read from the wrong place does not pass
    // for a zero.
    std::vector<uint8_t> region = std::vector<uint8_t>(16384, 0xEE);

    // Equal head and tail mean an empty ring. A start near the end lets a test reach the wrap
    // without first filling the ring.
    explicit Ring(uint32_t start = 0) {
        std::memset(region.data(), 0, L.mailbox_size);
        put16(L.mailbox_version, L.mailbox_version_value);
        put32(L.mailbox_cmdr_off, ring_at);
        put32(L.mailbox_cmdr_size, ring_size);
        put32(L.mailbox_cmd_head, start);
        put32(L.mailbox_cmd_tail, start);
    }
    uint32_t head() const { return get32(L.mailbox_cmd_head); }
    uint32_t tail() const { return get32(L.mailbox_cmd_tail); }

    // A command with its data pieces (offsets into the data area); the CDB
    // goes after the pieces, as the kernel puts it.  Returns the entry's
    // place in the ring.
    uint32_t command(const std::vector<uint8_t>& cdb, const std::vector<std::pair<uint64_t, uint64_t>>& pieces,
                     uint16_t id) {
        // The iovec array sits at the end of the fixed part, so the CDB's place moves by
        // iovec_size for each piece, empty pieces included.
        const uint32_t cdb_in_entry = uint32_t(L.entry_iov + pieces.size() * L.iovec_size);
        // The answer is written over the request in the same entry, so even a short command needs
        // entry_size bytes. Rounding to 8 leaves the low three bits of the length free for the
        // opcode that is or-ed in below.
        uint32_t length = uint32_t(align(std::max<std::size_t>(cdb_in_entry + cdb.size(), L.entry_size)));
        // An entry never straddles the ring's end: what is left is padded away and head becomes 0.
        // A command that fits exactly needs no padding. Nothing here compares head with tail, so a
        // test must keep less than 1024 bytes outstanding, or a full ring would look empty.
        if (ring_size - head() < length) pad(ring_size - head());
        // Read only now, because pad() may have moved head.
        const uint32_t at = head();
        const uint64_t e = ring_at + at;
        std::memset(region.data() + e, 0xCC, length);   // stale bytes a response must overwrite
        put32(e + L.header_len_op, length | L.op_cmd);
        put16(e + L.header_cmd_id, id);
        region[e + L.header_uflags] = 0;
        put32(e + L.entry_iov_cnt, uint32_t(pieces.size()));
        // Stored relative to the start of the region, not to the entry or the ring, which is why e
        // already includes ring_at.
        put64(e + L.entry_cdb_off, e + cdb_in_entry);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // Piece addresses are region offsets too: a piece at 100 in the data area is stored as
            // 4196.
            put64(e + L.entry_iov + i * L.iovec_size + L.iovec_base, data_at + pieces[i].first);
            put64(e + L.entry_iov + i * L.iovec_size + L.iovec_len, pieces[i].second);
        }
        std::memcpy(region.data() + e + cdb_in_entry, cdb.data(), cdb.size());
        // The modulo turns an entry that ends exactly at the ring's end into head 0, never 1024.
        put32(L.mailbox_cmd_head, (at + length) % ring_size);
        return at;
    }
    // Writes a bare header without checking the room left, so the caller must pass a multiple of 8
    // that fits before the ring's end.
    void other(uint32_t op, uint32_t length) {
        const uint64_t e = ring_at + head();
        put32(e + L.header_len_op, length | op);
        region[e + L.header_uflags] = 0;
        put32(L.mailbox_cmd_head, (head() + length) % ring_size);
    }
    void pad(uint32_t length) { other(L.op_pad, length); }

    uint8_t status(uint32_t at) const { return region[ring_at + at + L.entry_scsi_status]; }
    std::vector<uint8_t> sense(uint32_t at) const {
        const auto* s = region.data() + ring_at + at + L.entry_sense;
        return {s, s + L.sense_size};
    }
    uint8_t uflags(uint32_t at) const { return region[ring_at + at + L.header_uflags]; }
    uint8_t* data(uint64_t offset) { return region.data() + data_at + offset; }

    void put16(uint64_t at, uint16_t v) { std::memcpy(region.data() + at, &v, 2); }
    void put32(uint64_t at, uint32_t v) { std::memcpy(region.data() + at, &v, 4); }
    void put64(uint64_t at, uint64_t v) { std::memcpy(region.data() + at, &v, 8); }
    uint32_t get32(uint64_t at) const {
        uint32_t v;
        std::memcpy(&v, region.data() + at, 4);
        return v;
    }
    // Rounds up to a multiple of 8: 61 becomes 64, and 64 stays 64.
    static std::size_t align(std::size_t n) { return (n + 7) & ~std::size_t(7); }
};

// The commands these tests send that carry data to the device.
bool writes(std::span<const uint8_t> cdb) { return cdb[0] == 0x3B || cdb[0] == 0x2A; }

struct Seen {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> data;
};

TEST(ServeRing, LayoutIsTheKernelsAbi) {
    // The fields the kernel and this program share, where the ABI fixes them.
    EXPECT_EQ(L.mailbox_cmd_head, 12u);
    EXPECT_EQ(L.mailbox_cmd_tail, 64u);
    EXPECT_EQ(L.header_size, 8u);
    EXPECT_EQ(L.entry_scsi_status, 8u);
    EXPECT_EQ(L.entry_read_len, 12u);
    EXPECT_EQ(L.entry_sense, 16u);
    EXPECT_EQ(L.sense_size, ring_sense_length);
    EXPECT_EQ(L.iovec_size, 16u);
}

TEST(ServeRing, CommandsAreAnsweredInOrderWithTheirDataGatheredAndScattered) {
    Ring ring;
    // Data out over three pieces, then data in over two, then no data.
    const std::vector<uint8_t> out_cdb{0x3B, 0x05, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x0A, 0x00};
    for (int i = 0; i < 10; ++i) ring.data(100)[i] = uint8_t(0x10 + i);
    const uint32_t a = ring.command(out_cdb, {{100, 4}, {300, 0}, {104, 6}}, 1);
    const std::vector<uint8_t> in_cdb{0xF1, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    const uint32_t b = ring.command(in_cdb, {{2000, 5}, {1000, 3}}, 2);
    const uint32_t c = ring.command({0x00, 0, 0, 0, 0, 0}, {}, 3);

    std::vector<Seen> seen;
    const std::size_t n = process_ring(ring.region, [&](std::span<const uint8_t> cdb, std::span<uint8_t> data) {
        seen.push_back({{cdb.begin(), cdb.end()}, {data.begin(), data.end()}});
        if (cdb[0] == 0xF1)
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xA0 + i);
        if (cdb[0] == 0x00) return CommandAnswer{0x02, {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0, 0, 0, 0, 0}};
        return CommandAnswer{};
    }, writes);
    ASSERT_EQ(n, 3u);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].cdb, out_cdb);
    EXPECT_EQ(seen[0].data, (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}));
    EXPECT_EQ(seen[1].cdb, in_cdb);
    EXPECT_EQ(seen[1].data.size(), 8u);
    EXPECT_EQ(seen[2].cdb.size(), 6u);
    // The data in went back piece by piece, in order.
    EXPECT_EQ(std::vector<uint8_t>(ring.data(2000), ring.data(2005)), (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(std::vector<uint8_t>(ring.data(1000), ring.data(1003)), (std::vector<uint8_t>{0xA5, 0xA6, 0xA7}));
    EXPECT_EQ(ring.status(a), 0);
    EXPECT_EQ(ring.status(b), 0);
    EXPECT_EQ(ring.status(c), 2);
    // The sense goes whole, and nothing of the entry's old bytes after it.
    const std::vector<uint8_t> sense = ring.sense(c);
    EXPECT_EQ(sense[2], 0x02);
    EXPECT_EQ(sense[12], 0x3A);
    EXPECT_TRUE(std::all_of(sense.begin() + 18, sense.end(), [](uint8_t v) { return v == 0; }));
    const std::vector<uint8_t> no_sense = ring.sense(a);
    EXPECT_TRUE(std::all_of(no_sense.begin(), no_sense.end(), [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(ring.tail(), ring.head());
    // Nothing new: nothing answered, the tail stays.
    EXPECT_EQ(process_ring(ring.region, [&](auto, auto) { return CommandAnswer{}; }, writes), 0u);
    EXPECT_EQ(ring.tail(), ring.head());
}

TEST(ServeRing, PaddingAndTaskManagementAreSteppedOverAndUnknownEntriesMarked) {
    // Starting near the ring's end: the kernel pads to the end and wraps.
    Ring ring(ring_size - 64);
    const uint32_t tmr = ring.head();
    ring.other(L.op_tmr, 32);
    const uint32_t wrapped = ring.command({0x12, 0, 0, 0, 36, 0}, {{0, 36}}, 7);
    EXPECT_LT(wrapped, 64u) << "the command did not wrap to the ring's start";
    const uint32_t unknown = ring.head();
    ring.other(5, 16);
    const uint32_t last = ring.command({0x00, 0, 0, 0, 0, 0}, {}, 8);

    std::vector<uint8_t> ops;
    const std::size_t n = process_ring(ring.region, [&](std::span<const uint8_t> cdb, std::span<uint8_t>) {
        ops.push_back(cdb[0]);
        return CommandAnswer{};
    }, writes);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(ops, (std::vector<uint8_t>{0x12, 0x00}));
    EXPECT_EQ(ring.uflags(tmr) & L.uflag_unknown_op, 0);
    EXPECT_EQ(ring.uflags(unknown) & L.uflag_unknown_op, L.uflag_unknown_op);
    EXPECT_EQ(ring.status(last), 0);
    EXPECT_EQ(ring.tail(), ring.head());
}

TEST(ServeRing, AMalformedRingStopsBeforeTheBadEntry) {
    struct Case {
        const char* name;
        void (*spoil)(Ring&, uint32_t entry);
    };
    const Case cases[] = {
        {"data piece beyond the region",
         [](Ring& r, uint32_t e) { r.put64(ring_at + e + L.entry_iov + L.iovec_base, r.region.size() - 4); }},
        {"data piece longer than the region",
         [](Ring& r, uint32_t e) { r.put64(ring_at + e + L.entry_iov + L.iovec_len, uint64_t(1) << 40); }},
        {"CDB beyond the region", [](Ring& r, uint32_t e) { r.put64(ring_at + e + L.entry_cdb_off, r.region.size()); }},
        {"entry of length 0", [](Ring& r, uint32_t e) { r.put32(ring_at + e + L.header_len_op, L.op_cmd); }},
        {"entry past the ring's end",
         [](Ring& r, uint32_t e) { r.put32(ring_at + e + L.header_len_op, (ring_size + 8) | L.op_cmd); }},
        {"more pieces than the entry holds", [](Ring& r, uint32_t e) { r.put32(ring_at + e + L.entry_iov_cnt, 1000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ring ring;
        const uint32_t good = ring.command({0x00, 0, 0, 0, 0, 0}, {}, 1);
        const uint32_t bad = ring.command({0x12, 0, 0, 0, 36, 0}, {{0, 36}}, 2);
        c.spoil(ring, bad);
        int calls = 0;
        EXPECT_THROW(process_ring(ring.region,
                                  [&](auto, auto) {
                                      ++calls;
                                      return CommandAnswer{};
                                  },
                                  writes),
                     RingError);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ring.status(good), 0);
        EXPECT_EQ(ring.tail(), bad);
    }
    Ring beyond;
    beyond.put32(L.mailbox_cmd_head, ring_size + 8);
    EXPECT_THROW(process_ring(beyond.region, [](auto, auto) { return CommandAnswer{}; }, writes), RingError);
}

TEST(ServeRing, ADataInAnswerMovesOnlyItsOwnBytes) {
    // The data area holds what earlier commands left (0xEE); a reading
    // command's handler must see none of it, and the kernel is told the
    // length where it takes one.
    struct Case {
        const char* name;
        bool kernel_takes_length;
        uint8_t status;
        uint32_t moved;   // what the handler says it wrote
        uint32_t read_len;
        bool one_piece;   // the buffer in one piece (handed over in place) or two
    };
    const Case cases[] = {
        {"short answer, length taken", true, 0, 5, 5, false},
        {"short answer, old kernel", false, 0, 5, 0, false},
        {"a handler claiming more than the buffer", true, 0, 4000, 24, false},
        {"CHECK CONDITION moves nothing", true, 2, 0, 0, false},
        {"one piece, short answer", true, 0, 5, 5, true},
        {"one piece, old kernel", false, 0, 9, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ring ring;
        ring.put16(L.mailbox_flags, c.kernel_takes_length ? L.mailbox_cap_read_len : 0);
        const std::vector<std::pair<uint64_t, uint64_t>> two{{0, 16}, {512, 8}}, one{{0, 24}};
        const uint32_t at = ring.command({0x12, 0, 0, 0, 24, 0}, c.one_piece ? one : two, 1);
        std::vector<uint8_t> handed;
        process_ring(
            ring.region,
            [&](std::span<const uint8_t>, std::span<uint8_t> data) {
                handed.assign(data.begin(), data.end());
                std::fill_n(data.begin(), std::min<std::size_t>(c.moved, data.size()), 0x41);
                return CommandAnswer{c.status, {}, c.moved};
            },
            writes);
        EXPECT_EQ(handed, std::vector<uint8_t>(24, 0)) << "the handler saw the ring's old bytes";
        const bool flagged = ring.uflags(at) & L.uflag_read_len;
        EXPECT_EQ(flagged, c.kernel_takes_length);
        if (flagged) {
            EXPECT_EQ(ring.get32(ring_at + at + L.entry_read_len), c.read_len);
        }
        // Past the answer the buffer goes back as zeros, never the old bytes.
        std::vector<uint8_t> back(ring.data(0), ring.data(c.one_piece ? 24 : 16));
        if (!c.one_piece) back.insert(back.end(), ring.data(512), ring.data(520));
        for (std::size_t i = 0; i < back.size(); ++i)
            EXPECT_EQ(back[i], i < std::min<uint32_t>(c.moved, 24) ? 0x41 : 0x00) << "byte " << i;
    }
    // Data out is handed over as the ring holds it, and no length is set.
    for (const bool one_piece : {true, false}) {
        SCOPED_TRACE(one_piece ? "data out in one piece" : "data out in two");
        Ring ring;
        ring.put16(L.mailbox_flags, L.mailbox_cap_read_len);
        for (int i = 0; i < 8; ++i) ring.data(64)[i] = uint8_t(i + 1);
        const std::vector<std::pair<uint64_t, uint64_t>> two{{64, 3}, {67, 5}}, one{{64, 8}};
        const uint32_t at = ring.command({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, one_piece ? one : two, 2);
        std::vector<uint8_t> handed;
        process_ring(
            ring.region,
            [&](std::span<const uint8_t>, std::span<uint8_t> data) {
                handed.assign(data.begin(), data.end());
                return CommandAnswer{};
            },
            writes);
        EXPECT_EQ(handed, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(ring.uflags(at) & L.uflag_read_len, 0);
    }
}

TEST(ServeRing, CdbLengthFollowsTheOpcodeGroup) {
    // Groups 3, 6 and 7 have no length of their own: only the opcodes the
    // table lists (0xF1) and the variable-length 0x7F are read.
    const std::pair<std::vector<uint8_t>, std::optional<std::size_t>> cases[] = {
        {{0x00}, 6},  {{0x12}, 6},  {{0x28}, 10}, {{0x5A}, 10}, {{0xA0}, 12},
        {{0x88}, 16}, {{0xF1}, 10}, {{0xC0}, std::nullopt}, {{0x60}, std::nullopt}, {{0xE0}, std::nullopt},
        {{0x7F, 0, 0, 0, 0, 0, 0, 0x18}, 32},
    };
    for (const auto& [cdb, length] : cases) EXPECT_EQ(ring_cdb_length(cdb), length) << int(cdb[0]);
}

// A CDB whose length the ring cannot tell is answered as a target answers
// an opcode it does not know, without a handler seeing a guessed length;
// the commands around it are served as ever.
TEST(ServeRing, ACdbOfNoKnownLengthIsAnsweredAsAnUnknownOpcode) {
    for (const uint8_t op : {uint8_t(0x60), uint8_t(0xC0), uint8_t(0xE5)}) {
        SCOPED_TRACE(int(op));
        Ring ring;
        const uint32_t before = ring.command({0x00, 0, 0, 0, 0, 0}, {}, 1);
        // One CDB byte, the region's last: there is nothing more to read.
        const uint32_t unknown = ring.command({op}, {}, 2);
        ring.put64(ring_at + unknown + L.entry_cdb_off, ring.region.size() - 1);
        ring.region.back() = op;
        std::vector<uint8_t> seen;
        const std::size_t n = process_ring(ring.region, [&](std::span<const uint8_t> cdb, std::span<uint8_t>) {
            seen.push_back(cdb[0]);
            return CommandAnswer{};
        }, writes);
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(seen, std::vector<uint8_t>{0x00});
        EXPECT_EQ(ring.status(before), 0);
        EXPECT_EQ(ring.status(unknown), 0x02);
        const std::vector<uint8_t> sense = ring.sense(unknown);
        EXPECT_EQ(sense[0], 0x70);
        EXPECT_EQ(sense[2], 0x05) << "ILLEGAL REQUEST";
        EXPECT_EQ(sense[12], 0x20) << "INVALID COMMAND OPERATION CODE";
        EXPECT_EQ(sense[13], 0x00);
        EXPECT_TRUE(std::all_of(sense.begin() + 18, sense.end(), [](uint8_t v) { return v == 0; }));
        EXPECT_EQ(ring.tail(), ring.head());
    }
}

}  // namespace
}  // namespace orv7::serve
