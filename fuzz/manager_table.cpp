// The manager table: scsimgr.conf as read at start-up, then the manager
// built from it, then one unit test and one sense request to every target
// it declares (which is where fault rules act).  A malformed table must be
// refused with a TableError, nothing else.
//
// Tables that would reach outside the working folder (absolute or ".."
// folders and logs) and tables with real-device adapters (sg, iscsi) are
// read but not built: the fuzzer must not create files elsewhere or talk to
// real devices.  Tables with delays are built but not exercised.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "state/records.h"
#include "harness.h"
#include "scsi/commands.h"
#include "scsi/manager.h"
#include "hosts/manager_table.h"

using namespace orv7;
namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& dir, const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(dir.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

bool safe_to_build(const hosts::ManagerTable& table) {
    for (const hosts::AdapterLine& a : table.adapters) {
        if (a.backend != "emulated") return false;
        if (a.words.size() == 1 && !inside(table.dir, table.dir / a.words[0])) return false;
        if (a.log && !inside(table.dir, *a.log)) return false;
    }
    return true;
}

// The size a "memory=" word names, computed without any limit of its own
// (saturating): a table that the manager accepts must name 1 byte to 16M.
unsigned __int128 named_size(std::string text) {
    unsigned __int128 unit = 1;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    for (auto [suffix, factor] : {std::pair<std::string, unsigned>{"KiB", 1024}, {"MiB", 1 << 20}, {"K", 1024},
                                  {"M", 1 << 20}})
        if (!hex && text.size() > suffix.size() && text.ends_with(suffix)) {
            text.resize(text.size() - suffix.size());
            unit = factor;
            break;
        }
    const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 100;
    unsigned __int128 v = 0;
    for (std::size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        const char c = text[i];
        const unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        v = v * (hex ? 16 : 10) + d;
        if (v > cap) v = cap;
    }
    return v * unit;
}

void check_memory_sizes(const hosts::ManagerTable& table) {
    for (const hosts::AdapterLine& a : table.adapters)
        for (const hosts::TargetLine& t : a.targets)
            if (t.kind == "orv7")
                for (const std::string& word : t.words)
                    if (word.starts_with("memory=")) {
                        const unsigned __int128 size = named_size(word.substr(7));
                        if (size == 0 || size > 16 * 1024 * 1024) fuzz::violated("a memory size beyond 16M was accepted");
                    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::fresh_program();
    fs::create_directory(fuzz::work_dir() / "t");
    fuzz::write_file("t/scsimgr.conf", std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const hosts::ManagerTable table = hosts::read_manager_table(fuzz::work_dir() / "t/scsimgr.conf");
        if (!safe_to_build(table)) return 0;
        fuzz::program().aspi.manager = std::make_unique<scsi::Manager>(table);
        check_memory_sizes(table);
        bool delays = false;
        for (const hosts::AdapterLine& a : table.adapters) delays = delays || !a.delays.empty();
        if (delays) return 0;
        const int code = fuzz::run_to_end([&] {
            for (const hosts::AdapterLine& a : table.adapters)
                for (const hosts::TargetLine& t : a.targets) {
                    const uint16_t device = uint16_t(a.number << 4 | t.id);
                    scsi::Aspi& aspi = fuzz::program().aspi;
                    scsi::test_unit_ready(aspi, device);
                    scsi::request_sense(aspi, device);
                    scsi::read_capacity(aspi, device);
                }
        }).message;
        if (code != -1) fuzz::violated("a device command ended the run");
    } catch (const hosts::TableError& e) {
        if (e.file().empty() || e.problem().empty()) fuzz::violated("a TableError without file or problem");
    }
    fuzz::program().aspi.manager.reset();
    return 0;
}
