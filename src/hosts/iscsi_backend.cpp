// The iscsi backend: SCSI targets over iSCSI, with libiscsi.
//
// Table forms:
//   adapter N iscsi
//   target N:T iscsi iscsi://HOST[:PORT]/TARGET-IQN/LUN [initiator=IQN]
// One libiscsi context per target, connected at its first command.  The
// library's own reconnecting is off: a lost connection fails the command in
// flight as a host adapter failure, and the next command connects afresh.
// Every wait is bounded by the command's timeout, so nothing here can hang.
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "console/reasons.h"
#include "console/screen_control.h"
#include "hosts/factories.h"
#include "hosts/real_target.h"
#include "hosts/table_words.h"
#include "platform/bytes.h"
#include "platform/lock_file.h"

namespace orv7::hosts {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* default_initiator = "iqn.2026-01.local.orv7dl:initiator";
// Connecting and logging in take a moment on any target that is there.
constexpr auto connect_limit = 15s;
// libiscsi scans its own timeouts only when serviced: wake up this often.
constexpr auto service_interval = 100ms;

// libiscsi writes data to its socket with plain writev(): a target that has
// gone away must not end the program by SIGPIPE.  The signal is held while
// the library runs and one it raised is taken back.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec now{0, 0};
            sigtimedwait(&pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
};

// libiscsi brings libibverbs, librdmacm and libnl with it: it is loaded
// only for a table that names an iscsi adapter, never at start-up.
#define ORV7_ISCSI_FUNCTIONS(X) \
    X(iscsi_create_context) \
    X(iscsi_destroy_context) \
    X(iscsi_destroy_url) \
    X(iscsi_full_connect_async) \
    X(iscsi_get_error) \
    X(iscsi_get_fd) \
    X(iscsi_parse_full_url) \
    X(iscsi_scsi_cancel_task) \
    X(iscsi_scsi_command_async) \
    X(iscsi_service) \
    X(iscsi_set_header_digest) \
    X(iscsi_set_initiator_username_pwd) \
    X(iscsi_set_noautoreconnect) \
    X(iscsi_set_reconnect_max_retries) \
    X(iscsi_set_session_type) \
    X(iscsi_set_targetname) \
    X(iscsi_set_timeout) \
    X(iscsi_which_events) \
    X(scsi_create_task) \
    X(scsi_free_scsi_task) \
    X(scsi_task_add_data_in_buffer) \

struct IscsiApi {
#define ORV7_ISCSI_POINTER(name) decltype(&::name) name = nullptr;
    ORV7_ISCSI_FUNCTIONS(ORV7_ISCSI_POINTER)
#undef ORV7_ISCSI_POINTER
};

const IscsiApi* lib = nullptr;

// Loads the library once; an empty string when it is there, else why not.
std::string load_libiscsi() {
    static std::string problem = [] {
        void* handle = ::dlopen(ORV7_LIBISCSI_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            return std::string(why ? why : "cannot be loaded");
        }
        static IscsiApi api;
#define ORV7_ISCSI_LOAD(name)                                                         \
    api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle, #name));          \
    if (!api.name) return std::string(ORV7_LIBISCSI_SONAME " lacks " #name);
        ORV7_ISCSI_FUNCTIONS(ORV7_ISCSI_LOAD)
#undef ORV7_ISCSI_LOAD
        lib = &api;
        return std::string();
    }();
    return problem;
}

// Where a libiscsi callback leaves its result.
struct Wait {
    bool done = false;
    int status = 0;
    std::string error;   // the library's word on a failure, taken when it happens
};

void on_done(iscsi_context* ctx, int status, void*, void* private_data) {
    auto* wait = static_cast<Wait*>(private_data);
    wait->done = true;
    wait->status = status;
    if (status != SCSI_STATUS_GOOD) wait->error = lib->iscsi_get_error(ctx);
}

// One line of libiscsi's error text.
std::string tidy(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.empty() ? "failed" : text;
}

enum class Pumped { done, timed_out, failed };

// Runs the context until `wait` is done, the connection fails or the
// deadline passes.
Pumped pump(iscsi_context* ctx, const Wait& wait, Clock::time_point deadline) {
    while (!wait.done) {
        auto now = Clock::now();
        if (now >= deadline) return Pumped::timed_out;
        auto slice = std::min<Clock::duration>(deadline - now, service_interval);
        int ms = int(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        pollfd pfd{lib->iscsi_get_fd(ctx), short(lib->iscsi_which_events(ctx)), 0};
        int n = (pfd.fd < 0 || pfd.events == 0) ? poll(nullptr, 0, ms) : poll(&pfd, 1, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Pumped::failed;
        }
        if (lib->iscsi_service(ctx, n > 0 ? pfd.revents : 0) < 0) return wait.done ? Pumped::done : Pumped::failed;
    }
    return Pumped::done;
}

struct TaskDeleter {
    void operator()(scsi_task* task) const { lib->scsi_free_scsi_task(task); }
};

struct IscsiTarget {
    int id = 0;
    int line = 0;
    std::string url;
    std::string initiator = default_initiator;

    iscsi_context* ctx = nullptr;
    int lun = 0;
    std::string lock_name;   // from portal, target name and LUN: never the URL, which may hold a password
    std::string shown;       // the target for messages: the same, without user or password
    std::optional<TargetClaim> claim;
    platform::HeldLock lock;
    Wait connecting;   // callbacks write here: the target's address stays put
    Wait command;
    bool failure_reported = false;
    RealTarget real;
};

// What names a device behind an iSCSI URL: its portal (with the port, so
// that "host" and "host:3260" are one), its target name and its LUN.  Host
// names and target names are compared without regard to case.
struct DeviceName {
    std::string portal;
    std::string target;
    int lun = 0;
};

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads a URL the way the connection will; nullopt when it cannot.
std::optional<DeviceName> device_name(const std::string& url) {
    iscsi_context* ctx = lib->iscsi_create_context(default_initiator);
    if (!ctx) return std::nullopt;
    std::optional<DeviceName> name;
    if (iscsi_url* parsed = lib->iscsi_parse_full_url(ctx, url.c_str())) {
        std::string portal = lower(parsed->portal);
        const bool bracketed = !portal.empty() && portal.front() == '[';
        const bool has_port = bracketed ? portal.find("]:") != std::string::npos
                                        : portal.find(':') != std::string::npos;
        if (!has_port) portal += ":3260";
        name = DeviceName{portal, lower(parsed->target), parsed->lun};
        lib->iscsi_destroy_url(parsed);
    }
    lib->iscsi_destroy_context(ctx);
    return name;
}

// A URL as an error line may show it: credentials before an "@" in its
// host part are left out (a URL may carry a CHAP password).
std::string url_without_credentials(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t host_end = url.find('/', host);
    const std::size_t at = url.rfind('@', host_end == std::string::npos ? std::string::npos : host_end);
    if (at == std::string::npos || at < host) return url;
    return url.substr(0, host) + "(credentials left out)" + url.substr(at);
}

// 64-bit FNV-1a: a short, stable digest for names too long for a file.
uint64_t digest(const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The lock file's name: "iscsi_PORTAL_TARGET_LUN.lock", every byte but
// letters, digits, '.' and '-' written as %XX, so that no two devices share
// a name; a name too long for the file system keeps its start and a digest.
std::string lock_file_name(const DeviceName& name) {
    auto escaped = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '.' || c == '-') {
                out += char(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", unsigned(c));
                out += hex;
            }
        }
        return out;
    };
    const std::string key = escaped(name.portal) + "_" + escaped(name.target) + "_" + std::to_string(name.lun);
    constexpr std::size_t longest_key = 200;   // a file name has at most 255 bytes
    if (key.size() <= longest_key) return "iscsi_" + key + ".lock";
    char tail[24];
    std::snprintf(tail, sizeof tail, "_%016llx", static_cast<unsigned long long>(digest(key)));
    return "iscsi_" + key.substr(0, longest_key) + tail + ".lock";
}

class IscsiBackend final : public Backend {
public:
    IscsiBackend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table, std::filesystem::path lock_folder)
        : number_(adapter.number), lock_folder_(std::move(lock_folder)) {
        const std::string file = table.file.string();
        if (const std::string problem = load_libiscsi(); !problem.empty())
            throw hosts::TableError(file, adapter.line,
                                   "an iscsi adapter needs libiscsi (" ORV7_LIBISCSI_SONAME "), "
                                   "which cannot be loaded: " + problem);
        if (!adapter.words.empty())
            throw hosts::TableError(file, adapter.line,
                                   "an iscsi adapter takes no words after its name: its targets name their URLs");
        for (const auto& named : adapter.targets) {
            if (named.kind != "iscsi")
                throw hosts::TableError(file, named.line,
                                       "an iscsi adapter takes iscsi targets, not \"" + named.kind + "\"");
            if (targets_.count(named.id))
                throw hosts::TableError(file, named.line, "target " + std::to_string(named.id) + " is named twice");
            if (named.words.empty())
                throw hosts::TableError(file, named.line, "an iscsi target needs its URL");
            const std::optional<DeviceName> device = device_name(named.words[0]);
            if (!device)
                throw hosts::TableError(file, named.line,
                                       "\"" + console::shown_name(url_without_credentials(named.words[0])) +
                                           "\" is no iSCSI URL (iscsi://HOST[:PORT]/IQN/LUN)");
            IscsiTarget target;
            target.id = named.id;
            target.line = named.line;
            target.url = named.words[0];
            target.lock_name = lock_file_name(*device);
            target.shown = "iscsi://" + device->portal + "/" + device->target + "/" + std::to_string(device->lun);
            for (std::size_t i = 1; i < named.words.size(); ++i) {
                const std::string& word = named.words[i];
                if (auto name = value_of(word, "initiator"); name && !name->empty())
                    target.initiator = std::string(*name);
                else
                    throw hosts::TableError(file, named.line, "unknown word \"" + word + "\" for an iscsi target");
            }
            targets_.emplace(named.id, std::move(target));
        }
    }

    ~IscsiBackend() override {
        SigpipeHeld held;
        for (auto& [id, target] : targets_) drop(target);
    }

    // A lock file in the shared lock folder, taken before the connection is
    // made: two runs never log in to one device at once.
    TargetClaim claim(int id) override {
        auto it = targets_.find(id);
        if (it == targets_.end()) return {};
        IscsiTarget& target = it->second;
        if (target.claim) return *target.claim;
        TargetClaim& claim = target.claim.emplace();
        const std::filesystem::path path = lock_folder_ / target.lock_name;
        claim.lock = path.string();
        if (auto problem = platform::prepare_shared_lock_folder(lock_folder_)) {
            claim.kind = TargetClaim::Kind::failed;
            claim.reason = *problem;
            return claim;
        }
        const platform::LockAttempt got = platform::lock_file(path, target.lock);
        claim.kind = got.kind == platform::LockAttempt::Kind::taken  ? TargetClaim::Kind::taken
                     : got.kind == platform::LockAttempt::Kind::held ? TargetClaim::Kind::held
                                                                     : TargetClaim::Kind::failed;
        claim.holder = got.holder;
        claim.reason = got.reason;
        return claim;
    }

    std::optional<long> holder(int id) override {
        auto it = targets_.find(id);
        if (it == targets_.end()) return std::nullopt;
        if (it->second.lock.held()) return long(::getpid());
        return platform::lock_holder(lock_folder_ / it->second.lock_name);
    }

    void execute(hosts::RequestBlock& srb, std::span<uint8_t> data, std::chrono::milliseconds timeout) override {
        auto it = targets_.find(srb.target());
        if (it == targets_.end() || srb.bytes[hosts::srb_lun] != 0) {
            srb.set_result(hosts::status_no_device, 0, 0);
            return;
        }
        IscsiTarget& target = it->second;
        // Nothing goes to a device another run holds.
        if (claim(target.id).refused()) {
            srb.set_result(hosts::status_no_device, 0, 0);
            return;
        }
        target.real.execute(srb, data, timeout,
                            [this, &target](std::span<const uint8_t> cdb, Direction direction,
                                            std::span<uint8_t> buffer, std::chrono::milliseconds t) {
                                return send(target, cdb, direction, buffer, t);
                            });
    }

private:
    static void drop(IscsiTarget& target) {
        if (target.ctx) lib->iscsi_destroy_context(target.ctx);
        target.ctx = nullptr;
    }

    bool connect(IscsiTarget& target, Clock::time_point deadline) {
        std::string problem;
        target.ctx = lib->iscsi_create_context(target.initiator.c_str());
        if (!target.ctx) {
            problem = "no memory for the connection";
        } else if (iscsi_url* url = lib->iscsi_parse_full_url(target.ctx, target.url.c_str())) {
            lib->iscsi_set_targetname(target.ctx, url->target);
            lib->iscsi_set_session_type(target.ctx, ISCSI_SESSION_NORMAL);
            lib->iscsi_set_header_digest(target.ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
            if (url->user[0]) lib->iscsi_set_initiator_username_pwd(target.ctx, url->user, url->passwd);
            lib->iscsi_set_noautoreconnect(target.ctx, 1);
            lib->iscsi_set_reconnect_max_retries(target.ctx, 0);
            target.lun = url->lun;
            const std::string portal = url->portal;
            lib->iscsi_destroy_url(url);

            // A connect given up half way leaves libiscsi's small record of
            // it unreleased (it is freed only by callbacks that never come);
            // a few bytes per unreachable target are the price of never
            // waiting longer than the timeout.
            target.connecting = {};
            if (lib->iscsi_full_connect_async(target.ctx, portal.c_str(), target.lun, on_done, &target.connecting) == 0) {
                Pumped got = pump(target.ctx, target.connecting, std::min(deadline, Clock::now() + connect_limit));
                if (got == Pumped::done && target.connecting.status == SCSI_STATUS_GOOD) {
                    target.failure_reported = false;
                    return true;
                }
                if (got == Pumped::timed_out) problem = "no answer in time";
                if (problem.empty()) problem = target.connecting.error;
            }
            if (problem.empty()) problem = lib->iscsi_get_error(target.ctx);
        } else {
            problem = lib->iscsi_get_error(target.ctx);
        }
        if (!target.failure_reported)
            console::reason_line("cannot reach iSCSI target " + target.shown + " (adapter " + std::to_string(number_) +
                        ", target " + std::to_string(target.id) + "): " + tidy(problem));
        target.failure_reported = true;
        drop(target);
        return false;
    }

    Outcome send(IscsiTarget& target, std::span<const uint8_t> cdb, Direction direction,
                 std::span<uint8_t> buffer, std::chrono::milliseconds timeout) {
        SigpipeHeld held;
        const auto deadline = Clock::now() + timeout;
        if (!target.ctx && !connect(target, deadline)) return Outcome::failure(hosts::adapter_selection_timeout);
        // The library's own timeout only backs ours up: it counts in whole
        // seconds of the wall clock and could strike early.
        lib->iscsi_set_timeout(target.ctx, whole_seconds(timeout) + 1);

        int xfer = SCSI_XFER_NONE;
        if (!buffer.empty()) xfer = direction == Direction::in ? SCSI_XFER_READ : SCSI_XFER_WRITE;
        if (buffer.empty() || direction == Direction::none) buffer = {};
        std::array<unsigned char, 16> command{};
        const std::size_t cdb_size = std::min(cdb.size(), command.size());
        std::copy_n(cdb.begin(), cdb_size, command.begin());
        std::unique_ptr<scsi_task, TaskDeleter> task(
            lib->scsi_create_task(int(cdb_size), command.data(), xfer, int(buffer.size())));
        if (!task) return Outcome::failure(adapter_phase_error);
        if (xfer == SCSI_XFER_READ && lib->scsi_task_add_data_in_buffer(task.get(), int(buffer.size()), buffer.data()) != 0)
            return Outcome::failure(adapter_phase_error);
        iscsi_data out{buffer.size(), buffer.data()};

        target.command = {};
        if (lib->iscsi_scsi_command_async(target.ctx, target.lun, task.get(), on_done,
                                     xfer == SCSI_XFER_WRITE ? &out : nullptr, &target.command) != 0) {
            drop(target);
            return Outcome::failure(adapter_bus_free);
        }
        Pumped got = pump(target.ctx, target.command, deadline);
        if (got != Pumped::done) {
            // The session's state is unknown now: start over next time.
            if (!target.command.done) lib->iscsi_scsi_cancel_task(target.ctx, task.get());
            drop(target);
            return Outcome::failure(got == Pumped::timed_out ? adapter_command_timeout : adapter_bus_free);
        }
        switch (target.command.status) {
        case SCSI_STATUS_CANCELLED:
        case SCSI_STATUS_ERROR:
            drop(target);
            return Outcome::failure(adapter_bus_free);
        case SCSI_STATUS_TIMEOUT:
            drop(target);
            return Outcome::failure(adapter_command_timeout);
        default:
            break;
        }
        // What the callback says is the SCSI status (a status the library
        // cannot hand on arrives as an error, above).
        if (target.command.status < 0 || target.command.status > 0xFF) {
            drop(target);
            return Outcome::failure(adapter_phase_error);
        }

        Outcome outcome;
        outcome.status = uint8_t(target.command.status);
        outcome.moved = buffer.size();
        if (task->residual_status == SCSI_RESIDUAL_UNDERFLOW)
            outcome.moved -= std::min<std::size_t>(task->residual, buffer.size());
        else if (task->residual_status == SCSI_RESIDUAL_OVERFLOW)
            outcome.overflow = true;
        // After CHECK CONDITION the response's data segment holds the sense:
        // two bytes of length, then the sense bytes.
        if (outcome.status == hosts::target_check_condition && task->datain.size >= 2 && task->datain.data) {
            const std::span<const uint8_t> segment(task->datain.data, std::size_t(task->datain.size));
            const std::size_t length = std::min<std::size_t>(platform::read_be16(segment, 0), segment.size() - 2);
            outcome.sense.assign(segment.begin() + 2, segment.begin() + 2 + std::ptrdiff_t(length));
        }
        return outcome;
    }

    int number_;
    std::filesystem::path lock_folder_;
    std::map<int, IscsiTarget> targets_;
};

}  // namespace

std::unique_ptr<Backend> make_iscsi_backend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table,
                                            const std::filesystem::path& lock_folder) {
    return std::make_unique<IscsiBackend>(adapter, table, lock_folder);
}

std::unique_ptr<Backend> make_iscsi_backend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table) {
    return make_iscsi_backend(adapter, table, iscsi_lock_folder);
}

}  // namespace orv7::hosts
