// orv7dl --udev-rules: udev rules that give the group orv7 read and write
// access to the sg nodes of the table's pinned sg targets, so that the jobs
// need no root.  A rule matches by type, vendor and model, and so opens
// every device of that vendor and model to the group; serial and
// designator pins stay the program's to check.
#pragma once

#include <string>
#include <vector>

#include "hosts/manager_table.h"

namespace orv7::driver {

// The group the packages make, which the rules name.
constexpr const char* device_group = "orv7";

struct UdevRules {
    std::string text;                     // the rules file, when nothing was refused
    std::vector<std::string> refusals;    // one line per target no rule is given for
};

// The rules for every sg target of `table`; a target without both a vendor
// and a product pin, or pinned as a disk (type 0), or with a pin udev
// cannot match exactly, is refused.
UdevRules udev_rules(const hosts::ManagerTable& table);

// A pin's text as a udev match value: blanks kept (the value is quoted),
// udev's pattern characters * ? [ bracketed so that they match only
// themselves, and a prefix pin's "any rest" as udev's own *.  Empty when
// udev cannot match the text exactly (a '"', '\' or '|' in it).
std::string udev_pattern(const hosts::TextPin& pin);

// `orv7dl --udev-rules`: the rules on standard output, status 0; a refusal
// or a table that cannot be read: the reasons on standard error, nothing
// on standard output, status 1.
int run_udev_rules(const std::string& table_file);

}  // namespace orv7::driver
