// Who an emulated device says it is: a unit serial and an NAA designator
// (type 3, locally assigned), made once per device and kept in the bus's
// folder beside its state, so that every run, a server and a copy of the
// folder see the same device; or the serial the table gives it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/file_io.h"

namespace orv7::emulator {

constexpr std::size_t longest_serial = 32;

struct Identity {
    std::string serial;
    std::array<uint8_t, 8> designator{};   // NAA 3: the top four bits are 3
};

// Why `serial` is no serial a device could give (empty when it is one):
// 1 to 32 letters, digits, '-', '.' and '_'.  The table's serial=… and the
// identity file obey the same rule, so a serial never carries a blank, a
// control byte or anything a lock name or a shell could take otherwise.
std::string serial_problem(std::string_view serial);

// The identity of a device with that serial: the designator is a hash of
// it, so the same serial always names the same designator.
Identity identity_of(std::string serial);

// The file in the bus's folder that keeps a device's identity:
// "<kind>-T.id" ("orv7-4.id", "mo-5.id").
std::string identity_file(std::string_view kind, int id);

// The identity the file `name` of the folder keeps, made (a random serial)
// and put in place whole when there is none yet.  The file is reached as
// every state file is (no link, regular files only).  Throws
// std::system_error when it cannot be read or made, or holds no serial.
Identity stored_identity(const StateDir& dir, const std::string& name);

}  // namespace orv7::emulator
