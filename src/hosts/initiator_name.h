// This host's iSCSI initiator name: the one the system's iSCSI tools use
// (/etc/iscsi/initiatorname.iscsi), else one made from the machine's id, so
// that two hosts never log in under one name (a target would take the
// second login for the first one's and end its session mid-job).
#pragma once

#include <filesystem>
#include <string>

namespace orv7::hosts {

// The name every host falls back to when it has neither file.
inline constexpr const char* shared_initiator_name = "iqn.2026-01.local.orv7dl:initiator";
// The prefix of a name made from the machine's id (its 32 hex digits follow).
inline constexpr const char* machine_initiator_prefix = "iqn.2026-01.local.orv7dl:";

// From the "InitiatorName=" line of `iscsi_file` when it holds a valid
// iSCSI name, else from the first line of `machine_id` (32 hex digits),
// else shared_initiator_name.
std::string initiator_name_from(const std::filesystem::path& iscsi_file, const std::filesystem::path& machine_id);
// initiator_name_from the system's two files, read once.
const std::string& host_initiator_name();

// A valid iSCSI name of the iqn., eui. or naa. form, at most 223 bytes, of
// lower-case letters, digits, '-', '.' and ':'.
bool valid_iscsi_name(const std::string& name);

}  // namespace orv7::hosts
