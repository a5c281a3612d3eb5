/*
 * Walks a TCMU command ring from tail to head and answers the entries in place. For a command,
 * process_ring checks the offsets, copies out the CDB and the list of data pieces, calls the
 * handler, writes the response over the entry and then publishes the new tail, which gives the
 * entry back to the kernel. Field positions come from orv7_ring_layout. A malformed ring ends the
 * walk with RingError, but entries answered before it stay published.
 */
#include "serve/tcmu_ring.h"

#include "emulator/sense.h"
#include "hosts/opcodes.h"
#include "hosts/request_block.h"
#include "serve/ring_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace orv7::serve {

namespace {

// The ring is shared with the kernel: the head is read with acquire, the
// tail published with release, so entries and responses are seen whole.
uint32_t load(const uint8_t* at) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_ACQUIRE);
}
void store(uint8_t* at, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(at), value, __ATOMIC_RELEASE);
}

// Copies with memcpy, so the offset need not be aligned for T. It checks no bounds: callers must
// have proved that the field lies in the region.
template <typename T>
T read_plain(std::span<const uint8_t> region, uint64_t offset) {
    T value;
    std::memcpy(&value, region.data() + offset, sizeof value);
    return value;
}

void need(bool ok, const std::string& what) {
    if (!ok) throw RingError("the command ring is malformed: " + what);
}

// Written as a subtraction because offset + length could wrap in 64 bits. In a region of 4096
// bytes, offset 4000 leaves 96, so a length of 96 passes and 97 fails.
bool inside(std::span<const uint8_t> region, uint64_t offset, uint64_t length) {
    return offset <= region.size() && length <= region.size() - offset;
}

// The status and sense of an entry's response.
void respond(uint8_t* entry, const CommandAnswer& answer) {
    const struct orv7_ring_layout& L = ::orv7_ring_layout;
    entry[L.entry_scsi_status] = answer.status;
    // The response lies over the request's fields, so without this a short sense would be followed
    // by leftovers of the request.
    std::memset(entry + L.entry_sense, 0, L.sense_size);
    // copy_n: an answer without sense has no data pointer to hand memcpy.
    std::copy_n(answer.sense.begin(), std::min(answer.sense.size(), L.sense_size), entry + L.entry_sense);
}

void answer_unparsed(uint8_t* entry) {
    respond(entry, {hosts::target_check_condition,
                    emulator::fixed_sense(emulator::key_illegal_request, emulator::asc_invalid_opcode), 0});
}

}  // namespace

std::optional<std::size_t> ring_cdb_length(std::span<const uint8_t> cdb_start) { return hosts::cdb_length(cdb_start); }

