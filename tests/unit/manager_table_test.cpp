// The manager table: the documented forms, refusal of anything malformed
// with file and line, and what aspi_open makes of it.
#include <unistd.h>

#include <random>

#include "state/records.h"
#include "driver/program.h"
#include "scsi/aspi.h"
#include "scsi_bus_fixture.h"

namespace orv7::test {
namespace {

using namespace orv7::scsi;
using namespace std::chrono_literals;

// The tests write a table as text, read it back, and check either the parsed fields or the
// TableError it raises. Reading and building are two stages: `parse` does the first alone,
// `error_of` does both, so a test that expects a refusal need not know which stage gives it. The
// fixture's folder `dir` holds the table and is also the base of the relative paths the table
// names.
class ManagerTableTest : public BusTest {
protected:
    hosts::ManagerTable parse(const std::string& text) {
        // Each call uses the same file name, so a later table replaces the earlier one. The tests
        // that loop over many tables rely on this, as they do on the fixed name in the expected
        // messages.
        write_table_file(dir / "scsimgr.conf", text);
        return hosts::read_manager_table(dir / "scsimgr.conf");
    }
    // The error a table gives, parsed and, when that succeeds, built.
    std::optional<hosts::TableError> error_of(const std::string& text) {
        // Only a TableError counts as a refusal. Another exception passes through and fails the
        // test, so a wrong error type does not go unnoticed.
        try {
            hosts::ManagerTable t = parse(text);
            // The table is moved into the Manager, which lives just to the end of the try block:
            // what matters here is whether it can be built at all.
            Manager m(std::move(t));
        } catch (const hosts::TableError& e) {
            return e;
        }
        return std::nullopt;
    }
};

TEST_F(ManagerTableTest, TheDocumentedForms) {
    const hosts::ManagerTable t = parse(
        "adapter 0 emulated bus          # host adapter 0: emulated bus, files in ./bus\n"
        "target 0:4 orv7                 # ORV7 device at id 4\n"
        "target 0:5 mo 128\n"
        "target 0:6 orv7 memory=1M medium=1000x2048\n"
        "target 0:7 mo 640\n"
        "\n"
        "fault 0:4 0x3b 3 status=2 sense=700005000000000A00000000240000000000\n"
        "fault 0:4 0xf1 * adapter=0x11   # every 0xF1\n"
        "fault 0:4 0x28 2 request=0x82\n"
        "fault 0:5 not-ready 10\n"
        "fault 0:4 corrupt 0x1234       # a lying device\n"
        "delay 0:4 5ms\n"
        "log 0 bus/commands.log\n"
        "\tadapter 1 sg 2:0\r\n"
        "target 1:3 sg /dev/sg2 allow-disk\n"
        "adapter 2 iscsi\n"
        "target 2:5 iscsi iscsi://127.0.0.1:3260/iqn.2026-01.test:mo/1\n"
        "timeout 0x3b 300s\n"
        "timeout 0x28 2min\n");
    // The table remembers its own folder. The log path below shows why: `bus/commands.log` becomes
    // `dir / "bus/commands.log"`, whatever the current folder is.
    EXPECT_EQ(t.dir, dir);
    ASSERT_EQ(t.adapters.size(), 3u);
    const hosts::AdapterLine& a0 = *t.adapter(0);
    EXPECT_EQ(a0.backend, "emulated");
    EXPECT_EQ(a0.words, std::vector<std::string>{"bus"});
    ASSERT_EQ(a0.targets.size(), 4u);
    // Targets stand in the order of their lines, not by id: index 2 is the third target line,
    // which has id 6.
    EXPECT_EQ(a0.targets[2].id, 6);
    EXPECT_EQ(a0.targets[2].kind, "orv7");
    // Words after the kind are kept as written at this stage, so the size is still the text `1M`
    // and not a number.
    EXPECT_EQ(a0.targets[2].words, (std::vector<std::string>{"memory=1M", "medium=1000x2048"}));
    ASSERT_EQ(a0.faults.size(), 5u);
    EXPECT_EQ(a0.faults[0].line, 7);
    EXPECT_EQ(a0.faults[0].opcode, 0x3B);
    EXPECT_EQ(a0.faults[0].nth, 3u);
    EXPECT_EQ(a0.faults[0].action.status, 2);
    // Two hexadecimal digits make one byte, so the 36 digits give 18 bytes, and digits 25 and 26
    // are byte 12, here 0x24.
    EXPECT_EQ(a0.faults[0].action.sense.size(), 18u);
    EXPECT_EQ(a0.faults[0].action.sense[12], 0x24);
    // A `*` in place of the number sets `every`, so the rule applies to each such command and not
    // to the nth.
    EXPECT_TRUE(a0.faults[1].every);
    EXPECT_EQ(a0.faults[1].action.adapter, 0x11);
    // An action that is not given stays empty, which keeps it apart from a status of 0.
    EXPECT_FALSE(a0.faults[1].action.status);
    EXPECT_EQ(a0.faults[2].action.request, 0x82);
    // A not-ready rule names no opcode, and its number is a count kept in `count`, where an opcode
    // rule keeps its number in `nth`.
    EXPECT_TRUE(a0.faults[3].not_ready);
    EXPECT_EQ(a0.faults[3].target, 5);
    EXPECT_EQ(a0.faults[3].count, 10u);
    EXPECT_TRUE(a0.faults[4].corrupt);
    EXPECT_FALSE(a0.faults[4].not_ready);
    EXPECT_EQ(a0.faults[4].target, 4);
    EXPECT_EQ(a0.faults[4].address, 0x1234u);
    ASSERT_EQ(a0.delays.size(), 1u);
    EXPECT_EQ(a0.delays[0].delay, 5ms);
    EXPECT_EQ(a0.log, dir / "bus/commands.log");
    const hosts::AdapterLine& a1 = *t.adapter(1);
    EXPECT_EQ(a1.backend, "sg");
    // This line starts with a tab and ends in a carriage return; neither may end up in a word, or
    // the value would not equal `2:0`.
    EXPECT_EQ(a1.words, std::vector<std::string>{"2:0"});
    EXPECT_EQ(a1.targets[0].words, (std::vector<std::string>{"/dev/sg2", "allow-disk"}));
    EXPECT_EQ(t.adapter(2)->targets[0].words[0], "iscsi://127.0.0.1:3260/iqn.2026-01.test:mo/1");
    // Looking up an adapter that is not declared gives null and does not throw, so callers must
    // check before they use the result.
    EXPECT_EQ(t.adapter(3), nullptr);
    EXPECT_EQ(t.timeout(0x3B), 300s);
    EXPECT_EQ(t.timeout(0x28), 120s);
    // Opcode 0x00 has no timeout line and falls back to the default, while `2min` above was turned
    // into 120 seconds.
    EXPECT_EQ(t.timeout(0x00), 60s);
}

TEST_F(ManagerTableTest, DefaultTimeouts) {
    const hosts::ManagerTable t = parse("adapter 0 emulated bus\n");
    EXPECT_EQ(t.timeout(0x3B), 300s) << "WRITE BUFFER may save for minutes";
    EXPECT_EQ(t.timeout(0xF1), 60s);
}

// Connecting and logging in to a network target have their own bound,
// apart from the commands' timeouts.
TEST_F(ManagerTableTest, LoginTimeout) {
    EXPECT_EQ(parse("adapter 0 emulated bus\n").login_timeout, 15s);
    const hosts::ManagerTable t = parse("adapter 2 iscsi\ntimeout login 500ms\ntimeout 0x00 2s\n");
    EXPECT_EQ(t.login_timeout, 500ms);
    // Opcode 0x00 has a timeout of its own beside the login's 500ms, so neither value may
    // overwrite the other.
    EXPECT_EQ(t.timeout(0x00), 2s);
    EXPECT_EQ(t.timeout(0x28), 60s) << "no opcode's timeout changes";
    const auto e = error_of("adapter 2 iscsi\ntimeout login 5s\ntimeout login 6s\n");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->line(), 3);
    EXPECT_NE(e->problem().find("a second login timeout"), std::string::npos) << e->problem();
}

TEST_F(ManagerTableTest, MalformedLinesNameFileAndLine) {
    struct Case {
        const char* line;
        const char* problem;   // part of the message
    };
    // Many rows sit just past a limit. The serial of 33 characters is one too long; status 300 and
    // opcode 0x100 do not fit a byte; `sense=7` has half a byte. 18446744073709551615 is the
    // largest 64-bit number, so it is read and then found out of range, while one more is too
    // large to read. The corrupt addresses equal the device's size: 0x1000000 is 16777216, and the
    // last byte held is one below it.
    const Case cases[] = {
        {"frob 1", "unknown statement 'frob'"},
        {"adapter", "expected 'adapter N BACKEND"},
        {"adapter 3 emulated", "expected 'adapter N emulated FOLDER'"},
        {"adapter 3 emulated a b", "expected 'adapter N emulated FOLDER'"},
        {"adapter 3 scsi2 x", "unknown backend 'scsi2'"},
        {"adapter 16 emulated x", "out of range"},
        {"adapter -1 emulated x", "decimal number"},
        {"adapter 1 sg", "HOST:CHANNEL"},
        {"adapter 1 sg 2:0 3:0", "expected 'adapter N sg HOST:CHANNEL'"},
        {"adapter 1 iscsi now", "expected 'adapter N iscsi'"},
        {"adapter 0 emulated other", "declared twice"},
        {"target 0:9", "expected 'target A:T KIND"},
        {"target 0-9 orv7", "ADAPTER:TARGET"},
        {"target 0:16 orv7", "out of range"},
        {"target 0:x orv7", "decimal number"},
        {"target 3:1 orv7", "adapter 3 is not declared"},
        {"target 0:4 orv7", "declared twice"},
        {"target 0:6 orv7 memory=99M", "memory size"},
        {"target 0:6 orv7 memory=0", "memory size"},
        // (2^44 + 1) MiB: the size must not wrap around to 1 MiB.
        {"target 0:6 orv7 memory=17592186044417M", "memory size"},
        {"target 0:6 orv7 memory=lots", "not a number"},
        {"target 0:6 orv7 memory=1M memory=2M", "unexpected 'memory=2M'"},
        {"target 0:6 orv7 medium=129", "medium '129'"},
        {"target 0:6 orv7 colour=red", "unexpected 'colour=red'"},
        {"target 0:6 mo", "expected 'target A:T mo"},
        {"target 0:6 mo 128 230", "expected 'target A:T mo"},
        {"target 0:6 mo 100x500", "block length"},
        {"target 0:6 mo 0x512", "block count"},
        {"target 0:6 mo x512", "medium 'x512'"},
        {"target 0:6 mo 99999999999x512", "block count"},
        {"target 0:6 disk", "orv7 and mo targets"},
        {"target 0:6 mo 128 serial=", "a serial has 1 to 32 characters"},
        {"target 0:6 orv7 serial=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", "a serial has 1 to 32 characters"},
        {"target 0:6 orv7 serial=MO/6", "serial 'MO/6': a serial holds only letters, digits"},
        {"target 0:6 mo 128 serial=A%20B", "only letters, digits"},
        {"target 0:6 mo 128 serial=A serial=B", "expected 'target A:T mo"},
        {"target 0:6 orv7 serial=A serial=B", "unexpected 'serial=B'"},
        {"target 0:6 orv7 scsi2 scsi2", "unexpected 'scsi2'"},
        {"target 0:6 mo 128 scsi2 serial=A", "a scsi2 device gives no serial"},
        {"target 0:6 orv7 serial=A scsi2", "a scsi2 device gives no serial"},
        {"target 0:6 mo scsi2", "medium 'scsi2'"},
        {"target 0:6 mo 128 SCSI2", "expected 'target A:T mo"},
        {"fault 0:4 0x3b", "expected 'fault"},
        {"fault 0:4 0x3b 3", "needs an action"},
        {"fault 0:4 3b 3 status=2", "hexadecimal like 0x3b"},
        {"fault 0:4 0x3b 0 status=2", "out of range"},
        {"fault 0:4 0x3b two status=2", "decimal number"},
        {"fault 0:4 0x100 1 status=2", "out of range"},
        {"fault 0:4 0x3b 1 status=300", "out of range"},
        {"fault 0:4 0x3b 1 sense=7", "hexadecimal"},
        {"fault 0:4 0x3b 1 sense=zz", "not hexadecimal"},
        {"fault 0:4 0x3b 1 adapter=0", "no fault"},
        {"fault 0:4 0x3b 1 request=0", "pending"},
        {"fault 0:4 0x3b 1 colour=2", "unknown fault action"},
        {"fault 0:4 0x3b 1 status=2 status=8", "given twice"},
        {"fault 0:4 0x3b 1 status", "KEY=VALUE"},
        {"fault 0:4 not-ready", "expected 'fault"},
        {"fault 0:4 not-ready x", "decimal number"},
        {"fault 0:4 not-ready 1 2", "not-ready N"},
        {"fault 0:7 not-ready 1", "target 0:7 is not declared"},
        {"fault 0:4 corrupt", "expected 'fault"},
        {"fault 0:4 corrupt 1 2", "expected 'fault A:T corrupt ADDRESS'"},
        {"fault 0:4 corrupt here", "corrupt address 'here' is not a number"},
        {"fault 0:4 corrupt 0x40000000000", "out of range"},
        {"fault 0:7 corrupt 1", "target 0:7 is not declared"},
        // An address the device does not hold could never be spoilt.
        {"fault 0:4 corrupt 0x1000000", "corrupt address 0x1000000 lies beyond the memory (16777216 bytes)"},
        {"fault 0:5 corrupt 127398912", "corrupt address 0x797F400 lies beyond the medium (127398912 bytes)"},
        {"delay 0:4", "expected 'delay"},
        {"delay 0:4 5", "unit"},
        {"delay 0:4 5h", "unit"},
        {"delay 0:4 11min", "too long"},
        {"delay 0:7 5ms", "target 0:7 is not declared"},
        {"log 0", "expected 'log A PATH'"},
        {"log 5 x.log", "adapter 5 is not declared"},
        // A missing folder is made; a part that is no folder cannot be.
        {"log 0 scsimgr.conf/x.log", "scsimgr.conf: is not a folder"},
        {"log 0 bus", "cannot open the log"},
        {"timeout 0x3b", "expected 'timeout"},
        {"timeout 59 300s", "hexadecimal"},
        {"timeout 0x3b 0s", "at least 1ms"},
        {"timeout 0x3b 25000000s", "too long"},
        {"timeout 0x3b fast", "unit"},
        {"timeout login", "expected 'timeout login DURATION'"},
        {"timeout login 0ms", "at least 1ms"},
        {"timeout login 61min", "too long"},
        {"timeout login soon", "unit"},
        {"timeout login 5s 6s", "expected 'timeout login DURATION'"},
        {"target 0:6 orv7 \x01", "control character"},
        // One overflow rule for every number: beyond 64 bits is too large.
        {"adapter 99999999999999999999 emulated x", "too large"},
        {"fault 0:4 0x3b 1 status=0x10000000000000000", "too large"},
        {"fault 0:4 0x3b 1 status=18446744073709551616", "too large"},
        {"fault 0:4 0x3b 1 status=18446744073709551615", "out of range"},
        {"target 0:6 orv7 memory=99999999999999999999K", "too large"},
        {"target 0:6 mo 18446744073709551616x512", "block count '18446744073709551616' is too large"},
        {"delay 0:4 99999999999999999999ms", "too long"},
        // A size in hexadecimal takes no unit, whatever the case of its 0x.
        {"target 0:6 orv7 memory=0x10K", "not a number"},
        {"target 0:6 orv7 memory=0X10K", "not a number"},
    };
    const std::string head = "# test bus\nadapter 0 emulated bus\ntarget 0:4 orv7\n";
    const std::string file = (dir / "scsimgr.conf").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto e = error_of(head + c.line + "\n" + "target 0:5 mo 128\n");
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->file(), file);
        EXPECT_EQ(e->line(), 4);
        // Just a part of the message is looked for, so the wording around it may change without
        // touching the cases.
        EXPECT_NE(e->problem().find(c.problem), std::string::npos) << e->problem();
        // The full text is built from the three parts as `file:line: problem`, a form the tests of
        // standard error below also expect.
        EXPECT_EQ(std::string(e->what()), file + ":4: " + e->problem());
    }
}

