/*
 * Turns a SCSI address into its generic node by reading sysfs, and tells whether storage at that
 * address is mounted or used for swap. For the second question it gathers the device numbers of
 * the disk, its partitions and the volumes built on them into one set, then compares the mount and
 * swap tables with that set. Comparing numbers instead of names means that a device reached
 * through a link or another node is still recognised. Nothing is kept between calls, so each
 * answer reflects the system at that moment.
 */
#include "hosts/sg_lookup.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace orv7::hosts {

namespace fs = std::filesystem;

namespace {

using DeviceNumber = std::pair<unsigned, unsigned>;

// Both numbers must be there: "8:17" gives major 8, minor 17, while "8" gives nothing.
std::optional<DeviceNumber> parse_device_number(const std::string& text) {
    unsigned major = 0, minor = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u:%u%c", &major, &minor, &tail) < 2) return std::nullopt;
    return DeviceNumber{major, minor};
}

std::optional<DeviceNumber> read_device_number(const fs::path& dev_file) {
    std::ifstream in(dev_file);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    return parse_device_number(text);
}

// A block device's number, its partitions' and, through "holders", those of
// every volume built on them (device mapper, software RAID).
void collect_block_device(const SgSystem& system, const fs::path& dir, std::set<DeviceNumber>& numbers,
                          int depth) {
    // Bounds the walk through stacked volumes. A volume on a partition is reached at depth 2, for
    // example sdb, sdb1, dm-0.
    if (depth > 8) return;
    std::error_code ec;
    if (auto number = read_device_number(dir / "dev")) numbers.insert(*number);
    const std::string name = dir.filename().string();
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string child = entry.path().filename().string();
        // A partition's directory lies inside its disk's and extends its name, as sdb1 in sdb. The
        // "dev" file is what marks it as a device of its own.
        if (child.size() > name.size() && child.compare(0, name.size(), name) == 0 &&
            fs::exists(entry.path() / "dev", ec))
            collect_block_device(system, entry.path(), numbers, depth + 1);
    }
    // An entry here names a volume using this device. It is followed through class/block so that
    // its own partitions and holders are collected as well.
    for (const auto& holder : fs::directory_iterator(dir / "holders", ec))
        collect_block_device(system, system.sys / "class" / "block" / holder.path().filename(), numbers,
                             depth + 1);
}

std::optional<DeviceNumber> block_number_of(const std::string& path) {
    struct stat st;
    // Sources such as "tmpfs" are no paths and name no device. stat follows links, so a link to a
    // device node gives the number of the node behind it.
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    // st_rdev is the device the node stands for; st_dev would be the file system the node lies on.
    return DeviceNumber{major(st.st_rdev), minor(st.st_rdev)};
}

}  // namespace

std::string ScsiAddress::text() const {
    return std::to_string(host) + ":" + std::to_string(channel) + ":" + std::to_string(id) + ":" +
           std::to_string(lun);
}

std::optional<ScsiAddress> parse_scsi_address(const std::string& text) {
    ScsiAddress a;
    char tail = 0;
    // Exactly four conversions: a fifth means something follows the LUN, so "2:0:3:0" passes and
    // "2:0:3:0x" does not.
    if (std::sscanf(text.c_str(), "%d:%d:%d:%d%c", &a.host, &a.channel, &a.id, &a.lun, &tail) != 4)
        return std::nullopt;
    if (a.host < 0 || a.channel < 0 || a.id < 0 || a.lun < 0) return std::nullopt;
    return a;
}

std::optional<fs::path> find_sg_node(const SgSystem& system, const ScsiAddress& address) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(system.sys / "class" / "scsi_generic", ec)) {
        fs::path device = entry.path() / "device";
        // The last part of the link's target is the address, as in "../../../2:0:3:0". Where the
        // link cannot be read, the fully resolved path is tried, and an entry that fails both ways
        // is skipped.
        fs::path target = fs::read_symlink(device, ec);
        if (ec) target = fs::canonical(device, ec);
        if (ec) continue;
        auto found = parse_scsi_address(target.filename().string());
        if (found && *found == address) return system.dev / entry.path().filename();
    }
    return std::nullopt;
}

std::optional<std::string> device_in_use(const SgSystem& system, const ScsiAddress& address) {
    std::set<DeviceNumber> numbers;
    std::error_code ec;
    fs::path block = system.sys / "bus" / "scsi" / "devices" / address.text() / "block";
    for (const auto& disk : fs::directory_iterator(block, ec)) collect_block_device(system, disk.path(), numbers, 0);
    // A device without block devices, such as a tape drive or a changer, has nothing that could be
    // mounted.
    if (numbers.empty()) return std::nullopt;

    // mountinfo: ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS... - TYPE SOURCE ...
    // Some file systems show an anonymous device number there, so the
    // source is looked at as well.
    std::ifstream mounts(system.mountinfo);
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, number, root, mountpoint, word, type, source;
        if (!(fields >> id >> parent >> number >> root >> mountpoint)) continue;
        // The number of optional fields before the "-" varies, so type and source are found by it.
        // In "41 25 8:17 / /media rw shared:7 - ext4 /dev/sdb1 rw" this skips "rw" and "shared:7".
        while (fields >> word && word != "-") {
        }
        fields >> type >> source;
        auto n = parse_device_number(number);
        auto s = block_number_of(source);
        if ((n && numbers.count(*n)) || (s && numbers.count(*s)))
            return (source.empty() ? number : source) + " is mounted on " + mountpoint;
    }

    std::ifstream swaps(system.swaps);
    std::string line;
    std::getline(swaps, line);   // heading
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string name;
        if (!(fields >> name)) continue;
        // A swap file is no block device and gives no number; the file system it lies on is what
        // the mounts above show.
        auto s = block_number_of(name);
        if (s && numbers.count(*s)) return name + " is in use as swap space";
    }
    return std::nullopt;
}

}  // namespace orv7::hosts