std::size_t process_ring(std::span<uint8_t> region, const CommandHandler& handle, const DataOut& data_out) {
    const struct orv7_ring_layout& L = ::orv7_ring_layout;
    need(region.size() >= L.mailbox_size, "the region is shorter than its mailbox");
    uint8_t* const base = region.data();
    const auto cmdr_off = read_plain<uint32_t>(region, L.mailbox_cmdr_off);
    const auto cmdr_size = read_plain<uint32_t>(region, L.mailbox_cmdr_size);
    need(cmdr_size > 0 && inside(region, cmdr_off, cmdr_size), "the ring lies outside the region");
    // The head is read once: commands the kernel adds during the walk wait for a later call. Equal
    // head and tail mean an empty ring, and the result is 0.
    const uint32_t head = load(base + L.mailbox_cmd_head);
    uint32_t tail = load(base + L.mailbox_cmd_tail);
    need(head < cmdr_size && tail < cmdr_size, "head or tail beyond the ring");
    const bool kernel_takes_length = read_plain<uint16_t>(region, L.mailbox_flags) & L.mailbox_cap_read_len;

    std::size_t answered = 0;
    std::vector<uint8_t> data;
    while (tail != head) {
        const uint64_t at = uint64_t(cmdr_off) + tail;
        need(cmdr_size - tail >= L.header_size, "an entry header crosses the ring's end");
        const auto len_op = read_plain<uint32_t>(region, at + L.header_len_op);
        // Length and opcode share one word, the opcode in the masked bits: with a mask of 7, 0x81
        // would be opcode 1 and length 0x80.
        const uint32_t length = len_op & ~L.op_mask;
        const uint32_t op = len_op & L.op_mask;
        // The lower bound also keeps the loop moving, since a length of 0 would leave the tail
        // where it is for good. The upper bound means that an entry never wraps around the ring's
        // end.
        need(length >= L.header_size && length <= cmdr_size - tail,
             "an entry of " + std::to_string(length) + " bytes at " + std::to_string(tail));
        if (op == L.op_cmd) {
            need(length >= L.entry_size, "a command entry shorter than its fields");
            const auto iov_cnt = read_plain<uint32_t>(region, at + L.entry_iov_cnt);
            const auto cdb_off = read_plain<uint64_t>(region, at + L.entry_cdb_off);
            const uint64_t iov_at = at + L.entry_iov;
            // The count is widened first so that a huge one cannot wrap the product and pass the
            // check.
            need(uint64_t(iov_cnt) * L.iovec_size <= length - L.entry_iov, "more data pieces than the entry holds");
            // One byte is enough to start with, as the CDB's length is worked out from its start;
            // the full length is checked once known. The offset counts from the start of the
            // region, not of the entry.
            need(inside(region, cdb_off, 1), "the CDB lies outside the region");
            const std::optional<std::size_t> cdb_length = ring_cdb_length(region.subspan(cdb_off));
            if (!cdb_length) {
                // A CDB of no known length cannot be read whole: it is
                // answered as a target answers an opcode it does not know,
                // and no handler sees it.
                answer_unparsed(base + at);
                ++answered;
                // The continue skips the end of the loop, so the tail has to be advanced and
                // published here as well.
                tail = (tail + length) % cmdr_size;
                store(base + L.mailbox_cmd_tail, tail);
                continue;
            }
            need(inside(region, cdb_off, *cdb_length), "the CDB crosses the region's end");
            // Everything is read out of the entry before the response
            // overwrites it.
            const std::vector<uint8_t> cdb(base + cdb_off, base + cdb_off + *cdb_length);
            struct Piece {
                uint64_t offset;
                uint64_t length;
            };
            std::vector<Piece> pieces(iov_cnt);
            uint64_t total = 0;
            for (uint32_t i = 0; i < iov_cnt; ++i) {
                const uint64_t at_piece = iov_at + uint64_t(i) * L.iovec_size;
                pieces[i] = {read_plain<uint64_t>(region, at_piece + L.iovec_base),
                             read_plain<uint64_t>(region, at_piece + L.iovec_len)};
                need(inside(region, pieces[i].offset, pieces[i].length), "a data piece lies outside the region");
                total += pieces[i].length;
            }
            // Pieces that each fit may still overlap and add up to more than the region; this
            // bounds the buffer allocated below. In a region of 1000 bytes, three pieces of 400
            // are refused.
            need(total <= region.size(), "the data pieces are longer than the region");
            const bool out = data_out(cdb);
            CommandAnswer answer;
            if (pieces.size() == 1) {
                // One piece (the usual case): the handler works in the ring
                // itself, which saves two copies of every large transfer.
                const std::span<uint8_t> direct(base + pieces[0].offset, pieces[0].length);
                // The handler may fill less than the piece, and the rest would otherwise show what
                // an earlier command left there.
                if (!out) std::fill(direct.begin(), direct.end(), uint8_t(0));
                answer = handle(cdb, direct);
            } else {
                // Several pieces, or none, go through one contiguous buffer; with none the handler
                // gets an empty span. The vector is declared outside the loop so its memory is
                // reused between commands.
                data.clear();
                if (out) {
                    for (const Piece& p : pieces) data.insert(data.end(), base + p.offset, base + p.offset + p.length);
                } else {
                    data.assign(total, 0);
                }
                answer = handle(cdb, data);
                if (!out) {
                    // The whole buffer goes back (zeros past the answer) for
                    // a kernel that would hand the initiator all of it.
                    std::size_t pos = 0;
                    // Scatters the buffer in the order of the pieces: with lengths 512 and 256,
                    // bytes 0 to 511 go to the first and 512 to 767 to the second.
                    for (const Piece& p : pieces) {
                        std::copy_n(data.data() + pos, p.length, base + p.offset);
                        pos += p.length;
                    }
                }
            }
            // Reports how much of the buffer is real data, where the mailbox flags say the kernel
            // understands it. If 36 bytes answer a 252-byte read, the length is 36; a handler's
            // larger figure is cut to the total.
            if (!out && total > 0 && kernel_takes_length) {
                const uint32_t moved = uint32_t(std::min<uint64_t>(answer.moved, total));
                std::memcpy(base + at + L.entry_read_len, &moved, sizeof moved);
                base[at + L.header_uflags] |= L.uflag_read_len;
            }
            respond(base + at, answer);
            ++answered;
        } else if (op != L.op_pad && op != L.op_tmr) {
            base[at + L.header_uflags] |= L.uflag_unknown_op;
        }
        // A length that reaches the ring's end exactly brings the tail back to 0: in a ring of
        // 4096 bytes, tail 4032 plus 64 gives 0.
        tail = (tail + length) % cmdr_size;
        // This must stay after the response and the data, because the release store is what lets
        // the kernel see them whole. Publishing per entry keeps finished answers valid if a later
        // entry throws.
        store(base + L.mailbox_cmd_tail, tail);
    }
    return answered;
}

}  // namespace orv7::serve