// A statement whose words do not fit its grammar is refused with the whole
// grammar, and a word that starts no statement with the list of those
// that do, each on its own line.
TEST_F(ManagerTableTest, EveryStatementIsRefusedWithItsGrammar) {
    struct Case {
        const char* line;
        const char* problem;
    };
    // A statement word must match whole and in its case: `adapters` and `Target` are both unknown.
    // The `timeout` rows show that the grammar quoted depends on the next word: after `login` it
    // is the login form, otherwise both forms are given.
    const Case cases[] = {
        {"adapter 1", "expected 'adapter N BACKEND ...'"},
        {"target 0:9", "expected 'target A:T KIND ...'"},
        {"fault", "expected 'fault A:T ...'"},
        {"delay 0:4 5ms 6ms", "expected 'delay A:T DURATION'"},
        {"log 0 a b", "expected 'log A PATH'"},
        {"timeout login", "expected 'timeout login DURATION'"},
        {"timeout", "expected 'timeout 0xOP DURATION' or 'timeout login DURATION'"},
        {"timeout 0x3b 5s 6s", "expected 'timeout 0xOP DURATION' or 'timeout login DURATION'"},
        {"adapters 1 sg 2:0", "unknown statement 'adapters' (adapter, target, fault, delay, log, timeout)"},
        {"Target 0:6 orv7", "unknown statement 'Target' (adapter, target, fault, delay, log, timeout)"},
    };
    const std::string head = "# test bus\nadapter 0 emulated bus\n\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto e = error_of(head + c.line + "\ntarget 0:4 orv7\n");
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->line(), 4);
        // The message is compared whole, since the test is about the exact grammar the user is
        // shown.
        EXPECT_EQ(e->problem(), c.problem);
    }
}

