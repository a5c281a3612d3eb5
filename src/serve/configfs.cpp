/*
 * Plans the kernel target entries as lists of steps, carries them out under one root and takes
 * them down again. The plan functions only build the lists and touch nothing; ConfigTree::apply
 * performs a step and remembers folders and links, and undo_all removes those in reverse.
 * Backstores have to be applied before the loopback or iSCSI plans, whose LUN links point at them.
 * Entries left by an earlier process are not in the remembered list, so remove_stale finds them by
 * name instead.
 */
#include "serve/configfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/paths.h"

namespace orv7::serve {

namespace fs = std::filesystem;

namespace {

// Takes errno as it stands, so call it straight after the failing system call.
std::system_error os_error(const std::string& what) { return {errno, std::generic_category(), what}; }

ConfigStep folder(std::string path, bool kept = false) {
    return {ConfigStep::Kind::folder, std::move(path), {}, kept};
}
ConfigStep value(std::string path, std::string text) { return {ConfigStep::Kind::value, std::move(path), std::move(text)}; }
ConfigStep link(std::string path, std::string to) { return {ConfigStep::Kind::link, std::move(path), std::move(to)}; }
ConfigStep mode(std::string path, std::string bits) { return {ConfigStep::Kind::mode, std::move(path), std::move(bits)}; }
// The flag changes only what apply says on failure; the text is written like any other value.
ConfigStep secret_value(std::string path, std::string text) {
    ConfigStep s = value(std::move(path), std::move(text));
    s.secret = true;
    return s;
}

// Names both the backstore's folder and the link to it inside a LUN, so the two stay alike.
std::string device_leaf(int target) { return "orv7emu-" + std::to_string(target); }

}  // namespace

// Gives "core/user_7007"; target 3 then has its device at "core/user_7007/orv7emu-3".
std::string backstore_folder() { return "core/user_" + std::to_string(backstore_host); }
std::string device_folder(int target) { return backstore_folder() + "/" + device_leaf(target); }
std::string device_config(int target) { return "orv7emu/" + std::to_string(target); }
std::string loopback_group(int target) { return std::string("loopback/") + loopback_wwn + "/tpgt_" + std::to_string(target); }
std::string iscsi_name(int target) { return iscsi_name_prefix + std::to_string(target); }

// The host folder comes first because mkdir makes one level at a time. Enable stands last for each
// device, after the settings it relies on.
std::vector<ConfigStep> backstore_plan(const std::vector<int>& targets, std::chrono::seconds command_timeout) {
    std::vector<ConfigStep> plan{folder(backstore_folder())};
    for (int t : targets) {
        const std::string dev = device_folder(t);
        plan.push_back(folder(dev));
        plan.push_back(value(dev + "/control", "dev_config=" + device_config(t)));
        // The size is nominal: the device answers READ CAPACITY itself.
        plan.push_back(value(dev + "/control", "dev_size=16777216"));
        plan.push_back(value(dev + "/attrib/cmd_time_out", std::to_string(command_timeout.count())));
        plan.push_back(value(dev + "/enable", "1"));
    }
    return plan;
}

// The fabric folder is marked kept as it may be there already. The WWN folder is not, so one left
// over makes apply fail until remove_stale has cleared it.
std::vector<ConfigStep> loopback_plan(const std::vector<int>& targets) {
    std::vector<ConfigStep> plan{folder("loopback", true), folder(std::string("loopback/") + loopback_wwn)};
    for (int t : targets) {
        const std::string group = loopback_group(t);
        plan.push_back(folder(group));
        // A LUN linked before the nexus exists is never scanned.
        plan.push_back(value(group + "/nexus", loopback_initiator));
        // Only lun_0 is made: "lun" has to appear with the group's folder, since the step does not
        // create parents.
        plan.push_back(folder(group + "/lun/lun_0"));
        plan.push_back(link(group + "/lun/lun_0/" + device_leaf(t), device_folder(t)));
    }
    return plan;
}

// The order carries the protection: the name is closed to others before the secret is written, and
// the group is enabled only once its authentication is set.
std::vector<ConfigStep> iscsi_plan(const std::vector<int>& targets, const std::string& portal,
                                   const std::optional<ChapLogin>& login) {
    std::vector<ConfigStep> plan{folder("iscsi", true)};
    for (int t : targets) {
        const std::string name = "iscsi/" + iscsi_name(t);
        const std::string group = name + "/tpgt_1";
        plan.push_back(folder(name));
        // Everything below is then out of other users' reach, the secret's
        // attribute (0644 in this kernel) included.
        plan.push_back(mode(name, "700"));
        plan.push_back(folder(group));
        plan.push_back(folder(group + "/lun/lun_0"));
        plan.push_back(link(group + "/lun/lun_0/" + device_leaf(t), device_folder(t)));
        plan.push_back(folder(group + "/np/" + portal));
        if (login) {
            // The portal group's own login serves the initiators it makes
            // ACLs for.
            plan.push_back(value(group + "/auth/userid", login->user));
            plan.push_back(secret_value(group + "/auth/password", login->secret));
        }
        // Written in both cases, so the outcome does not hang on the kernel's default.
        plan.push_back(value(group + "/attrib/authentication", login ? "1" : "0"));
        plan.push_back(value(group + "/attrib/generate_node_acls", "1"));
        plan.push_back(value(group + "/attrib/demo_mode_write_protect", "0"));
        plan.push_back(value(group + "/enable", "1"));
    }
    return plan;
}

// A step is remembered only after it succeeded, so undo_all never tries to remove something this
// tree failed to make.
void ConfigTree::apply(const ConfigStep& step) {
    const fs::path path = root_ / step.path;
    try {
        switch (step.kind) {
        case ConfigStep::Kind::folder:
            // Returning here also skips the remembering below. A link in the folder's place does
            // not count as a directory, and mkdir then fails on it.
            if (step.kept && fs::is_directory(fs::symlink_status(path))) return;   // not ours to remove
            make_folder(path);
            break;
        case ConfigStep::Kind::value: write_value(path, step.value); break;
        case ConfigStep::Kind::link: make_link(path, root_ / step.value); break;
        // The text is read as octal: "700" becomes 0700, not decimal 700.
        case ConfigStep::Kind::mode: set_mode(path, unsigned(std::stoul(step.value, nullptr, 8))); break;
        }
    } catch (const std::system_error& e) {
        std::string what;
        switch (step.kind) {
        case ConfigStep::Kind::folder: what = "cannot make "; break;
        case ConfigStep::Kind::value:
            what = step.secret ? "cannot write the secret to " : "cannot write '" + step.value + "' to ";
            break;
        case ConfigStep::Kind::link: what = "cannot link "; break;
        case ConfigStep::Kind::mode: what = "cannot make " + step.value + " the mode of "; break;
        }
        what += path.string();
        if (step.kind == ConfigStep::Kind::link) what += " to " + (root_ / step.value).string();
        throw ConfigError(what + ": " + e.code().message());
    }
    // Values and modes need no undoing; they go with the folder that holds them.
    if (step.kind == ConfigStep::Kind::folder || step.kind == ConfigStep::Kind::link) applied_.push_back(step);
}

// A step leaves the list before its removal is tried, so a failure is reported once, is not
// retried by a later call, and does not stop the older steps.
std::vector<std::string> ConfigTree::undo_all() {
    std::vector<std::string> problems;
    while (!applied_.empty()) {
        const ConfigStep step = applied_.back();
        applied_.pop_back();
        const fs::path path = root_ / step.path;
        try {
            // A kept folder that apply did make is in the list, but stays in the tree all the
            // same.
            if (step.kind == ConfigStep::Kind::link) remove_link(path);
            else if (!step.kept) remove_folder(path);
        } catch (const std::system_error& e) {
            problems.push_back("cannot remove " + path.string() + ": " + e.code().message());
        }
    }
    return problems;
}

// Plain files are passed over: in configfs they are attributes, which disappear with their folder.
void ConfigTree::remove_tree(const fs::path& path) {
    std::error_code ec;
    // The children are gathered before any is removed, as changing a directory while iterating
    // over it may skip entries or show them twice.
    std::vector<fs::directory_entry> children;
    for (const auto& child : fs::directory_iterator(path, ec)) children.push_back(child);
    if (ec) throw std::system_error(ec, "cannot read " + path.string());
    for (const auto& child : children) {
        const auto status = child.symlink_status();
        // Tested on the entry itself, so a LUN's link is unlinked and never followed into the
        // backstore it points to.
        if (fs::is_symlink(status)) {
            try {
                remove_link(child.path());
            } catch (const std::system_error& e) {
                // A killed run's watchdog may have unlinked it meanwhile.
                if (e.code() != std::errc::no_such_file_or_directory) throw;
            }
        } else if (fs::is_directory(status)) {
            // Nothing is lost by going on: if a child really blocks the removal, the remove_folder
            // at the end throws.
            try {
                remove_tree(child.path());
            } catch (const std::system_error&) {
                // The kernel's own folder: it goes with this one.
            }
        }
    }
    remove_folder(path);
}

// Fabric entries go first because configfs refuses to remove a folder that a link still points to.
// A place that does not exist is simply not collected, and the list of applied steps is neither
// used nor changed.
std::vector<std::string> ConfigTree::remove_stale(std::vector<std::string>& problems) {
    std::vector<fs::path> found;
    std::error_code ec;
    if (fs::path lb = root_ / "loopback" / loopback_wwn; fs::is_directory(fs::symlink_status(lb, ec))) found.push_back(lb);
    if (fs::is_directory(fs::symlink_status(root_ / "iscsi", ec))) {
        std::vector<fs::path> names;
        // Only names with this program's prefix are taken; other targets and the "iscsi" folder
        // itself stay.
        for (const auto& e : fs::directory_iterator(root_ / "iscsi", ec))
            if (e.path().filename().string().starts_with(iscsi_name_prefix)) names.push_back(e.path());
        // Directory order is unspecified, so sorting makes the result repeatable. It compares
        // text: target10 comes before target2.
        std::sort(names.begin(), names.end());
        found.insert(found.end(), names.begin(), names.end());
    }
    if (fs::path host = root_ / backstore_folder(); fs::is_directory(fs::symlink_status(host, ec))) found.push_back(host);

    std::vector<std::string> removed;
    // Each entry is tried by itself, so one that fails does not keep the rest from being removed.
    for (const fs::path& p : found) {
        try {
            remove_tree(p);
            removed.push_back(p.lexically_relative(root_).string());
        } catch (const std::system_error& e) {
            problems.push_back("cannot remove " + p.string() + ": " + e.code().message());
        }
    }
    return removed;
}

// Returns the first line only. An attribute that reads as empty gives getline nothing and is
// reported as unreadable.
std::string ConfigTree::read_value(const std::string& path) const {
    std::ifstream in(root_ / path);
    std::string text;
    if (!in || !std::getline(in, text)) throw ConfigError("cannot read " + (root_ / path).string());
    return text;
}

// Makes one level and fails if the folder exists, so a plan must list parents before children. The
// umask may narrow the mode.
void ConfigTree::make_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0) throw os_error("mkdir");
}

void ConfigTree::write_value(const fs::path& path, const std::string& text) {
    // An attribute takes its value in one write.
    platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    // Without O_CREAT a missing attribute is an error here and no new file is made.
    if (!fd.valid()) throw os_error("open");
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) throw os_error("write");
    // The rest is not sent in a second write, which the attribute would take as a new value.
    if (std::size_t(n) != text.size()) throw std::system_error(EIO, std::generic_category(), "short write");
}

// symlink takes the target first and the new name second, the reverse of this method's parameters.
void ConfigTree::make_link(const fs::path& link_path, const fs::path& to) {
    if (::symlink(to.c_str(), link_path.c_str()) != 0) throw os_error("symlink");
}

void ConfigTree::set_mode(const fs::path& path, unsigned bits) {
    if (::chmod(path.c_str(), bits) != 0) throw os_error("chmod");
}

// rmdir refuses a folder that still holds links or folders made by mkdir, so those must go first.
void ConfigTree::remove_folder(const fs::path& path) {
    if (::rmdir(path.c_str()) != 0) throw os_error("rmdir");
}

void ConfigTree::remove_link(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) throw os_error("unlink");
}

}  // namespace orv7::serve
