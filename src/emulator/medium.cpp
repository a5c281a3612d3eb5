// The commands of a medium, shared by the MO drive and an ORV7 device that
// holds one.  Fields are read as the block command standard has them; bits
// it reserves are never looked at.
#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "emulator/device.h"
#include "hosts/opcodes.h"
#include "platform/bytes.h"

namespace orv7::emulator {

namespace {

namespace op = hosts::opcode;

// The mode pages the devices give.
constexpr uint8_t page_caching = 0x08;
constexpr uint8_t page_control = 0x0A;
constexpr uint8_t page_all = 0x3F;
constexpr uint8_t subpage_all = 0xFF;

// Page control: saved values are not kept.
constexpr uint8_t saved_values = 3;

// A sense information field holds 32 bits; a larger address goes without.
std::optional<uint32_t> information(uint64_t lba) {
    return lba <= 0xFFFFFFFFu ? std::optional<uint32_t>(uint32_t(lba)) : std::nullopt;
}

void put_be64(std::vector<uint8_t>& out, std::size_t at, uint64_t value) {
    platform::write_be(out, at, 4, uint32_t(value >> 32));
    platform::write_be(out, at + 4, 4, uint32_t(value));
}

// The protection field (RDPROTECT, WRPROTECT, VRPROTECT: byte 1, bits 7-5)
// of the commands that have one.  The media carry no protection
// information, so any value but 0 asks for what is not there.
bool asks_protection(std::span<const uint8_t> cdb) {
    switch (cdb[0]) {
    case op::read6:
    case op::write6: return false;
    default: return (cdb[1] >> 5) != 0;
    }
}

}  // namespace

std::optional<Reply> Device::not_ready(const Medium& medium) {
    if (!medium.present()) return not_present();
    if (!medium.started) return check(key_not_ready, asc_initializing_required);
    return std::nullopt;
}

std::optional<Reply> Device::out_of_range(const Medium& medium, uint64_t lba, uint64_t count) {
    const uint64_t blocks = medium.store.geometry().blocks;
    if (lba > blocks || count > blocks - lba) return check(key_illegal_request, asc_lba_out_of_range, information(lba));
    return std::nullopt;
}

Reply Device::medium_command(Medium& medium, std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    switch (cdb[0]) {
    case op::read_capacity: return read_capacity(medium, cdb, data);
    case op::service_action_in16:
        if ((cdb[1] & 0x1F) != hosts::read_capacity16_action) return invalid_field();
        return read_capacity16(medium, cdb, data);
    case op::read6:
    case op::read10:
    case op::read12:
    case op::read16:
    case op::write6:
    case op::write10:
    case op::write12:
    case op::write16: return block_io(medium, cdb, data);
    case op::verify10: return verify(medium, cdb, data);
    case op::synchronize_cache10: return synchronize_cache(medium, cdb);
    case op::mode_sense6:
    case op::mode_sense10: return mode_sense(medium, cdb, data);
    case op::start_stop_unit: return start_stop_unit(medium, cdb);
    case op::prevent_allow: return prevent_allow(medium, cdb);
    default: return invalid_opcode();
    }
}

Reply Device::read_capacity(Medium& medium, std::span<const uint8_t>, std::span<uint8_t> data) {
    if (auto refused = not_ready(medium)) return *refused;
    const Geometry& g = medium.store.geometry();
    const uint64_t last = g.blocks - 1;
    // Beyond 32 bits the initiator is sent to READ CAPACITY(16).
    const uint32_t shown = last > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(last);
    std::array<uint8_t, 8> answer{};
    platform::write_be(answer, 0, 4, shown);
    platform::write_be(answer, 4, 4, g.block_length);
    return send(answer, data);
}

Reply Device::read_capacity16(Medium& medium, std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    if (auto refused = not_ready(medium)) return *refused;
    const Geometry& g = medium.store.geometry();
    // Last address, block length; no protection, one block per physical
    // block, no provisioning.
    std::vector<uint8_t> answer(32, 0);
    put_be64(answer, 0, g.blocks - 1);
    platform::write_be(answer, 8, 4, g.block_length);
    return send_allocated(answer, cdb, data);
}

Reply Device::block_io(Medium& medium, std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    if (asks_protection(cdb)) return invalid_field();
    const std::optional<uint64_t> address = hosts::block_address(cdb);
    const std::optional<uint32_t> blocks = hosts::block_count(cdb);
    if (!address || !blocks) return invalid_field();   // only the block commands come here
    if (auto refused = not_ready(medium)) return *refused;
    const uint64_t lba = *address, count = *blocks;
    if (auto refused = out_of_range(medium, lba, count)) return *refused;
    BlockStore& store = medium.store;
    const Geometry& g = store.geometry();
    const uint64_t bytes = count * g.block_length;
    if (hosts::direction_of(cdb[0]) == hosts::Direction::out) {
        // Nothing is written when the host cannot supply every block.
        if (bytes > data.size()) return overrun();
        try {
            store.write(lba, count, data.data());
        } catch (const std::system_error& e) {
            say("emulated device: " + state_failure_words(e));
            return check(key_medium_error, asc_write_error, information(lba));
        }
        return moved(bytes);
    }
    // Read the blocks that fit whole, then the partial one through a bounce
    // buffer; what does not fit is an overrun.
    const uint64_t whole = std::min<uint64_t>(count, data.size() / g.block_length);
    try {
        if (whole > 0) store.read(lba, whole, data.data());
        if (whole < count && data.size() > whole * g.block_length) {
            std::vector<uint8_t> block(g.block_length);
            store.read(lba + whole, 1, block.data());
            std::copy_n(block.begin(), data.size() - whole * g.block_length, data.begin() + whole * g.block_length);
        }
    } catch (const std::system_error& e) {
        say("emulated device: " + state_failure_words(e));
        return check(key_medium_error, asc_read_error, information(lba));
    }
    return bytes > data.size() ? overrun(uint32_t(data.size())) : moved(bytes);
}

Reply Device::verify(Medium& medium, std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    if (asks_protection(cdb)) return invalid_field();
    const uint8_t bytchk = (cdb[1] >> 1) & 3;
    if (bytchk > 1) return invalid_field();   // no other comparison is offered
    if (auto refused = not_ready(medium)) return *refused;
    const uint64_t lba = *hosts::block_address(cdb), count = *hosts::block_count(cdb);
    if (auto refused = out_of_range(medium, lba, count)) return *refused;
    // BYTCHK 0: the blocks are there, and a file has nothing else to check.
    if (bytchk == 0) return {};
    BlockStore& store = medium.store;
    const uint32_t length = store.geometry().block_length;
    const uint64_t bytes = count * length;
    if (bytes > data.size()) return overrun();
    // Compare in pieces of whole blocks; the first byte that differs is
    // reported by its offset in the data sent.
    const uint64_t piece = std::max<uint64_t>(1, copy_piece / length);
    std::vector<uint8_t> stored(std::size_t(std::min(piece, count) * length));
    for (uint64_t done = 0; done < count; done += piece) {
        const uint64_t n = std::min(piece, count - done);
        try {
            store.read(lba + done, n, stored.data());
        } catch (const std::system_error& e) {
            say("emulated device: " + state_failure_words(e));
            return check(key_medium_error, asc_read_error, information(lba + done));
        }
        const uint8_t* sent = data.data() + done * length;
        const auto differ = std::mismatch(stored.begin(), stored.begin() + std::ptrdiff_t(n * length), sent);
        if (differ.first != stored.begin() + std::ptrdiff_t(n * length)) {
            const uint64_t offset = done * length + uint64_t(differ.first - stored.begin());
            Reply r = check(key_miscompare, asc_miscompare_verify, information(offset));
            r.moved = uint32_t(bytes);
            return r;
        }
    }
    return moved(bytes);
}

Reply Device::synchronize_cache(Medium& medium, std::span<const uint8_t> cdb) {
    if (auto refused = not_ready(medium)) return *refused;
    // Number of blocks 0: from the address to the end of the medium.
    const uint64_t lba = *hosts::block_address(cdb);
    const uint64_t blocks = medium.store.geometry().blocks;
    const uint64_t count = platform::read_be16(cdb, 7);
    if (auto refused = out_of_range(medium, lba, count == 0 && lba <= blocks ? blocks - lba : count)) return *refused;
    // Writes go to the file as they come (no write cache); the file is
    // flushed to its disk as well, which is what the initiator is after.
    try {
        medium.store.flush();
    } catch (const std::system_error& e) {
        say("emulated device: " + state_failure_words(e));
        return check(key_medium_error, asc_write_error, information(lba));
    }
    return {};
}

Reply Device::mode_sense(Medium& medium, std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    const bool ten = cdb[0] == op::mode_sense10;
    const bool dbd = cdb[1] & 0x08;
    const bool llbaa = ten && (cdb[1] & 0x10);
    const uint8_t control = cdb[2] >> 6, page = cdb[2] & 0x3F, subpage = cdb[3];
    if (control == saved_values) return check(key_illegal_request, asc_saving_unsupported);
    if ((page != page_caching && page != page_control && page != page_all) || (subpage != 0 && subpage != subpage_all))
        return invalid_field();

    // Header, then the block descriptor, then the pages in page order.
    const std::size_t header = ten ? 8 : 4;
    std::vector<uint8_t> answer(header, 0);
    const Geometry& g = medium.store.geometry();
    const uint64_t blocks = medium.present() ? g.blocks : 0;
    if (!dbd) {
        const std::size_t at = answer.size();
        if (llbaa) {
            answer.resize(at + 16, 0);
            put_be64(answer, at, blocks);
            platform::write_be(answer, at + 12, 4, g.block_length);
            answer[4] = 0x01;   // LONGLBA
        } else {
            answer.resize(at + 8, 0);
            platform::write_be(answer, at, 4, blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(blocks));
            platform::write_be(answer, at + 5, 3, g.block_length);
        }
    }
    const std::size_t descriptors = answer.size() - header;
    // Every field of both pages is 0 in its current and default values, and
    // nothing can be changed (MODE SELECT is refused), so the changeable
    // values' mask is all zeros too: one answer for every page control.
    if (page == page_caching || page == page_all) {
        // Write cache disabled (WCE 0): every write is in the file when it
        // is answered.  Read cache enabled (RCD 0).
        const std::size_t at = answer.size();
        answer.resize(at + 20, 0);
        answer[at] = page_caching;
        answer[at + 1] = 0x12;
    }
    if (page == page_control || page == page_all) {
        // Fixed-format sense (D_SENSE 0), no task set features to offer.
        const std::size_t at = answer.size();
        answer.resize(at + 12, 0);
        answer[at] = page_control;
        answer[at + 1] = 0x0A;
    }
    // Never write-protected: the device-specific parameter's WP bit is 0.
    const uint8_t device_specific = 0x00;
    if (ten) {
        platform::write_be(answer, 0, 2, uint32_t(answer.size() - 2));
        answer[3] = device_specific;
        platform::write_be(answer, 6, 2, uint32_t(descriptors));
    } else {
        answer[0] = uint8_t(answer.size() - 1);
        answer[2] = device_specific;
        answer[3] = uint8_t(descriptors);
    }
    return send_allocated(answer, cdb, data);
}

Reply Device::start_stop_unit(Medium& medium, std::span<const uint8_t> cdb) {
    // A power condition other than "as START and LOEJ say" sets aside START
    // and LOEJ; the emulated drive has no power states to go through.
    if ((cdb[4] >> 4) != 0) return {};
    const bool start = cdb[4] & 0x01, load_eject = cdb[4] & 0x02;
    if (load_eject) {
        // Prevention locks the drive both ways: no eject, no load.
        if (medium.prevented) return check(key_illegal_request, asc_removal_prevented);
        if (!start) {
            // Ejected: gone from the drive, its image file kept.
            medium.loaded = false;
            medium.started = false;
            return {};
        }
        medium.loaded = true;   // the medium back in, and started below
    }
    if (!start) {
        medium.started = false;
        return {};
    }
    if (!medium.present()) return not_present();
    medium.started = true;
    return {};
}

Reply Device::prevent_allow(Medium& medium, std::span<const uint8_t> cdb) {
    switch (cdb[4] & 0x03) {
    case 0: medium.prevented = false; return {};
    case 1: medium.prevented = true; return {};
    default: return invalid_field();   // the changer's kinds of prevention
    }
}

}  // namespace orv7::emulator