// A corrupt rule is judged against the device it names, on its own line.
TEST_F(ManagerTableTest, CorruptRulesNeedAByteToSpoil) {
    struct Case {
        const char* table;
        int line;
        const char* problem;
    };
    const Case cases[] = {
        {"adapter 0 emulated bus\ntarget 0:4 orv7\nfault 0:4 corrupt 5\nfault 0:4 corrupt 0x5\n", 4,
         "corrupt address 0x5 is given twice"},
        {"adapter 0 emulated bus\ntarget 0:5 mo none\nfault 0:5 corrupt 0\n", 3,
         "corrupt address 0x0 lies beyond the medium (0 bytes)"},
        {"adapter 0 emulated bus\nfault 0:4 corrupt 0x10000\ntarget 0:4 orv7 memory=64K\n", 2,
         "corrupt address 0x10000 lies beyond the memory (65536 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        auto e = error_of(c.table);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->line(), c.line);
        EXPECT_NE(e->problem().find(c.problem), std::string::npos) << e->problem();
    }
    // Addresses count from 0: 64K ends at 65535, which is 0xFFFF, and 100 blocks of 512 bytes are
    // 51200 bytes, ending at 51199.
    EXPECT_FALSE(error_of("adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K\nfault 0:4 corrupt 0xFFFF\n"
                          "target 0:5 mo 100x512\nfault 0:5 corrupt 51199\n"))
        << "the last byte of each can be spoilt";
}

// Leading zeros are no overflow: the manager table and the emulated bus
// once disagreed on how many digits a number may have.
// The words that shape a device's INQUIRY answer: a serial of the table's,
// or an old device's answer without vital product data.  A serial names one
// device: two targets of the table never share one.
TEST_F(ManagerTableTest, SerialAndScsi2Words) {
    // The serial may stand between the memory and medium words, and it may mix case and hold a
    // dot, underscore or hyphen.
    EXPECT_FALSE(error_of("adapter 0 emulated bus\n"
                          "target 0:4 orv7 memory=1M serial=ORV7-0004 medium=128\n"
                          "target 0:3 orv7 scsi2\n"
                          "target 0:5 mo 640 serial=a.b_c-D\n"
                          "target 0:6 mo none scsi2\n")
                     .has_value());
    const auto e = error_of("adapter 0 emulated bus\nadapter 1 emulated other\n"
                            "target 0:4 orv7 serial=SAME\ntarget 0:5 mo 128\ntarget 1:5 mo 230 serial=SAME\n");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->line(), 5);
    EXPECT_NE(e->problem().find("serial 'SAME' is given on line 3 already"), std::string::npos) << e->problem();
}

