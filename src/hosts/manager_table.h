// The manager table (scsimgr.conf): which backend stands behind each host
// adapter number and what stands at each target id.  One statement a line,
// words separated by blanks, '#' starts a comment.  See scsimgr.conf(5).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "hosts/device_identity.h"
#include "hosts/table_trust.h"
#include "platform/paths.h"

namespace orv7::hosts {

// A malformed table: file name, line number (0 when no line applies) and
// what is wrong.  what() reads "FILE:LINE: TEXT" ("FILE: TEXT" without a line).
class TableError : public std::runtime_error {
public:
    TableError(std::string file, int line, std::string problem);
    const std::string& file() const { return file_; }
    int line() const { return line_; }
    const std::string& problem() const { return problem_; }

private:
    std::string file_;
    int line_;
    std::string problem_;
};

// Outcome a fault rule forces onto a command.
struct FaultAction {
    std::optional<uint8_t> status;         // target status (request status 4)
    std::vector<uint8_t> sense;            // sense data that goes with it
    std::optional<uint8_t> adapter;        // host adapter status
    std::optional<uint8_t> request;        // request status
};

struct FaultRule {
    int line = 0;
    int target = 0;
    bool not_ready = false;      // "fault A:T not-ready N": the first N unit tests fail
    bool corrupt = false;        // "fault A:T corrupt ADDRESS": the device stores that byte inverted
    uint64_t address = 0;        // corrupt: memory address (ORV7) or medium byte offset (MO)
    uint8_t opcode = 0;          // otherwise: the opcode the rule watches
    bool every = false;          // "*": every command of that opcode
    uint32_t nth = 0;            // else the nth one (1-based), counted per target and opcode
    uint32_t count = 0;          // not-ready: how many unit tests fail
    FaultAction action;
};

struct DelayRule {
    int line = 0;
    int target = 0;
    std::chrono::microseconds delay{0};
};

struct TargetLine {
    int line = 0;
    int adapter = 0;
    int id = 0;
    std::string kind;                 // "orv7", "mo", "sg", "iscsi", ...
    std::vector<std::string> words;   // the words after the kind but the pins, checked by the backend
    Pins pins = {};                   // expect-…= words: what must answer there
};

struct AdapterLine {
    int line = 0;
    int number = 0;
    std::string backend;              // "emulated", "sg", "iscsi"
    std::vector<std::string> words;   // the words after the backend name
    std::vector<TargetLine> targets;
    std::vector<FaultRule> faults;
    std::vector<DelayRule> delays;
    std::optional<std::filesystem::path> log;   // command log, resolved against the table's folder
    int log_line = 0;                 // the "log" statement's line
};

struct ManagerTable {
    std::filesystem::path file;       // the table as found
    std::filesystem::path dir;        // its folder: relative paths resolve against it
    std::vector<AdapterLine> adapters;
    std::map<uint8_t, std::chrono::milliseconds> timeouts;   // per opcode, from "timeout" lines
    // Connecting to a network target and logging in ("timeout login N"):
    // a portal that never answers must not hold a run for long.
    std::chrono::milliseconds login_timeout{std::chrono::seconds(15)};

    const AdapterLine* adapter(int number) const;
    // Timeout of a command: the table's, else its opcode's (hosts::default_timeout).
    std::chrono::milliseconds timeout(uint8_t opcode) const;
};

// Reads and checks a table.  Throws TableError for anything malformed or
// untrusted.
ManagerTable read_manager_table(const std::filesystem::path& file);


}  // namespace orv7::hosts
