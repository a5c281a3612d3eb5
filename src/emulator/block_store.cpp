#include "emulator/block_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orv7::emulator {

std::string medium_file(int id) { return "mo-" + std::to_string(id) + ".img"; }

BlockStore::BlockStore(Geometry geometry, StateDir dir, std::string name)
    : geometry_(geometry), dir_(std::move(dir)), name_(std::move(name)) {}

void BlockStore::open_for_reading() {
    if (fd_.valid() || name_.empty()) return;
    fd_ = open_existing(dir_, name_, false);
}

void BlockStore::open_for_writing() {
    if (writable_) return;
    if (name_.empty()) {
        fd_ = unnamed_file(dir_);
    } else {
        Fd fd = open_existing(dir_, name_, true);
        if (!fd.valid()) {
            // A blank medium: all zeros, sparse, at its full size, put in
            // place whole (a file of that name made meanwhile is used as is).
            platform::ReplacementFile blank;
            stage_state_file(blank, dir_, name_);
            if (::ftruncate(blank.fd(), off_t(geometry_.blocks * geometry_.block_length)) != 0)
                throw std::system_error(errno, std::generic_category(), "size " + dir_.shown_name(name_));
            commit_state_file(blank, dir_, false);
            fd = open_existing(dir_, name_, true);
            if (!fd.valid())
                throw std::system_error(ENOENT, std::generic_category(), "open " + dir_.shown_name(name_));
        }
        fd_ = std::move(fd);
    }
    writable_ = true;
}

void BlockStore::read(uint64_t lba, uint64_t count, uint8_t* out) {
    const uint64_t n = count * geometry_.block_length;
    open_for_reading();
    std::size_t got = fd_.valid() ? read_at(fd_.get(), out, n, lba * geometry_.block_length, shown()) : 0;
    std::memset(out + got, 0, n - got);
}

void BlockStore::flush() {
    if (!writable_ || name_.empty()) return;   // a scratch store outlives no run
    if (::fdatasync(fd_.get()) != 0)
        throw std::system_error(errno, std::generic_category(), "flush " + dir_.shown_name(name_));
}

void BlockStore::write(uint64_t lba, uint64_t count, const uint8_t* in) {
    open_for_writing();
    const uint64_t from = lba * geometry_.block_length;
    const uint64_t n = count * geometry_.block_length;
    write_at(fd_.get(), in, n, from, shown());
    // The host's data stays as it was sent; only the stored byte is spoilt.
    for (uint64_t at : inverted_) {
        if (at < from || at >= from + n) continue;
        const uint8_t spoilt = uint8_t(~in[at - from]);
        write_at(fd_.get(), &spoilt, 1, at, shown());
    }
}

}  // namespace orv7::emulator
