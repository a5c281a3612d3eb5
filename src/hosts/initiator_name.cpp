#include "hosts/initiator_name.h"

#include <fstream>

namespace orv7::hosts {

namespace {

constexpr std::size_t max_name_length = 223;
constexpr std::size_t machine_id_length = 32;

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

bool valid_iscsi_name(const std::string& name) {
    if (name.size() <= 4 || name.size() > max_name_length) return false;
    if (!name.starts_with("iqn.") && !name.starts_with("eui.") && !name.starts_with("naa.")) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':')) return false;
    return true;
}

std::string initiator_name_from(const std::filesystem::path& iscsi_file, const std::filesystem::path& machine_id) {
    std::ifstream names(iscsi_file);
    for (std::string line; std::getline(names, line);) {
        line = trimmed(line);
        constexpr std::string_view key = "InitiatorName=";
        if (!line.starts_with(key)) continue;
        // iSCSI names are compared without regard to case: kept in lower case.
        std::string name = trimmed(line.substr(key.size()));
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (valid_iscsi_name(name)) return name;
    }
    std::ifstream id(machine_id);
    std::string line;
    if (std::getline(id, line)) {
        line = trimmed(line);
        bool hex = line.size() == machine_id_length;
        for (char c : line) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (hex) return machine_initiator_prefix + line;
    }
    return shared_initiator_name;
}

const std::string& host_initiator_name() {
    static const std::string name = initiator_name_from("/etc/iscsi/initiatorname.iscsi", "/etc/machine-id");
    return name;
}

}  // namespace orv7::hosts
