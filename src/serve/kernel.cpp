/*
 * Asks the kernel for what serving needs and judges by what then appears in its file trees, not by
 * the exit status of a helper. The two preparing functions return an empty string on success and a
 * readable reason otherwise; the two lookups scan sysfs folders and treat an unreadable folder
 * like an empty one.
 */
#include "serve/kernel.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

extern char** environ;

namespace orv7::serve {

namespace fs = std::filesystem;

namespace {

// A file that is missing or unreadable gives an empty string, the same as an empty first line.
std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

}  // namespace

// The name must be spelt as /sys/module has it, with underscores, or the presence checks miss a
// loaded module.
std::string load_module(const std::string& name) {
    const fs::path present = fs::path("/sys/module") / name;
    std::error_code ec;
    if (fs::exists(present, ec)) return {};
    pid_t pid = 0;
    const char* argv[] = {"modprobe", "-q", name.c_str(), nullptr};
    // posix_spawnp returns its error number instead of setting errno, so the message below is made
    // from the return value.
    const int spawned = ::posix_spawnp(&pid, "modprobe", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (spawned != 0)
        return "the kernel module " + name + " is not loaded, and modprobe cannot run: " + std::strerror(spawned);
    int status = 0;
    // A signal can interrupt the wait, which is then repeated so that the child is reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (fs::exists(present, ec)) return {};
    return "the kernel module " + name + " is missing (modprobe " + name + " failed)";
}

std::string ensure_configfs(const fs::path& target_tree) {
    std::error_code ec;
    if (fs::is_directory(target_tree, ec)) return {};
    // EBUSY means configfs is mounted there already, so the check below still gets its turn and
    // can name the missing tree.
    if (::mount("configfs", "/sys/kernel/config", "configfs", 0, nullptr) != 0 && errno != EBUSY)
        return std::string("configfs is not mounted at /sys/kernel/config and cannot be: ") + std::strerror(errno);
    if (fs::is_directory(target_tree, ec)) return {};
    return "the kernel's target tree " + target_tree.string() + " is missing (configfs without target_core_mod)";
}

std::optional<UioDevice> find_uio(const fs::path& class_uio, const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(class_uio, ec)) {
        if (first_line(e.path() / "name") != name) continue;
        UioDevice d;
        d.node = "/dev/" + e.path().filename().string();
        const std::string size = first_line(e.path() / "maps/map0/size");
        try {
            // Base 0 accepts the 0x prefix sysfs writes: "0x1000" gives 4096. An empty or
            // unreadable size makes stoull throw, and the device then counts as not found.
            d.map_size = std::stoull(size, nullptr, 0);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return d;
    }
    return std::nullopt;
}

std::string sg_node(const fs::path& scsi_devices, const std::string& address) {
    std::error_code ec;
    // The first entry ends the loop; no order is set among several.
    for (const auto& e : fs::directory_iterator(scsi_devices / address / "scsi_generic", ec))
        return "/dev/" + e.path().filename().string();
    return {};
}

}  // namespace orv7::serve
