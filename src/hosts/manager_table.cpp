// Reading the manager table.  Every statement is checked completely; a table
// with anything we do not understand is refused with its file and line rather
// than guessed at, because a wrong guess could send a firmware download to the
// wrong device.
#include "hosts/manager_table.h"

#include "hosts/backend_table.h"
#include "hosts/opcodes.h"
#include "hosts/device_identity.h"
#include "hosts/table_words.h"
#include "platform/fd.h"
#include "platform/path_trust.h"
#include "platform/shown_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

namespace orv7::hosts {

namespace fs = std::filesystem;

TableError::TableError(std::string file, int line, std::string problem)
    : std::runtime_error(line > 0 ? file + ":" + std::to_string(line) + ": " + problem
                                  : file + ": " + problem),
      file_(std::move(file)), line_(line), problem_(std::move(problem)) {}

const AdapterLine* ManagerTable::adapter(int number) const {
    for (const AdapterLine& a : adapters)
        if (a.number == number) return &a;
    return nullptr;
}

std::chrono::milliseconds ManagerTable::timeout(uint8_t opcode) const {
    if (auto it = timeouts.find(opcode); it != timeouts.end()) return it->second;
    return default_timeout(opcode);
}

std::optional<fs::path> find_manager_table() {
    for (const char* candidate : {"scsimgr.conf", "/etc/scsimgr.conf"}) {
        // Whatever stands at the name, a link included, is the table (and
        // is then refused as untrusted): never a reason to look further.
        struct stat st {};
        if (::lstat(candidate, &st) == 0) return fs::path(candidate);
    }
    return std::nullopt;
}

std::string trust_problem(const struct stat& st, bool root_only) {
    const uid_t me = ::geteuid();
    if (st.st_uid != 0 && (root_only || st.st_uid != me))
        return "owned by user " + std::to_string(st.st_uid) + (root_only ? ", not by root" : ", neither by root nor by user " + std::to_string(me));
    if (st.st_mode & S_IWOTH) return "writable by others";
    if (st.st_mode & S_IWGRP) return "writable by its group";
    return {};
}

void check_trusted_folder(int dir_fd, const fs::path& dir, const std::string& table_file, int line) {
    // The folder that was opened is judged, not whatever its name leads to
    // by now.
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0)
        throw TableError(table_file, line, "folder " + shown(dir.string()) + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw TableError(table_file, line, shown(dir.string()) + " is not a folder");
    const std::string problem = trust_problem(st, false);
    if (!problem.empty())
        throw TableError(table_file, line, "folder " + shown(dir.string()) + " is not trusted: " + problem);
}

platform::Folder open_trusted_folder(const fs::path& dir, const std::string& table_file, int line) {
    // A folder made here is its owner's alone, whatever the umask: it must
    // pass the trust test.  (Nothing else runs while the table is read.)
    const mode_t mask = ::umask(022);
    ::umask(mask | 022);
    // Every folder on the way is judged, from "/": one that another user
    // may write would let them put a folder of their own under this one's
    // name.
    platform::PathVerdict reached = platform::trusted_path(dir.string(), platform::PathFor::made_folder);
    ::umask(mask);
    if (!reached.trusted) {
        throw TableError(table_file, line,
                         reached.folder_refused ? platform::shown_name(reached.reason)
                                : "folder " + shown(dir.string()) + " cannot be used: " + platform::shown_name(reached.reason));
    }
    check_trusted_folder(reached.folder.fd.get(), dir, table_file, line);
    return std::move(reached.folder);
}

namespace {

// The whole text of a table, once it has shown that it can be trusted: read
// from the file that was checked (never through a link, never blocking on a
// FIFO, never more than a table can hold).  Nothing of the text is shown
// when the file is refused.
std::string trusted_table_text(const fs::path& file, const std::string& name) {
    // Reached by the walk from "/", every folder on the way judged: a
    // folder part that another user may swap could hand over any table.
    const platform::PathVerdict place = platform::trusted_path(file.string(), platform::PathFor::file);
    if (!place.trusted) {
        if (place.folder_refused) throw TableError(name, 0, platform::shown_name(place.reason));
        if (place.error == ELOOP) throw TableError(name, 0, "not trusted: " + platform::shown_name(place.reason));
        throw TableError(name, 0, "cannot be read: " + platform::shown_name(place.reason));
    }
    const platform::Fd fd(::openat(place.folder.fd.get(), place.base.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP) throw TableError(name, 0, "not trusted: is a symbolic link");
        throw TableError(name, 0, std::string("cannot be read: ") + std::strerror(error));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw TableError(name, 0, std::string("cannot be read: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw TableError(name, 0, "is a folder, not a table");
    if (!S_ISREG(st.st_mode)) throw TableError(name, 0, "not trusted: is not a regular file");
    if (st.st_size > off_t(largest_table)) throw TableError(name, 0, "not trusted: larger than 1 MiB");
    // A second name in a folder someone else may write would be theirs to
    // keep pointing at whatever root's table says next.
    if (st.st_nlink != 1) throw TableError(name, 0, "not trusted: has more than one name (a hard link)");
    const std::string problem = trust_problem(st, file == fs::path("/etc/scsimgr.conf"));
    if (!problem.empty()) throw TableError(name, 0, "not trusted: " + problem);
    ::fcntl(fd.get(), F_SETFL, 0);
    std::string text;
    char piece[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw TableError(name, 0, std::string("read error: ") + std::strerror(errno));
        if (n == 0) break;
        text.append(piece, std::size_t(n));
        // A table that grows while it is read is no table either.
        if (text.size() > largest_table) throw TableError(name, 0, "not trusted: larger than 1 MiB");
    }
    return text;
}

std::vector<std::string> split_words(const std::string& text, const LineWords& p) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        if (c == '#') break;
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!current.empty()) words.push_back(std::move(current));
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

void parse_fault(const LineWords& p, const std::vector<std::string>& w, FaultRule& rule) {
    // fault A:T not-ready N
    // fault A:T corrupt ADDRESS
    // fault A:T 0xOP N|* ACTION...
    if (w.size() < 4)
        p.fail("expected 'fault A:T 0xOP N|* ACTION...', 'fault A:T not-ready N' or 'fault A:T corrupt ADDRESS'");
    if (w[2] == "not-ready") {
        if (w.size() != 4) p.fail("expected 'fault A:T not-ready N'");
        rule.not_ready = true;
        rule.count = uint32_t(p.decimal(w[3], 0, 1000000000, "count"));
        return;
    }
    if (w[2] == "corrupt") {
        if (w.size() != 4) p.fail("expected 'fault A:T corrupt ADDRESS'");
        rule.corrupt = true;
        rule.address = p.number(w[3], 0, largest_corrupt_address, "corrupt address");
        return;
    }
    if (w.size() < 5) p.fail("a fault rule needs an action (status=, sense=, adapter= or request=)");
    rule.opcode = p.opcode(w[2]);
    if (w[3] == "*") rule.every = true;
    else rule.nth = uint32_t(p.decimal(w[3], 1, 1000000000, "command number"));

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

}  // namespace

ManagerTable read_manager_table(const fs::path& file) {
    const std::string name = file.string();
    ManagerTable table;
    table.file = file;
    table.dir = file.has_parent_path() ? file.parent_path() : fs::path(".");

    std::istringstream in(trusted_table_text(file, name));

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
    std::string text;
    int line_no = 0;
    while (std::getline(in, text)) {
        ++line_no;
        if (text.find('\0') != std::string::npos) throw TableError(name, line_no, "contains a NUL byte");
        LineWords p(name, line_no);
        std::vector<std::string> w = split_words(text, p);
        if (w.empty()) continue;
        const std::string& verb = w[0];

        if (verb == "adapter") {
            if (w.size() < 3) p.fail("expected 'adapter N BACKEND ...'");
            AdapterLine a;
            a.line = line_no;
            a.number = int(p.decimal(w[1], 0, max_adapter_number, "adapter number"));
            if (table.adapter(a.number)) p.fail("adapter " + std::to_string(a.number) + " is declared twice");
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
            table.adapters.push_back(std::move(a));
        } else if (verb == "target") {
            if (w.size() < 3) p.fail("expected 'target A:T KIND ...'");
            auto [adapter, id] = p.address(w[1]);
            TargetLine t;
            t.line = line_no;
            t.adapter = adapter;
            t.id = id;
            t.kind = w[2];
            // The pins are every backend's words alike; the rest is the backend's.
            for (auto word = w.begin() + 3; word != w.end(); ++word)
                if (!pin_word(p, *word, t.pins)) t.words.push_back(*word);
            for_adapters.push_back({line_no, adapter, [t](AdapterLine& a, const LineWords& p) {
                                   for (const TargetLine& other : a.targets)
                                       if (other.id == t.id)
                                           p.fail("target " + std::to_string(a.number) + ":" + std::to_string(t.id) +
                                                  " is declared twice (first on line " +
                                                  std::to_string(other.line) + ")");
                                   a.targets.push_back(t);
                               }});
        } else if (verb == "fault") {
            if (w.size() < 2) p.fail("expected 'fault A:T ...'");
            auto [adapter, id] = p.address(w[1]);
            FaultRule rule;
            rule.line = line_no;
            rule.target = id;
            parse_fault(p, w, rule);
            for_adapters.push_back({line_no, adapter, [rule](AdapterLine& a, const LineWords& p) {
                                   if (a.backend != "emulated") p.fail("fault rules apply to emulated adapters only");
                                   a.faults.push_back(rule);
                               }});
        } else if (verb == "delay") {
            if (w.size() != 3) p.fail("expected 'delay A:T DURATION'");
            auto [adapter, id] = p.address(w[1]);
            DelayRule rule;
            rule.line = line_no;
            rule.target = id;
            rule.delay = p.duration(w[2], std::chrono::minutes(10), "delay");
            for_adapters.push_back({line_no, adapter, [rule](AdapterLine& a, const LineWords& p) {
                                   if (a.backend != "emulated") p.fail("delays apply to emulated adapters only");
                                   for (const DelayRule& other : a.delays)
                                       if (other.target == rule.target) p.fail("a second delay for the same target");
                                   a.delays.push_back(rule);
                               }});
        } else if (verb == "log") {
            if (w.size() != 3) p.fail("expected 'log A PATH'");
            int adapter = int(p.decimal(w[1], 0, max_adapter_number, "adapter number"));
            fs::path path = table.dir / fs::path(w[2]);
            if (fs::path(w[2]).is_absolute()) path = w[2];
            for_adapters.push_back({line_no, adapter, [path, line_no](AdapterLine& a, const LineWords& p) {
                                   if (a.log) p.fail("a second log for adapter " + std::to_string(a.number));
                                   a.log = path;
                                   a.log_line = line_no;
                               }});
        } else if (verb == "timeout" && w.size() >= 2 && w[1] == "login") {
            if (w.size() != 3) p.fail("expected 'timeout login DURATION'");
            if (login_timeout_seen) p.fail("a second login timeout");
            login_timeout_seen = true;
            auto d = p.duration(w[2], std::chrono::hours(1), "login timeout");
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
            if (ms.count() <= 0) p.fail("a timeout must be at least 1ms");
            table.login_timeout = ms;
        } else if (verb == "timeout") {
            if (w.size() != 3) p.fail("expected 'timeout 0xOP DURATION' or 'timeout login DURATION'");
            const uint8_t op = p.opcode(w[1]);
            if (!timeout_seen.insert(op).second) p.fail("a second timeout for the same opcode");
            auto d = p.duration(w[2], std::chrono::hours(24), "timeout");
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
            if (ms.count() <= 0) p.fail("a timeout must be at least 1ms");
            table.timeouts[op] = ms;
        } else {
            p.fail("unknown statement " + shown(verb) +
                   " (adapter, target, fault, delay, log, timeout)");
        }
    }

    for (AdapterStatement& item : for_adapters) {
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
