// This host's iSCSI initiator name: the system's iSCSI name where it has a
// valid one, else one made from the machine's id, else the shared name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "hosts/initiator_name.h"

namespace orv7::test {
namespace {

namespace fs = std::filesystem;

// Each row sets up the two input files in one scratch folder, passes their paths to
// initiator_name_from, and compares the whole name.
TEST(InitiatorName, FromTheSystemsFiles) {
    // Rows write this id with a newline after it, yet the expected name ends in the bare 32
    // digits, so the line end has to be dropped.
    const std::string id = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* what;
        std::optional<std::string> iscsi_file;   // nullopt: no such file
        std::optional<std::string> machine_id;
        std::string name;
    };
    const Case cases[] = {
        {"the iSCSI tools' name", "## generated\nInitiatorName=iqn.1993-08.org.example:01:5e3f2a\n", id + "\n",
         "iqn.1993-08.org.example:01:5e3f2a"},
        {"blanks around it, upper case", "  InitiatorName= IQN.2001-04.com.Example:Host1 \r\n", std::nullopt,
         "iqn.2001-04.com.example:host1"},
        {"a commented-out name is none", "#InitiatorName=iqn.2001-04.com.example:old\n", id + "\n",
         std::string("iqn.2026-01.local.orv7dl:") + id},
        {"an invalid name falls back", "InitiatorName=iqn.2001-04.com.example:a b\n", id + "\n",
         std::string("iqn.2026-01.local.orv7dl:") + id},
        {"no iSCSI file: the machine id", std::nullopt, id + "\n", std::string("iqn.2026-01.local.orv7dl:") + id},
        {"a machine id that is none", std::nullopt, "uninitialized\n", "iqn.2026-01.local.orv7dl:initiator"},
        {"neither file", std::nullopt, std::nullopt, "iqn.2026-01.local.orv7dl:initiator"},
    };
    // mkdtemp overwrites the six X's in place, so this must be a writable array, and dir is built
    // from it only afterwards.
    char pattern[] = "/tmp/orv7-initiator-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share the folder: without these removals a nullopt row would find the file an
        // earlier row wrote. Removing a file that does not exist is no error.
        fs::remove(dir / "initiatorname.iscsi");
        fs::remove(dir / "machine-id");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the name is read.
        if (c.iscsi_file) std::ofstream(dir / "initiatorname.iscsi") << *c.iscsi_file;
        if (c.machine_id) std::ofstream(dir / "machine-id") << *c.machine_id;
        const std::string name = hosts::initiator_name_from(dir / "initiatorname.iscsi", dir / "machine-id");
        EXPECT_EQ(name, c.name);
        EXPECT_TRUE(hosts::valid_iscsi_name(name)) << name;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orv7::test