TEST_F(ManagerTableTest, LeadingZerosAreAccepted) {
    // Numbers here have more digits than any 64-bit value needs, so a limit on length instead of
    // value would refuse them. The memory size, for one, is just 0x100000 behind its zeros, which
    // is 1 MiB.
    const std::string text =
        "adapter 00000000000000000000 emulated bus\n"
        "target 0:0000000000000000004 orv7 memory=0x000000000000000000100000\n"
        "target 0:5 mo 000000000000000000001000x0000000000000000512\n"
        "fault 0:4 0x00000000000000000003b 00000000000000000002 status=0x000000000000000008\n"
        "fault 0:5 not-ready 000000000000000000003\n"
        "delay 0:4 000000000000000000005ms\n"
        "timeout 0x0000000000000000028 0000000000000000002min\n";
    EXPECT_FALSE(error_of(text).has_value());
    // `error_of` reports just the error and keeps no table, so the text is parsed again to look at
    // the values.
    const hosts::ManagerTable t = parse(text);
    const hosts::AdapterLine& a = *t.adapter(0);
    EXPECT_EQ(a.targets[0].id, 4);
    // The zeros must not change the base either: 0x...03b is still 0x3B, and the decimal 0...02 is
    // still 2.
    EXPECT_EQ(a.faults[0].opcode, 0x3B);
    EXPECT_EQ(a.faults[0].nth, 2u);
    EXPECT_EQ(a.faults[0].action.status, 8);
    EXPECT_EQ(a.faults[1].count, 3u);
    EXPECT_EQ(a.delays[0].delay, 5ms);
    EXPECT_EQ(t.timeout(0x28), 120s);
}

