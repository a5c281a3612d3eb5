// Reading the manager table.  Every statement is checked completely; a table
// with anything we do not understand is refused with its file and line rather
// than guessed at, because a wrong guess could send a firmware download to the
// wrong device.
#include "hosts/manager_table.h"

#include "hosts/backend_table.h"
#include "hosts/opcodes.h"
#include "hosts/device_identity.h"
#include "hosts/table_words.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>
#include <set>
#include <sstream>

namespace orv7::hosts {

namespace fs = std::filesystem;

TableError::TableError(std::string file, int line, std::string problem)
    : std::runtime_error(line > 0 ? file + ":" + std::to_string(line) + ": " + problem
                                  : file + ": " + problem),
      file_(std::move(file)), line_(line), problem_(std::move(problem)) {}

// Returns null for an undeclared number. The pointer goes into the adapters vector, so it must not
// be kept across a later push_back. read_manager_table also calls this while the table is still
// filling, to catch a number declared twice.
const AdapterLine* ManagerTable::adapter(int number) const {
    for (const AdapterLine& a : adapters)
        if (a.number == number) return &a;
    return nullptr;
}

std::chrono::milliseconds ManagerTable::timeout(uint8_t opcode) const {
    if (auto it = timeouts.find(opcode); it != timeouts.end()) return it->second;
    return default_timeout(opcode);
}

namespace {

// There is no quoting, so a word, a log path included, cannot contain a blank or '#'. A '#' starts
// a comment even inside a word: "log 0 a#b" gives "log", "0" and "a". Carriage return counts as a
// blank, which lets CRLF files through. Control characters after '#' are not looked at, and bytes
// from 0x80 up are accepted as part of a word.
std::vector<std::string> split_words(const std::string& text, const LineWords& p) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        if (c == '#') break;
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!current.empty()) words.push_back(std::move(current));
            // The string may just have been moved from, which leaves its contents unspecified;
            // clearing it gives the next word an empty start.
            current.clear();
        } else if ((unsigned char)c < 0x20 || c == 0x7F) {
            p.fail("unexpected control character");
        } else {
            current += c;
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// A medium may be as large as 4 TiB; the emulated bus checks an address
// against the device it names.
constexpr uint64_t largest_corrupt_address = (uint64_t(1) << 42) - 1;

// w still holds the verb and the address, which the caller has parsed, so w[2] decides the form.
// The rule is filled in place, and fields that the chosen form does not use keep their defaults.
void parse_fault(const LineWords& p, const std::vector<std::string>& w, FaultRule& rule) {
    // fault A:T not-ready N
    // fault A:T corrupt ADDRESS
    // fault A:T 0xOP N|* ACTION...
    if (w.size() < 4)
        p.fail("expected 'fault A:T 0xOP N|* ACTION...', 'fault A:T not-ready N' or 'fault A:T corrupt ADDRESS'");
    if (w[2] == "not-ready") {
        if (w.size() != 4) p.fail("expected 'fault A:T not-ready N'");
        rule.not_ready = true;
        // A count of 0 is accepted here, while a command number below starts at 1. The upper bound
        // of 1000000000 fits in 32 bits, so the casts lose nothing.
        rule.count = uint32_t(p.decimal(w[3], 0, 1000000000, "count"));
        return;
    }
    if (w[2] == "corrupt") {
        if (w.size() != 4) p.fail("expected 'fault A:T corrupt ADDRESS'");
        rule.corrupt = true;
        // The upper bound is 2^42 - 1 = 4398046511103, the last byte address of a 4 TiB medium.
        rule.address = p.number(w[3], 0, largest_corrupt_address, "corrupt address");
        return;
    }
    // Four words are enough for the two forms above, but here they would leave a rule that names a
    // command and does nothing to it.
    if (w.size() < 5) p.fail("a fault rule needs an action (status=, sense=, adapter= or request=)");
    rule.opcode = p.opcode(w[2]);
    if (w[3] == "*") rule.every = true;
    else rule.nth = uint32_t(p.decimal(w[3], 1, 1000000000, "command number"));

    // Different actions may be combined in one rule, in any order, but each key may appear once.
    // The key is recorded before its value is parsed, so a repeat is refused whatever its value.
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = 4; i < w.size(); ++i) {
        const auto [key, value] = p.key_value(w[i]);
        if (!seen.insert(std::string(key)).second) p.fail("'" + std::string(key) + "' given twice");
        if (key == "status") {
            rule.action.status = p.byte(value, "status");
        } else if (key == "sense") {
            rule.action.sense = p.hex_bytes(value, 255, "sense");
        } else if (key == "adapter") {
            uint8_t a = p.byte(value, "adapter status");
            if (a == 0) p.fail("adapter status 0 is no fault");
            rule.action.adapter = a;
        } else if (key == "request") {
            uint8_t r = p.byte(value, "request status");
            if (r == 0) p.fail("request status 0 would leave the request pending");
            rule.action.request = r;
        } else {
            p.fail("unknown fault action " + shown(key) + " (status=, sense=, adapter=, request=)");
        }
    }
}

