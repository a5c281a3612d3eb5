#include "emulator/orv7_device.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <unistd.h>
#include <vector>

#include "hosts/opcodes.h"
#include "hosts/real_target.h"
#include "platform/bytes.h"

namespace orv7::emulator {

std::string Orv7Device::memory_file(int id) { return "orv7-" + std::to_string(id) + ".mem"; }

std::string Orv7Device::vector_file(int id) { return "orv7-" + std::to_string(id) + ".vec"; }

Orv7Device::Orv7Device(const Orv7Config& config, StateDir dir)
    : Device(dir, identity_file("orv7", config.id), config.inquiry), config_(config), dir_(std::move(dir)),
      memory_name_(memory_file(config.id)), vector_name_(vector_file(config.id)),
      blocks_(BlockStore(config.medium ? *config.medium : Geometry{scratch_blocks, 512}, dir_,
                         config.medium ? medium_file(config.id) : std::string())),
      has_medium_(config.medium.has_value()) {}

Reply Orv7Device::command(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    switch (cdb[0]) {
    case hosts::opcode::write_buffer: return write_buffer(cdb, data);
    case hosts::opcode::read_memory: return read_memory(cdb, data);
    default: break;
    }
    if (has_medium_) return medium_command(blocks_, cdb, data);
    switch (cdb[0]) {
    case hosts::opcode::read6:
    case hosts::opcode::read10:
    case hosts::opcode::write10: return block_io(blocks_, cdb, data);
    default: return invalid_opcode();
    }
}

Reply Orv7Device::test_unit_ready() {
    // The device itself is ready without a medium; a medium it holds and
    // was told to stop makes it wait for a START.
    if (has_medium_ && blocks_.present() && !blocks_.started)
        return check(key_not_ready, asc_initializing_required);
    return {};
}

Reply Orv7Device::write_buffer(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    const uint8_t mode = cdb[1] & 0x1F;
    if (mode < 4 || mode > 7) return invalid_field();
    const uint8_t buffer_id = cdb[2];
    const uint32_t offset = platform::read_be24(cdb, 3);
    const uint32_t length = platform::read_be24(cdb, 6);
    if (length == 0) return buffer_id == 0 ? commit() : Reply{};
    if (uint64_t(offset) + length > uint64_t(download_header_size) + config_.memory_size) return invalid_field();
    if (length > data.size()) return overrun();
    if (offset == 0 && buffer_end_ > 0) {
        // A write at the header's place starts a new download: what an
        // earlier one left uncommitted (a run that ended early, on a device
        // that outlives its runs, as a served one does) goes.
        pending_.clear();
        buffer_ = Fd();
        buffer_end_ = 0;
    }
    if (!buffer_.valid()) {
        buffer_ = unnamed_file(dir_, buffer_linkable_);
        header_.fill(0);
    }
    const uint8_t* bytes = data.data();
    uint64_t at = offset, n = length;
    if (at < download_header_size) {
        const uint64_t k = std::min<uint64_t>(n, download_header_size - at);
        std::copy_n(bytes, k, header_.begin() + std::ptrdiff_t(at));
        bytes += k;
        at += k;
        n -= k;
    }
    if (n > 0) {
        const uint64_t position = at - download_header_size;
        if (!pending_.empty() && (position != pending_at_ + pending_.size() || pending_.size() + n > copy_piece))
            write_pending();
        if (n >= copy_piece) {
            write_at(buffer_.get(), bytes, std::size_t(n), position, buffer_shown());
        } else {
            if (pending_.empty()) {
                pending_.reserve(copy_piece);
                pending_at_ = position;
            }
            pending_.insert(pending_.end(), bytes, bytes + n);
        }
    }
    buffer_end_ = std::max<uint64_t>(buffer_end_, uint64_t(offset) + length);
    return moved(length);
}

void Orv7Device::write_pending() {
    if (pending_.empty()) return;
    // Spent whether or not it is written: a failed write fails the command.
    std::vector<uint8_t> bytes;
    bytes.swap(pending_);
    write_at(buffer_.get(), bytes.data(), bytes.size(), pending_at_, buffer_shown());
}

Reply Orv7Device::commit() {
    if (buffer_end_ == 0) return {};   // nothing received: nothing to save
    // The buffer is spent by the attempt, whether it is saved or refused.
    const uint64_t end = buffer_end_;
    buffer_end_ = 0;
    struct Drop {
        Fd& fd;
        ~Drop() { fd.reset(); }
    } drop{buffer_};
    write_pending();

    const auto& header = header_;
    if (end < 8 || std::memcmp(header.data(), "DOWNLOAD", 8) != 0)
        return check(key_illegal_request, asc_invalid_field_parameters);
    const bool vector = end >= 18 && std::all_of(header.begin() + 8, header.begin() + 18, [](uint8_t c) { return c == '7'; });
    const uint64_t length = end > download_header_size ? end - download_header_size : 0;
    const uint64_t capacity = vector ? vector_area_size : config_.memory_size;
    if (length > capacity) return check(key_illegal_request, asc_parameter_length);
    if (length == 0) return {};
    const std::string& name = vector ? vector_name_ : memory_name_;
    // A state file larger than what it stands for was not made by a device:
    // it is refused whole rather than copied into the new state.
    Fd old = open_existing(dir_, name, false);
    const uint64_t old_size = old.valid() ? file_size(old.get()) : 0;
    if (old_size > capacity) {
        say("emulated device " + std::to_string(config_.id) + ": " + dir_.shown_name(name) + " holds " +
            std::to_string(old_size) + " bytes, more than the device's " +
            (vector ? "vector area" : "memory") + " (" + std::to_string(capacity) +
            " bytes); nothing was saved");
        return check(key_hardware_error, asc_internal_failure);
    }
    // A lying device (fault rule "corrupt") spoils its memory, not its vector area.
    save(name, old, old_size, length, vector ? std::vector<uint64_t>{} : config_.corrupt);
    if (!vector) {
        memory_.reset();
        memory_open_ = false;
    }
    return {};
}

void Orv7Device::save(const std::string& name, const Fd& old, uint64_t old_size, uint64_t length,
                      const std::vector<uint64_t>& inverted) {
    // The buffer holds the new bytes at their place: it becomes the new file
    // itself, and only what the old file held beyond them is copied into it
    // (inside the kernel, holes kept).  Where the buffer cannot be linked in,
    // the new bytes are copied too.
    platform::ReplacementFile out;
    if (buffer_linkable_) {
        stage_state_file(out, dir_, name, std::move(buffer_));
    } else {
        stage_state_file(out, dir_, name);
        copy_range(buffer_.get(), 0, out.fd(), 0, length, dir_.shown_name(name));
    }
    const int fd = out.fd();
    if (::ftruncate(fd, off_t(std::max(old_size, length))) != 0)
        throw std::system_error(errno, std::generic_category(), "size " + dir_.shown_name(name));
    for (uint64_t at : inverted) {
        if (at >= length) continue;
        uint8_t byte = 0;
        read_at(fd, &byte, 1, at, dir_.shown_name(name));
        byte ^= 0xFF;
        write_at(fd, &byte, 1, at, dir_.shown_name(name));
    }
    if (old_size > length) copy_range(old.get(), length, fd, length, old_size - length, dir_.shown_name(name));
    commit_state_file(out, dir_);
}

Reply Orv7Device::read_memory(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
    const uint32_t address = platform::read_be24(cdb, 3);
    const uint32_t length = platform::read_be24(cdb, 6);
    if (uint64_t(address) + length > config_.memory_size) return invalid_field();
    if (!memory_open_) {
        memory_ = open_existing(dir_, memory_name_, false);
        memory_open_ = true;
    }
    const std::size_t n = std::min<std::size_t>(length, data.size());
    // Bytes the file does not hold are blank memory.
    std::size_t got =
        memory_.valid() ? read_at(memory_.get(), data.data(), n, address, dir_.shown_name(memory_name_)) : 0;
    std::fill(data.begin() + std::ptrdiff_t(got), data.begin() + std::ptrdiff_t(n), 0xFF);
    return length > data.size() ? overrun(uint32_t(n)) : moved(n);
}

}  // namespace orv7::emulator