TEST_F(ManagerTableTest, RulesOnlyForEmulatedAdapters) {
    // The fault line is well formed and its target is declared; it is refused because adapter 1
    // has the sg backend.
    auto e = error_of("adapter 1 sg 0:0\ntarget 1:3 sg /dev/sg9\nfault 1:3 0x00 1 status=2\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line(), 3);
    EXPECT_NE(e->problem().find("emulated adapters only"), std::string::npos);
}

TEST_F(ManagerTableTest, UnreadableTableHasNoLine) {
    fs::create_directory(dir / "folder.conf");
    try {
        hosts::read_manager_table(dir / "folder.conf");
        FAIL();
    } catch (const hosts::TableError& e) {
        EXPECT_EQ(e.line(), 0);
        EXPECT_EQ(std::string(e.what()), (dir / "folder.conf").string() + ": is a folder, not a table");
    }
    EXPECT_THROW(hosts::read_manager_table(dir / "absent.conf"), hosts::TableError);
}

TEST_F(ManagerTableTest, NulByteIsRefused) {
    // The length is passed because the literal contains a NUL: built from the pointer alone, the
    // string would end there and the reader would not meet the byte.
    auto e = error_of(std::string("adapter 0 emulated bus\ntarget 0:4 or\0v7\n", 39));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line(), 2);
}

