#include "driver/udev_rules.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <set>

#include "platform/screen.h"
#include "platform/process_end.h"

namespace orv7::driver {

namespace {

// Every peripheral type but a disk's (0): a rule without a type pin must
// never open the system's own disks of that vendor and model.
constexpr const char* any_but_disk = "[1-9]|[12][0-9]|3[01]";

std::string target_name(const hosts::TargetLine& t) {
    return "target " + std::to_string(t.adapter) + ":" + std::to_string(t.id) + " (line " + std::to_string(t.line) + ")";
}

// The rule for one target, or the reason there is none.
struct OneRule {
    std::string rule;
    std::string notes;     // comment lines: what the rule leaves to the program
    std::string refusal;
};

OneRule rule_for(const hosts::TargetLine& t) {
    OneRule out;
    const hosts::Pins& pins = t.pins;
    const std::string name = target_name(t);
    if (pins.type && *pins.type == 0) {
        out.refusal = name + ": pinned as a disk (expect-type=00): a rule would open every disk of that vendor and "
                             "model to the group; no rule is given for a disk";
        return out;
    }
    if (!pins.vendor || !pins.product || pins.vendor->text.empty() || pins.product->text.empty()) {
        out.refusal = name + ": no expect-vendor= and expect-product= to match it by (--list prints them); a rule "
                             "without both would open other devices to the group";
        return out;
    }
    const std::string vendor = udev_pattern(*pins.vendor), model = udev_pattern(*pins.product);
    if (vendor.empty() || model.empty()) {
        out.refusal = name + ": a '\"', '\\' or '|' in its vendor or product, which a udev rule cannot match "
                             "exactly; write that rule by hand";
        return out;
    }
    std::string type = any_but_disk;
    if (pins.type) type = std::to_string(unsigned(*pins.type));
    out.rule = "SUBSYSTEM==\"scsi_generic\", SUBSYSTEMS==\"scsi\", ATTRS{type}==\"" + type + "\", ATTRS{vendor}==\"" +
               vendor + "\", ATTRS{model}==\"" + model + "\", GROUP=\"" + device_group + "\", MODE=\"0660\"";
    out.notes = "# " + name + "\n";
    if (pins.serial || pins.designator)
        out.notes += std::string("#   its ") + (pins.serial ? "expect-serial=" : "") +
                     (pins.serial && pins.designator ? " and " : "") + (pins.designator ? "expect-designator=" : "") +
                     " udev cannot match: orv7dl checks them before each job\n";
    return out;
}

}  // namespace

std::string udev_pattern(const hosts::TextPin& pin) {
    std::string out;
    for (char c : pin.text) {
        if (c == '"' || c == '\\' || c == '|') return {};
        if (c == '*' || c == '?' || c == '[') out += std::string("[") + c + "]";
        else out += c;
    }
    if (pin.prefix) out += '*';
    return out;
}

UdevRules udev_rules(const hosts::ManagerTable& table) {
    UdevRules result;
    std::string body;
    std::set<std::string> given;
    for (const hosts::AdapterLine& adapter : table.adapters) {
        if (adapter.backend != "sg") continue;
        for (const hosts::TargetLine& t : adapter.targets) {
            if (t.kind != "sg") continue;
            const OneRule one = rule_for(t);
            if (!one.refusal.empty()) {
                result.refusals.push_back(one.refusal);
                continue;
            }
            body += one.notes;
            // Two targets of one vendor and model share one rule.
            if (given.insert(one.rule).second) body += one.rule + "\n";
        }
    }
    if (!result.refusals.empty()) return result;
    if (given.empty()) {
        result.refusals.push_back(table.file.string() + ": no sg target to give a rule for");
        return result;
    }
    result.text = "# udev rules from orv7dl --udev-rules for " + std::filesystem::absolute(table.file).string() +
                  ".\n"
                  "# Each rule gives the group " + device_group +
                  " read and write access to the sg nodes of EVERY\n"
                  "# device of that type, vendor and model, whichever target it stands at.\n"
                  "# Install as /etc/udev/rules.d/60-orv7dl.rules, then: udevadm control --reload;\n"
                  "# udevadm trigger --subsystem-match=scsi_generic\n" +
                  body;
    return result;
}

int run_udev_rules(const std::string& table_file) {
    const auto path = table_file.empty() ? hosts::find_manager_table() : std::optional(std::filesystem::path(table_file));
    if (!path) {
        std::fprintf(stderr, "orv7dl: no manager table: neither ./scsimgr.conf nor /etc/scsimgr.conf exists "
                             "(see man scsimgr.conf)\n");
        return platform::exit_failure;
    }
    UdevRules rules;
    try {
        rules = udev_rules(hosts::read_manager_table(*path));
    } catch (const hosts::TableError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return platform::exit_failure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", path->c_str(), e.what());
        return platform::exit_failure;
    }
    if (!rules.refusals.empty()) {
        for (const std::string& line : rules.refusals) std::fprintf(stderr, "orv7dl: --udev-rules: %s\n", line.c_str());
        return platform::exit_failure;
    }
    platform::write_standard_output(rules.text);
    return platform::exit_normal;
}

}  // namespace orv7::driver
