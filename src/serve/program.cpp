#include "serve/program.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>

#include "console/reasons.h"
#include "emulator/emulated_backend.h"
#include "hosts/manager_table.h"
#include "platform/lock_file.h"
#include "platform/lock_folder.h"
#include "platform/shown_name.h"
#include "serve/chap.h"
#include "serve/configfs.h"
#include "serve/kernel.h"
#include "serve/portal.h"
#include "serve/ring_server.h"
#include "serve/watchdog.h"

namespace orv7::serve {

namespace {

const std::filesystem::path target_tree = "/sys/kernel/config/target";

constexpr const char* usage_text =
    "usage: orv7emu serve [--iscsi=ADDRESS[:PORT] [--iscsi-chap=FILE | --iscsi-open]]\n"
    "Serves the emulated targets of adapter 0 of ./scsimgr.conf (else /etc/scsimgr.conf)\n"
    "to the Linux kernel until SIGINT or SIGTERM.  Needs root.  See orv7emu(1).\n";

// Long enough for the slowest answer the table allows a device (its delay
// rules), short enough that commands to a device whose server died do not
// hang in the kernel.
std::chrono::seconds command_timeout(const hosts::AdapterLine& adapter) {
    std::chrono::microseconds longest{0};
    for (const hosts::DelayRule& d : adapter.delays) longest = std::max(longest, d.delay);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(longest + std::chrono::microseconds(999999));
    return seconds + std::chrono::seconds(5);
}

// Ends what setup made, newest first: the fabrics' links while the rings
// are still served (the kernel may send a last command), then the rings,
// then the backstores.  Reasons of what could not be removed.
std::vector<std::string> tear_down(ConfigTree& fabrics, RingServer& server, ConfigTree& backstores) {
    std::vector<std::string> problems = fabrics.undo_all();
    server.stop();
    for (std::string& p : backstores.undo_all()) problems.push_back(std::move(p));
    return problems;
}

}  // namespace

int run_orv7emu(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    auto fail = [&](const std::string& reason) {
        // The table's words and names may hold bytes that would drive the terminal.
        err << "orv7emu: " << platform::shown_name(reason) << "\n" << std::flush;
        return 1;
    };
    if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h")) {
        out << usage_text;
        return 0;
    }
    if (words.size() == 1 && words[0] == "--version") {
        out << "orv7emu " << ORV7_VERSION << "\n";
        return 0;
    }
    std::optional<Portal> portal;
    std::optional<std::string> chap_file;
    bool iscsi_open = false;
    if (words.empty() || words[0] != "serve") {
        err << usage_text;
        return 2;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.starts_with("--iscsi=") && !portal) {
            std::string reason;
            portal = parse_portal(std::string_view(w).substr(8), reason);
            if (!portal) return fail(reason);
        } else if (w.starts_with("--iscsi-chap=") && w.size() > 13 && !chap_file) {
            chap_file = w.substr(13);
        } else if (w == "--iscsi-open") {
            iscsi_open = true;
        } else {
            err << "orv7emu: unknown or repeated option '" << w << "'\n" << usage_text;
            return 2;
        }
    }
    if ((chap_file || iscsi_open) && !portal) return fail("--iscsi-chap and --iscsi-open go with --iscsi=ADDRESS");
    if (chap_file && iscsi_open) return fail("--iscsi-chap names a login, --iscsi-open asks none: give one of them");
    if (::geteuid() != 0) return fail("serving needs root (it makes kernel target entries in configfs)");

    // The export's login: named, or made once and kept; never shown.
    std::optional<ChapLogin> login;
    std::string login_file;
    if (portal && !iscsi_open) {
        std::string reason;
        if (chap_file) {
            login_file = *chap_file;
            login = read_chap_file(*chap_file, reason);
        } else {
            login = kept_chap(default_chap_folder, login_file, reason);
        }
        if (!login) return fail(reason);
    }

    // One orv7emu at a time: its names in configfs are fixed, and a second
    // one would take the first's entries for what a killed run left.
    // The lock lives in the folder every user shares, under orv7dl's rules
    // for it: a lock file another user made there, who could remove it
    // under our lock and let a second server in, is never relied on.
    std::error_code ec;
    std::filesystem::create_directories(platform::run_lock, ec);
    // The package's own folder when it is there, as orv7dl's locks.
    const std::filesystem::path lock_folder = platform::run_lock_folder();
    const std::string lock_shown = (lock_folder / "orv7emu.lock").string();
    platform::Fd lock_dir;
    std::string problem;
    if (!platform::open_shared_lock_folder(lock_folder.string(), lock_dir, problem)) return fail(problem);
    platform::LockOptions lock_options;
    lock_options.mode = 0644;
    lock_options.replace_foreign = true;
    platform::HeldLock serving_lock;
    const platform::LockAttempt locked = platform::lock_file_at(lock_dir.get(), "orv7emu.lock",
                                                                lock_shown, lock_options, serving_lock);
    if (locked.kind == platform::LockAttempt::Kind::held) {
        // Only root serves; a holder of another user's is no orv7emu.
        const bool ours = locked.holder_uid < 0 || locked.holder_uid == long(::geteuid());
        std::string reason = ours ? "another orv7emu is serving" : lock_shown + " is held by user ";
        if (!ours) reason += locked.holder_user;
        if (locked.holder > 0) {
            reason += " (process ";
            reason += std::to_string(locked.holder);
            reason += ")";
        }
        return fail(reason);
    }
    if (locked.kind != platform::LockAttempt::Kind::taken)
        return fail("cannot take " + lock_shown + ": " + locked.reason);
    if (!locked.note.empty()) err << "orv7emu: " << locked.note << "\n" << std::flush;

    // The table and its bus, under orv7dl's trust rules.
    const auto table_file = hosts::find_manager_table();
    if (!table_file) return fail("no manager table: ./scsimgr.conf and /etc/scsimgr.conf are missing");
    std::optional<hosts::ManagerTable> table;
    std::unique_ptr<hosts::Backend> backend;
    std::unique_ptr<hosts::CommandLog> log;
    std::vector<int> targets;
    try {
        table = hosts::read_manager_table(*table_file);
        const hosts::AdapterLine* adapter = table->adapter(0);
        if (!adapter || adapter->backend != "emulated")
            return fail(table_file->string() + ": adapter 0 is not an emulated bus");
        for (const hosts::TargetLine& t : adapter->targets) targets.push_back(t.id);
        if (targets.empty()) return fail(table_file->string() + ": adapter 0 has no targets");
        backend = emulator::make_emulated_backend(*adapter, *table);
        // A device's word on a state file it would not take goes to standard
        // error as orv7dl writes it.
        backend->on_said([](const std::string& line) { console::reason_line(line); });
        if (adapter->log) {
            // As orv7dl keeps it: the folder judged once, the log opened in it.
            const auto folder = adapter->log->has_parent_path() ? adapter->log->parent_path() : ".";
            const platform::Folder opened = hosts::open_trusted_folder(folder, table->file.string(), adapter->log_line);
            try {
                log = std::make_unique<hosts::CommandLog>(opened.fd.get(), adapter->log->filename().string(),
                                                          adapter->log->string());
            } catch (const std::exception& e) {
                return fail(table->file.string() + ":" + std::to_string(adapter->log_line) +
                            ": cannot open the log: " + e.what());
            }
        }
    } catch (const hosts::TableError& e) {
        return fail(e.what());
    }
    const hosts::AdapterLine& adapter = *table->adapter(0);

    // While served, no orv7dl run on the emulated bus may use the devices.
    for (int t : targets) {
        const hosts::TargetClaim c = backend->claim(t);
        if (c.kind == hosts::TargetClaim::Kind::held)
            return fail("target 0:" + std::to_string(t) + " is in use: " + c.lock + " is held" +
                        (c.holder > 0 ? " by process " + std::to_string(c.holder) : std::string()));
        if (c.kind != hosts::TargetClaim::Kind::taken)
            return fail("target 0:" + std::to_string(t) + ": cannot take " + c.lock + ": " + c.reason);
    }

    std::vector<std::string> modules{"target_core_user", "tcm_loop"};
    if (portal) modules.insert(modules.end(), {"crc32c_generic", "iscsi_target_mod"});
    for (const std::string& m : modules) {
        // crc32c may be another implementation, or built in.
        if (std::string missing = load_module(m); !missing.empty() && m != "crc32c_generic") return fail(missing);
    }
    if (std::string missing = ensure_configfs(target_tree); !missing.empty()) return fail(missing);

    // Signals wait for the end of setup; every thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    ConfigTree backstores(target_tree);
    ConfigTree fabrics(target_tree);
    {
        std::vector<std::string> problems;
        const std::vector<std::string> removed = backstores.remove_stale(problems);
        if (!removed.empty()) {
            out << "removed what a killed orv7emu left:";
            for (const std::string& r : removed) out << " " << r;
            out << "\n" << std::flush;
        }
        if (!problems.empty()) return fail(problems.front());
    }

    // Should this process be killed, the watchdog lets the kernel fail
    // commands to its devices at once rather than after their timeout.
    ::signal(SIGPIPE, SIG_IGN);
    Watchdog watchdog;
    {
        std::vector<std::string> resets;
        std::vector<std::string> links;
        for (int t : targets) resets.push_back((target_tree / device_folder(t) / "action/reset_ring").string());
        std::vector<ConfigStep> fabric_steps = loopback_plan(targets);
        if (portal) {
            const std::vector<ConfigStep> more = iscsi_plan(targets, portal->text(), login);
            fabric_steps.insert(fabric_steps.end(), more.begin(), more.end());
        }
        for (const ConfigStep& step : fabric_steps)
            if (step.kind == ConfigStep::Kind::link) links.push_back((target_tree / step.path).string());
        if (std::string problem = watchdog.start(std::move(resets), std::move(links)); !problem.empty())
            return fail(problem);
    }

    RingServer server(*backend, *table, log.get());
    auto give_up = [&](const std::string& reason) {
        watchdog.stop();
        for (const std::string& p : tear_down(fabrics, server, backstores)) err << "orv7emu: " << p << "\n";
        return fail(reason);
    };
    try {
        for (const ConfigStep& step : backstore_plan(targets, command_timeout(adapter))) backstores.apply(step);
        for (int t : targets) {
            const std::string name = "tcm-user/" + std::to_string(backstore_host) + "/orv7emu-" + std::to_string(t) +
                                     "/" + device_config(t);
            const auto uio = find_uio("/sys/class/uio", name);
            if (!uio) return give_up("the kernel made no UIO device " + name + " for target 0:" + std::to_string(t));
            if (std::string problem = server.add(t, uio->node, uio->map_size); !problem.empty())
                return give_up(problem);
        }
        server.start();
        std::vector<std::string> lines;
        for (const ConfigStep& step : loopback_plan(targets)) fabrics.apply(step);
        for (int t : targets) {
            const std::string address = fabrics.read_value(loopback_group(t) + "/address") + ":0";
            const std::string sg = sg_node("/sys/bus/scsi/devices", address);
            if (sg.empty()) return give_up("the kernel made no sg device for " + address);
            lines.push_back("target 0:" + std::to_string(t) + " -> " + address + " " + sg);
        }
        if (portal) {
            for (const ConfigStep& step : iscsi_plan(targets, portal->text(), login)) fabrics.apply(step);
            for (int t : targets)
                lines.push_back("target 0:" + std::to_string(t) + " -> iscsi://" + portal->text() + "/" +
                                iscsi_name(t) + "/0");
            lines.push_back(login ? "iscsi login: CHAP, user " + login->user + ", secret in " + login_file
                                  : std::string("iscsi login: none (--iscsi-open): any local user may log in"));
        }
        for (const std::string& l : lines) out << l << "\n";
        out << "serving\n" << std::flush;
    } catch (const ConfigError& e) {
        return give_up(e.what());
    }

    int signal = 0;
    sigwait(&stop_signals, &signal);
    const std::string ring_failure = server.failure();
    watchdog.stop();
    const std::vector<std::string> problems = tear_down(fabrics, server, backstores);
    // The devices' state files are flushed and closed with the bus.
    backend.reset();
    for (const std::string& p : problems) err << "orv7emu: " << p << "\n";
    if (!ring_failure.empty()) err << "orv7emu: " << ring_failure << "\n";
    err << std::flush;
    return problems.empty() && ring_failure.empty() ? 0 : 1;
}

}  // namespace orv7::serve
