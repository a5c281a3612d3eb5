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

#include "driver/program.h"
#include "harness.h"
#include "scsi/commands.h"
#include "scsi/manager.h"
#include "scsi/manager_table.h"

using namespace orv7;
namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& dir, const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(dir.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

bool safe_to_build(const scsi::ManagerTable& table) {
    for (const scsi::AdapterSpec& a : table.adapters) {
        if (a.backend != "emulated") return false;
        if (a.words.size() == 1 && !inside(table.dir, table.dir / a.words[0])) return false;
        if (a.log && !inside(table.dir, *a.log)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::fresh_program();
    fs::create_directory("t");
    fuzz::write_file("t/scsimgr.conf", std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const scsi::ManagerTable table = scsi::read_manager_table("t/scsimgr.conf");
        if (!safe_to_build(table)) return 0;
        scsi::manager = std::make_unique<scsi::Manager>(table);
        bool delays = false;
        for (const scsi::AdapterSpec& a : table.adapters) delays = delays || !a.delays.empty();
        if (delays) return 0;
        const int code = fuzz::run_to_end([&] {
            for (const scsi::AdapterSpec& a : table.adapters)
                for (const scsi::TargetSpec& t : a.targets) {
                    const uint16_t device = uint16_t(a.number << 4 | t.id);
                    scsi::test_unit_ready(device);
                    scsi::request_sense(device);
                    scsi::read_capacity(device);
                }
        });
        if (code != -1) fuzz::violated("a device command ended the run");
    } catch (const scsi::TableError& e) {
        if (e.file().empty() || e.problem().empty()) fuzz::violated("a TableError without file or problem");
    }
    scsi::manager.reset();
    return 0;
}