// What reading a table gathers as it goes.
struct Reading {
    ManagerTable& table;
    // A statement about an adapter that may be declared further down: it
    // is applied once every line has been read.
    struct AdapterStatement {
        int line;
        int adapter;
        std::function<void(AdapterLine&, const LineWords&)> apply;
    };
    std::vector<AdapterStatement> for_adapters;
    std::set<uint8_t> timeout_seen;
    bool login_timeout_seen = false;
};

using Words = std::vector<std::string>;

void read_adapter(Reading& r, const LineWords& p, const Words& w, int line_no) {
    AdapterLine a;
    a.line = line_no;
    a.number = int(p.decimal(w[1], 0, max_adapter_number, "adapter number"));
    if (r.table.adapter(a.number)) p.fail("adapter " + std::to_string(a.number) + " is declared twice");
    a.backend = w[2];
    a.words.assign(w.begin() + 3, w.end());
    const BackendRow* backend = backend_row(a.backend);
    if (!backend) {
        std::string unknown = "unknown backend ";
        unknown += shown(a.backend);
        unknown += " (";
        unknown += backend_names();
        unknown += ')';
        p.fail(unknown);
    }
    if (a.words.size() != backend->words) {
        std::string expected = "expected '";
        expected += backend->grammar;
        expected += '\'';
        p.fail(expected);
    }
    r.table.adapters.push_back(std::move(a));
}

void read_target(Reading& r, const LineWords& p, const Words& w, int line_no) {
    auto [adapter, id] = p.address(w[1]);
    TargetLine t;
    t.line = line_no;
    t.adapter = adapter;
    t.id = id;
    t.kind = w[2];
    // The pins are every backend's words alike; the rest is the backend's.
    for (auto word = w.begin() + 3; word != w.end(); ++word)
        if (!pin_word(p, *word, t.pins)) t.words.push_back(*word);
    r.for_adapters.push_back({line_no, adapter, [t](AdapterLine& a, const LineWords& p) {
                                  for (const TargetLine& other : a.targets)
                                      if (other.id == t.id)
                                          p.fail("target " + std::to_string(a.number) + ":" + std::to_string(t.id) +
                                                 " is declared twice (first on line " +
                                                 std::to_string(other.line) + ")");
                                  a.targets.push_back(t);
                              }});
}

void read_fault(Reading& r, const LineWords& p, const Words& w, int line_no) {
    auto [adapter, id] = p.address(w[1]);
    FaultRule rule;
    rule.line = line_no;
    rule.target = id;
    parse_fault(p, w, rule);
    r.for_adapters.push_back({line_no, adapter, [rule](AdapterLine& a, const LineWords& p) {
                                  if (a.backend != "emulated") p.fail("fault rules apply to emulated adapters only");
                                  a.faults.push_back(rule);
                              }});
}

void read_delay(Reading& r, const LineWords& p, const Words& w, int line_no) {
    auto [adapter, id] = p.address(w[1]);
    DelayRule rule;
    rule.line = line_no;
    rule.target = id;
    rule.delay = p.duration(w[2], std::chrono::minutes(10), "delay");
    r.for_adapters.push_back({line_no, adapter, [rule](AdapterLine& a, const LineWords& p) {
                                  if (a.backend != "emulated") p.fail("delays apply to emulated adapters only");
                                  for (const DelayRule& other : a.delays)
                                      if (other.target == rule.target) p.fail("a second delay for the same target");
                                  a.delays.push_back(rule);
                              }});
}

void read_log(Reading& r, const LineWords& p, const Words& w, int line_no) {
    int adapter = int(p.decimal(w[1], 0, max_adapter_number, "adapter number"));
    fs::path path = r.table.dir / fs::path(w[2]);
    if (fs::path(w[2]).is_absolute()) path = w[2];
    r.for_adapters.push_back({line_no, adapter, [path, line_no](AdapterLine& a, const LineWords& p) {
                                  if (a.log) p.fail("a second log for adapter " + std::to_string(a.number));
                                  a.log = path;
                                  a.log_line = line_no;
                              }});
}

