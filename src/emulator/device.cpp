#include "emulator/device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "hosts/opcodes.h"
#include "platform/bytes.h"

namespace orv7::emulator {

std::size_t expected_cdb_length(uint8_t opcode) {
    if (const hosts::Command* row = hosts::command_of(opcode)) return row->cdb_length;
    // An opcode the device does not know: its group says.
    switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 0;
    }
}

Reply Device::execute(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    if (cdb.empty()) return invalid_field();
    const uint8_t op = cdb[0];
    if (op != hosts::opcode::request_sense) pending_.clear();
    // A CDB shorter than its group says cannot carry the command's fields.
    const std::size_t need = expected_cdb_length(op);
    if (need != 0 && cdb.size() < need) return invalid_field();
    try {
        switch (op) {
        case hosts::opcode::request_sense: return request_sense(cdb, data);
        case hosts::opcode::inquiry: return inquiry(cdb, data);
        case hosts::opcode::test_unit_ready: return ready() ? Reply{} : not_present();
        default: return command(cdb, data);
        }
    } catch (const std::system_error&) {
        // The file behind the device failed (disk full, I/O error): the
        // device reports a hardware error rather than pretending success.
        return check(key_hardware_error, asc_internal_failure);
    }
}

Reply Device::check(uint8_t key, AdditionalSense asc, std::optional<uint32_t> information) {
    pending_ = fixed_sense(key, asc, information);
    return {hosts::status_error, hosts::adapter_ok, hosts::target_check_condition};
}

Reply Device::send(std::span<const uint8_t> bytes, std::span<uint8_t> data) {
    const std::size_t n = std::min(bytes.size(), data.size());
    std::copy_n(bytes.begin(), n, data.begin());
    return bytes.size() > data.size() ? overrun(uint32_t(n)) : moved(n);
}

Reply Device::request_sense(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    std::vector<uint8_t> sense = pending_.empty() ? fixed_sense(key_no_sense, asc_none) : pending_;
    pending_.clear();
    // Allocation length in the CDB; the device sends no more than it asks.
    sense.resize(std::min<std::size_t>(sense.size(), cdb[4]));
    return send(sense, data);
}

Reply Device::inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    if (cdb[1] & 0x01) return invalid_field();   // no vital product data pages
    std::array<uint8_t, 36> answer{};
    answer[0] = device_type();
    answer[1] = device_type() == 0x07 ? 0x80 : 0x00;   // MO media are removable
    answer[2] = 0x02;
    answer[3] = 0x02;
    answer[4] = uint8_t(answer.size() - 5);
    std::string text = "ORV7EMU ";
    std::string name = product();
    name.resize(16, ' ');
    text += name + "1.0 ";
    std::memcpy(answer.data() + 8, text.data(), 28);
    std::span<const uint8_t> bytes(answer.data(), std::min<std::size_t>(answer.size(), cdb[4]));
    return send(bytes, data);
}

Reply Device::read_capacity(BlockStore& store, std::span<const uint8_t>, std::span<uint8_t> data) {
    if (!store.present()) return not_present();
    const Geometry& g = store.geometry();
    const uint64_t last = g.blocks - 1;
    const uint32_t shown = last > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(last);
    std::array<uint8_t, 8> answer{};
    platform::write_be(answer, 0, 4, shown);
    platform::write_be(answer, 4, 4, g.block_length);
    return send(answer, data);
}

Reply Device::block_io(BlockStore& store, std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    if (!store.present()) return not_present();
    const uint8_t op = cdb[0];
    // The top bits of READ(6)'s byte 1 are the LUN.
    const uint64_t lba = op == hosts::opcode::read6 ? platform::read_be24(cdb, 1) & 0x1FFFFF : platform::read_be32(cdb, 2);
    const std::optional<uint32_t> blocks = hosts::block_count(cdb);
    if (!blocks) return invalid_field();   // only the block commands come here
    const uint64_t count = *blocks;
    const Geometry& g = store.geometry();
    if (lba + count > g.blocks)
        return check(key_illegal_request, asc_lba_out_of_range, uint32_t(lba));
    const uint64_t bytes = count * g.block_length;
    const bool writing = hosts::direction_of(op) == hosts::Direction::out;
    if (writing) {
        // Nothing is written when the host cannot supply every block.
        if (bytes > data.size()) return overrun();
        try {
            store.write(lba, count, data.data());
        } catch (const std::system_error&) {
            return check(key_medium_error, asc_write_error, uint32_t(lba));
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
    } catch (const std::system_error&) {
        return check(key_medium_error, asc_read_error, uint32_t(lba));
    }
    return bytes > data.size() ? overrun(uint32_t(data.size())) : moved(bytes);
}

}  // namespace orv7::emulator
