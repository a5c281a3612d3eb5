/*
 * Gives a device its serial and the designator computed from it. The serial is read from the
 * device's file in the bus's folder or, when there is none, drawn at random and committed there.
 * Both ways end in identity_of, so the file holds the serial alone and the designator is worked
 * out anew each time.
 */
#include "emulator/identity.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "platform/files.h"

namespace orv7::emulator {

namespace {

bool serial_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// 16 hexadecimal digits from the system's random source.
std::string random_serial() {
    uint64_t bits = 0;
    for (;;) {
        // A signal can interrupt the call, which is then repeated; a short count sets no errno, so
        // EIO is reported for it.
        const ssize_t got = ::getrandom(&bits, sizeof bits, 0);
        if (got == ssize_t(sizeof bits)) break;
        if (got < 0 && errno == EINTR) continue;
        throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "make a serial");
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string serial(16, '0');
    // Lowest four bits first, 16 digits using up all 64 bits: a value ending in 2F gives a serial
    // that starts "F2".
    for (char& c : serial) {
        c = digits[bits & 15];
        bits >>= 4;
    }
    return serial;
}

}  // namespace

std::string serial_problem(std::string_view serial) {
    if (serial.empty() || serial.size() > longest_serial)
        return "a serial has 1 to " + std::to_string(longest_serial) + " characters";
    for (char c : serial)
        if (!serial_character(c)) return "a serial holds only letters, digits, '-', '.' and '_'";
    return {};
}

Identity identity_of(std::string serial) {
    // FNV-1a: any spread of the serial's bits will do, the designator only
    // has to stay the same for the same serial.
    uint64_t h = 0xCBF29CE484222325u;
    for (unsigned char c : serial) {
        h ^= c;
        h *= 0x100000001B3u;
    }
    // The top four bits give way to the 3, leaving 60 of the hash: a first byte of 0xCB becomes
    // 0x3B.
    h = (h & 0x0FFFFFFFFFFFFFFFu) | 0x3000000000000000u;
    Identity identity{std::move(serial), {}};
    for (std::size_t i = 0; i < 8; ++i) identity.designator[i] = uint8_t(h >> (56 - 8 * i));
    return identity;
}

std::string identity_file(std::string_view kind, int id) { return std::string(kind) + "-" + std::to_string(id) + ".id"; }

Identity stored_identity(const StateDir& dir, const std::string& name) {
    // When another run commits its file between the open and the commit here, the second pass
    // reads that one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd fd = open_existing(dir, name, false);
        if (fd.valid()) {
            // Room for the longest serial, its newline and one byte more, so an overlong file
            // fails the length check instead of being cut to fit.
            char text[longest_serial + 2] = {};
            const std::size_t n = read_at(fd.get(), text, sizeof text, 0);
            std::string serial(text, n);
            if (!serial.empty() && serial.back() == '\n') serial.pop_back();
            const std::string problem = serial_problem(serial);
            if (!problem.empty())
                throw std::system_error(EINVAL, std::generic_category(),
                                        dir.shown_name(name) + " holds no serial (" + problem + ")");
            return identity_of(std::move(serial));
        }
        // None yet: a new one, put in place whole, and only where no file
        // of that name was made meanwhile (whose serial then counts).
        const std::string line = random_serial() + "\n";
        platform::ReplacementFile file;
        stage_state_file(file, dir, name);
        write_at(file.fd(), line.data(), line.size(), 0);
        if (commit_state_file(file, dir, false)) return identity_of(line.substr(0, line.size() - 1));
    }
    throw std::system_error(EAGAIN, std::generic_category(), "make " + dir.shown_name(name));
}

}  // namespace orv7::emulator
