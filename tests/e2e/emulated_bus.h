// The emulated bus of the end-to-end tests: its manager tables, and the
// bytes its devices hold afterwards (an ORV7's memory, an MO drive's
// medium), read from the files the emulator keeps in the sandbox's bus/.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>

#include "support/bus_log.h"
#include "support/run.h"

namespace orv7::test {

// Adapter 0 emulated, with these targets ("0:4 orv7", "0:5 mo 128"), the
// command log in `log`, then the lines of `more` (faults, delays).
inline std::string emulated_table(std::initializer_list<std::string> targets, const std::string& more = "",
                                  const std::string& log = "bus/commands.log") {
    std::string table = "adapter 0 emulated bus\n";
    for (const std::string& target : targets) table += "target " + target + "\n";
    return table + "log 0 " + log + "\n" + more;
}

// One ORV7 at target 4.
inline std::string orv7_table(const std::string& more = "") { return emulated_table({"0:4 orv7"}, more); }

// One MO drive at target 5 with a medium of `medium` MB ("128", "640", "none").
inline std::string mo_table(const std::string& medium, const std::string& more = "") {
    return emulated_table({"0:5 mo " + medium}, more);
}

// The first n bytes of the memory of the ORV7 at `target` ("" when it holds fewer).
inline std::string orv7_memory(const Sandbox& sb, std::size_t n, const std::string& target = "4") {
    return file_bytes(sb, "bus/orv7-" + target + ".mem", 0, n);
}

// n bytes of the (sparse) medium of the MO drive at target 5 from a byte
// offset: as many as there are.
inline std::string medium_bytes(const Sandbox& sb, uint64_t offset, std::size_t n) {
    std::ifstream in(sb.dir() / "bus/mo-5.img", std::ios::binary);
    std::string s(n, '\0');
    in.seekg(std::streamoff(offset));
    in.read(s.data(), std::streamsize(n));
    s.resize(std::size_t(in.gcount()));
    return s;
}

// n bytes of that medium from a block of 512 bytes ("" when it holds fewer).
inline std::string medium_area(const Sandbox& sb, uint64_t lba, std::size_t n) {
    return file_bytes(sb, "bus/mo-5.img", lba * 512, n);
}

}  // namespace orv7::test