// Mangled tables are refused or accepted, never crash or half-build.
TEST_F(ManagerTableTest, MangledTablesNeverCrash) {
    // The starting table uses each of the six statements, so the edits can hit any of their
    // grammars.
    const std::string good =
        "adapter 0 emulated bus\ntarget 0:4 orv7 memory=64K medium=10x512\ntarget 0:5 mo 230\n"
        "fault 0:4 0x3b 3 status=2 sense=7000050000\nfault 0:5 not-ready 2\ndelay 0:4 0ms\n"
        "log 0 bus/commands.log\ntimeout 0x3b 300s\n";
    // The seed is fixed and the generator's output is set by the C++ standard, so a text that
    // fails in one run comes back in the next.
    std::mt19937 random(7);
    const std::string alphabet = "0123456789:x=#*ab \t\n.-/";
    for (int round = 0; round < 150; ++round) {
        std::string text = good;
        for (int k = 0; k < 3; ++k) {
            // The text cannot become empty, which would make this a division by zero: three edits
            // take out at most 12 bytes of a much longer table.
            std::size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text[at] = alphabet[random() % alphabet.size()]; break;
            // Erasing near the end is no problem, since `erase` stops at the end of the string
            // when fewer characters are left.
            case 1: text.erase(at, 1 + random() % 4); break;
            default: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
            }
        }
        // Both outcomes pass, because an edit may leave a valid table, for example when it hits a
        // comment or a space. A refusal must name a real line, as 0 is kept for errors of the file
        // itself.
        try {
            hosts::ManagerTable t = parse(text);
            Manager m(std::move(t));
        } catch (const hosts::TableError& e) {
            EXPECT_GE(e.line(), 1) << text;
        }
    }
}

// aspi_open looks in the current folder, and a bad table ends the run as a
// missing manager does, after one line on standard error.
class AspiOpen : public BusTest {
protected:
    void SetUp() override {
        // The override replaces the fixture's own SetUp, so that one is called by hand, and first,
        // before its folder becomes the current one.
        BusTest::SetUp();
        enter_folder();
    }
};

