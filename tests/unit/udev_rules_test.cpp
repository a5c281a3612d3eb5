// orv7dl --udev-rules: one rule per pinned vendor and model, udev's pattern
// characters quoted, and no rule that could open a disk or devices the
// table did not pin.
#include "driver/udev_rules.h"

#include <gtest/gtest.h>

#include "scsi_bus_fixture.h"

namespace orv7::test {
namespace {

class UdevRulesTest : public BusTest {
protected:
    driver::UdevRules rules_of(const std::string& text) {
        write_table_file(dir / "scsimgr.conf", text);
        return driver::udev_rules(hosts::read_manager_table(dir / "scsimgr.conf"));
    }
    // The rule lines alone, comments left out.
    static std::vector<std::string> rule_lines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t from = 0;
        while (from < text.size()) {
            const std::size_t end = text.find('\n', from);
            const std::string line = text.substr(from, end - from);
            if (!line.empty() && line[0] != '#') lines.push_back(line);
            if (end == std::string::npos) break;
            from = end + 1;
        }
        return lines;
    }
};

std::string rule(const std::string& type, const std::string& vendor, const std::string& model) {
    return "SUBSYSTEM==\"scsi_generic\", SUBSYSTEMS==\"scsi\", ATTRS{type}==\"" + type + "\", ATTRS{vendor}==\"" +
           vendor + "\", ATTRS{model}==\"" + model + "\", GROUP=\"orv7\", MODE=\"0660\"";
}

TEST(UdevPattern, QuotesWhatUdevWouldTakeForAPattern) {
    struct Case {
        const char* text;
        bool prefix;
        const char* pattern;   // "" when udev cannot match it exactly
    };
    const Case cases[] = {
        {"ORV7", false, "ORV7"},
        {"ORV7", true, "ORV7*"},                 // the pin's own rest is udev's
        {"MO DRIVE", false, "MO DRIVE"},         // a blank stays: the value is quoted
        {"A*B", false, "A[*]B"},
        {"A?B[1]", true, "A[?]B[[]1]*"},
        {"X]", false, "X]"},
        {"%25", false, "%25"},
        {"A\"B", false, ""},
        {"A\\B", false, ""},
        {"A|B", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(driver::udev_pattern({c.text, c.prefix}), c.pattern);
    }
}

TEST_F(UdevRulesTest, OneRulePerPinnedVendorAndModel) {
    const driver::UdevRules r = rules_of(
        "adapter 0 sg 2:0\n"
        "target 0:3 sg expect-type=03 expect-vendor=ORV7 expect-product=M7406* expect-serial=A0001\n"
        "target 0:4 sg expect-type=03 expect-vendor=ORV7 expect-product=M7406* expect-serial=A0002\n"
        "target 0:5 sg /dev/sg3 allow-disk expect-type=07 expect-vendor=ACME expect-product=MO%20DRIVE%2A*\n"
        "target 0:6 sg expect-vendor=ACME expect-product=X1 expect-designator=3001020304050607\n"
        "adapter 1 iscsi\n"
        "target 1:5 iscsi iscsi://127.0.0.1:3260/iqn.2026-01.test:mo/1\n"
        "adapter 2 emulated bus\n"
        "target 2:4 orv7\n");
    EXPECT_TRUE(r.refusals.empty()) << r.refusals.front();
    const std::vector<std::string> expected = {
        rule("3", "ORV7", "M7406*"),
        rule("7", "ACME", "MO DRIVE[*]*"),
        // No type pin: any type but a disk's.
        rule("[1-9]|[12][0-9]|3[01]", "ACME", "X1"),
    };
    EXPECT_EQ(rule_lines(r.text), expected) << r.text;
    // It says what a rule opens, and what is left to the program.
    EXPECT_NE(r.text.find("EVERY"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("target 0:4 (line 3)"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("expect-serial= udev cannot match"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("expect-designator= udev cannot match"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("udevadm trigger --subsystem-match=scsi_generic"), std::string::npos) << r.text;
}

// Any target that cannot be given a safe rule refuses the whole file, each
// with its reason: a partial file installed by a script would look done.
TEST_F(UdevRulesTest, RefusesWhatARuleCouldNotPinDown) {
    struct Case {
        const char* line;
        const char* reason;
    };
    const Case cases[] = {
        {"target 0:4 sg", "no expect-vendor= and expect-product="},
        {"target 0:4 sg expect-type=03 expect-vendor=ORV7", "no expect-vendor= and expect-product="},
        {"target 0:4 sg expect-product=M7406", "no expect-vendor= and expect-product="},
        {"target 0:4 sg expect-serial=A0001", "no expect-vendor= and expect-product="},
        {"target 0:4 sg expect-vendor=* expect-product=*", "no expect-vendor= and expect-product="},
        {"target 0:4 sg allow-disk expect-type=00 expect-vendor=ACME expect-product=MO", "pinned as a disk"},
        {"target 0:4 sg expect-vendor=A|B expect-product=X", "cannot match"},
        {"target 0:4 sg expect-vendor=A\"B expect-product=X", "cannot match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const driver::UdevRules r = rules_of(std::string("adapter 0 sg 2:0\n") +
                                             "target 0:3 sg expect-vendor=ORV7 expect-product=M7406\n" + c.line + "\n");
        EXPECT_EQ(r.text, "");
        ASSERT_EQ(r.refusals.size(), 1u);
        EXPECT_EQ(r.refusals[0].rfind("target 0:4 (line 3): ", 0), 0u) << r.refusals[0];
        EXPECT_NE(r.refusals[0].find(c.reason), std::string::npos) << r.refusals[0];
    }
    // A table with no sg target at all has nothing to give.
    const driver::UdevRules none = rules_of("adapter 0 emulated bus\ntarget 0:4 orv7\n");
    EXPECT_EQ(none.text, "");
    ASSERT_EQ(none.refusals.size(), 1u);
    EXPECT_NE(none.refusals[0].find("no sg target"), std::string::npos);
}

}  // namespace
}  // namespace orv7::test