void read_login_timeout(Reading& r, const LineWords& p, const Words& w, int) {
    if (r.login_timeout_seen) p.fail("a second login timeout");
    r.login_timeout_seen = true;
    auto d = p.duration(w[2], std::chrono::hours(1), "login timeout");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    if (ms.count() <= 0) p.fail("a timeout must be at least 1ms");
    r.table.login_timeout = ms;
}

void read_timeout(Reading& r, const LineWords& p, const Words& w, int) {
    const uint8_t op = p.opcode(w[1]);
    if (!r.timeout_seen.insert(op).second) p.fail("a second timeout for the same opcode");
    auto d = p.duration(w[2], std::chrono::hours(24), "timeout");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    if (ms.count() <= 0) p.fail("a timeout must be at least 1ms");
    r.table.timeouts[op] = ms;
}

// The statements a table may hold, one row each: the first word (and the
// second, where two rows share the first), how many words the line takes
// (at least, or exactly), the grammar a line of another count is refused
// with, and the reader of a line that fits.
struct StatementRow {
    std::string_view word;
    std::string_view second;    // empty: any
    std::size_t words;
    bool exact;
    std::string_view grammar;   // as "expected ..." quotes it
    void (*read)(Reading&, const LineWords&, const Words&, int line);
};

constexpr StatementRow statement_rows[] = {
    {"adapter", "", 3, false, "'adapter N BACKEND ...'", read_adapter},
    {"target", "", 3, false, "'target A:T KIND ...'", read_target},
    {"fault", "", 2, false, "'fault A:T ...'", read_fault},
    {"delay", "", 3, true, "'delay A:T DURATION'", read_delay},
    {"log", "", 3, true, "'log A PATH'", read_log},
    {"timeout", "login", 3, true, "'timeout login DURATION'", read_login_timeout},
    {"timeout", "", 3, true, "'timeout 0xOP DURATION' or 'timeout login DURATION'", read_timeout},
};

// The row of a line's words; nullptr for none.
const StatementRow* statement_row(const Words& w) {
    for (const StatementRow& row : statement_rows)
        if (row.word == w[0] && (row.second.empty() || (w.size() >= 2 && w[1] == row.second))) return &row;
    return nullptr;
}

// The statements' words, as a refusal lists them: "adapter, target, ...".
std::string statement_words() {
    std::string words;
    std::string_view last;
    for (const StatementRow& row : statement_rows) {
        if (row.word == last) continue;
        if (!words.empty()) words += ", ";
        words += row.word;
        last = row.word;
    }
    return words;
}

}  // namespace

ManagerTable read_manager_table(const fs::path& file) {
    const std::string name = file.string();
    ManagerTable table;
    table.file = file;
    table.dir = file.has_parent_path() ? file.parent_path() : fs::path(".");

    std::istringstream in(trusted_table_text(file, name));

    Reading reading{table, {}, {}, false};
    std::string text;
    int line_no = 0;
    while (std::getline(in, text)) {
        ++line_no;
        if (text.find('\0') != std::string::npos) throw TableError(name, line_no, "contains a NUL byte");
        LineWords p(name, line_no);
        std::vector<std::string> w = split_words(text, p);
        if (w.empty()) continue;
        const StatementRow* row = statement_row(w);
        if (!row) p.fail("unknown statement " + shown(w[0]) + " (" + statement_words() + ")");
        if (row->exact ? w.size() != row->words : w.size() < row->words)
            p.fail("expected " + std::string(row->grammar));
        row->read(reading, p, w, line_no);
    }

    for (Reading::AdapterStatement& item : reading.for_adapters) {
        LineWords p(name, item.line);
        AdapterLine* a = nullptr;
        for (AdapterLine& candidate : table.adapters)
            if (candidate.number == item.adapter) a = &candidate;
        if (!a) p.fail("adapter " + std::to_string(item.adapter) + " is not declared");
        item.apply(*a, p);
    }
    // Fault rules and delays must name a target that exists: a rule for a
    // typo'd id would silently never fire.
    for (const AdapterLine& a : table.adapters) {
        auto known = [&](int id) {
            return std::any_of(a.targets.begin(), a.targets.end(), [&](const TargetLine& t) { return t.id == id; });
        };
        for (const FaultRule& f : a.faults)
            if (!known(f.target))
                LineWords(name, f.line).fail("target " + std::to_string(a.number) + ":" + std::to_string(f.target) +
                                          " is not declared");
        for (const DelayRule& d : a.delays)
            if (!known(d.target))
                LineWords(name, d.line).fail("target " + std::to_string(a.number) + ":" + std::to_string(d.target) +
                                          " is not declared");
    }
    return table;
}

}  // namespace orv7::hosts