TEST_F(AspiOpen, FindsTheTableInTheCurrentFolder) {
    write_table_file("scsimgr.conf", "adapter 0 emulated bus\ntarget 0:4 orv7\n");
    // Success is 0 together with a manager in `aspi`; the failing cases below give -1 and leave
    // the manager empty. Callers can check either.
    EXPECT_EQ(aspi_open(aspi), 0);
    ASSERT_TRUE(aspi.manager);
    EXPECT_EQ(aspi.manager->table().adapters.size(), 1u);
    // Opening the table also creates the folder of the emulated bus, and does so beside the table.
    EXPECT_TRUE(fs::is_directory(dir / "bus"));
}

TEST_F(AspiOpen, MalformedTableIsOneLineAndNoManager) {
    write_table_file("scsimgr.conf", "adapter 0 emulated bus\ntarget 0:4 orv7 memory=huge\n");
    // Capture has to begin before the call, as text written earlier would not be caught.
    testing::internal::CaptureStderr();
    EXPECT_EQ(aspi_open(aspi), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // The table is named as it was found, relative to the current folder, and not by its full
    // path. The comparison is exact, so a second line of output would fail too.
    EXPECT_EQ(err, "scsimgr.conf:2: memory size 'huge' is not a number\n");
    EXPECT_FALSE(aspi.manager);
}

TEST_F(AspiOpen, MissingTable) {
    // A table in /etc would make the outcome depend on the machine, so the test is skipped when
    // there is one.
    if (fs::exists("/etc/scsimgr.conf")) GTEST_SKIP() << "this machine has a system table";
    EXPECT_EQ(aspi_open(aspi), -1);
    EXPECT_FALSE(aspi.manager);
}

TEST_F(AspiOpen, ProgramEndsWithTheManagerMessage) {
    write_table_file("scsimgr.conf", "adapter 0 emulated bus\nbogus\n");
    // The program takes its arguments as writable `char*`, so the name is an array and not a
    // literal, and the list ends in null as for `main`.
    char name[] = "orv7dl";
    char* argv[] = {name, nullptr};
    testing::internal::CaptureStderr();
    const int status = driver::run_program(1, argv);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "scsimgr.conf:2: unknown statement 'bogus' (adapter, target, fault, delay, log, timeout)\n");
    // The cause goes to standard error, and the general message about the manager goes to the
    // screen; both must appear.
    const std::string shown = screen();
    EXPECT_NE(shown.find("[main]"), std::string::npos);
    EXPECT_NE(shown.find("ASPI manager not found."), std::string::npos);
}

// Who may own a table or a folder it names, and who may write it.
TEST(TableTrust, OwnerAndWriteBitsDecide) {
    const uid_t me = ::geteuid();
    // Adding to the caller's own id gives a user other than the one running the test.
    const uid_t stranger = me + 4242;
    struct Case {
        uid_t owner;
        mode_t mode;
        bool root_only;
        std::string problem;   // empty: trusted
    };
    // Each row is an owner, a mode and whether root alone may own the file. The sticky bit is no
    // excuse: a folder with 01777 is still refused as writable by others. With mode 0777 both
    // group and others may write, and the others are the ones named. Run as root, `me` is 0 and
    // its rows repeat root's.
    std::vector<Case> cases = {
        {0, 0644, false, ""},
        {0, 0644, true, ""},
        {0, 0600, true, ""},
        {me, 0644, false, ""},
        {stranger, 0644, false, "owned by user " + std::to_string(stranger)},
        {stranger, 0644, true, "owned by user " + std::to_string(stranger) + ", not by root"},
        {0, 0664, false, "writable by its group"},
        {0, 0646, true, "writable by others"},
        {me, 0777, false, "writable by others"},
        {0, 01777 | S_IFDIR, false, "writable by others"},
    };
    // The user's own table does not serve as the system's table.
    if (me != 0) cases.push_back({me, 0644, true, "owned by user " + std::to_string(me) + ", not by root"});
    for (const Case& c : cases) {
        // The check reads a stat record, so the test fills in owner and mode by hand and needs
        // neither real files nor root's rights.
        struct stat st {};
        st.st_uid = c.owner;
        st.st_mode = c.mode;
        const std::string problem = hosts::trust_problem(st, c.root_only);
        // An empty text means no objection and is compared exactly; an objection is compared by
        // its beginning, so more may follow it.
        if (c.problem.empty()) EXPECT_EQ(problem, "") << std::oct << c.mode << std::dec << " uid " << c.owner;
        else EXPECT_TRUE(problem.starts_with(c.problem)) << problem;
    }
}

}  // namespace
}  // namespace orv7::test
