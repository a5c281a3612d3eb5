// The iscsi backend: SCSI targets over iSCSI, with libiscsi.
//
// Table forms:
//   adapter N iscsi
//   target N:T iscsi iscsi://HOST[:PORT]/TARGET-IQN/LUN [initiator=IQN]
// One libiscsi context per target, connected at its first command.  The
// library's own reconnecting is off: a lost connection fails the command in
// flight as a host adapter failure, and the next command connects afresh.
// Every wait is bounded by the command's timeout, and connecting and logging
// in also by the table's login timeout, so nothing here can hang; a portal
// that never answered a login is not tried again in the run.
//
// A URL may carry CHAP credentials (user and password before the host, or
// target_user and target_password after a "?"): only the portal, target
// name and LUN read from it are ever shown, and an unreadable URL is never
// echoed at all.
#include <sys/random.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "hosts/cdbs.h"
#include "hosts/device_lock.h"
#include "hosts/factories.h"
#include "hosts/real_target.h"
#include "hosts/initiator_name.h"
#include "hosts/iscsi_library.h"
#include "hosts/iscsi_names.h"
#include "hosts/table_words.h"
#include "platform/bytes.h"
#include "platform/lock_file.h"
#include "platform/lock_folder.h"
#include "platform/shown_name.h"

namespace orv7::hosts {

namespace {

using namespace iscsi;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* default_initiator = shared_initiator_name;
// A login that takes longer than this is said in words while it waits.
constexpr auto quiet_wait = 1s;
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
    if (status != SCSI_STATUS_GOOD) wait->error = libiscsi().iscsi_get_error(ctx);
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
// deadline passes; `on_long_wait` is called once when the wait outlasts
// quiet_wait.
Pumped pump(iscsi_context* ctx, const Wait& wait, Clock::time_point deadline,
            const std::function<void()>& on_long_wait = {}) {
    const auto quiet_until = Clock::now() + quiet_wait;
    bool said = !on_long_wait;
    while (!wait.done) {
        auto now = Clock::now();
        if (now >= deadline) return Pumped::timed_out;
        if (!said && now >= quiet_until) {
            said = true;
            on_long_wait();
        }
        auto slice = std::min<Clock::duration>(deadline - now, service_interval);
        int ms = int(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        pollfd pfd{libiscsi().iscsi_get_fd(ctx), short(libiscsi().iscsi_which_events(ctx)), 0};
        int n = (pfd.fd < 0 || pfd.events == 0) ? poll(nullptr, 0, ms) : poll(&pfd, 1, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Pumped::failed;
        }
        if (libiscsi().iscsi_service(ctx, n > 0 ? pfd.revents : 0) < 0) return wait.done ? Pumped::done : Pumped::failed;
    }
    return Pumped::done;
}

struct TaskDeleter {
    void operator()(scsi_task* task) const { libiscsi().scsi_free_scsi_task(task); }
};

struct IscsiTarget {
    int id = 0;
    int line = 0;
    std::string url;
    std::string initiator = default_initiator;
    bool no_reserve = false;

    iscsi_context* ctx = nullptr;
    int lun = 0;
    std::string lock_name;   // from portal, target name and LUN: never the URL, which may hold a password
    std::string shown;       // the target for messages: the same, without user, password or arguments
    std::string portal;      // host:port, for messages
    std::optional<TargetClaim> claim;
    platform::HeldLock lock;
    Wait connecting;   // callbacks write here: the target's address stays put
    Wait command;
    bool failure_reported = false;
    std::string unreachable;   // why the device could not be logged in to: not tried again
    Pins pins;                 // what the table says must answer here
    std::optional<DeviceIdentity> identity;   // once asked, before the first job command
    bool identity_asked = false;
    std::unique_ptr<DeviceLock> device_lock;   // its host-wide lock, once taken
    std::string refused;       // the device answered otherwise than the pins say
    RealTarget real;
};

// The random part of a session id (24 bits), from the kernel's generator.
uint32_t random_isid() {
    uint32_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != ssize_t(sizeof value))
        value = uint32_t(::getpid()) ^ uint32_t(Clock::now().time_since_epoch().count());
    return value & 0xFFFFFF;
}

// A timeout in seconds as the table gives it (15, 0.5).
std::string seconds_text(std::chrono::milliseconds timeout) {
    const long long ms = timeout.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 == 0) return text;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    text += fraction;
    while (text.back() == '0') text.pop_back();
    return text;
}

class IscsiBackend final : public Backend {
public:
    IscsiBackend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table, std::filesystem::path lock_folder);

    ~IscsiBackend() override;

    // A lock file in the lock folder, taken before the connection is made: two
    // runs never log in to one device at once.
    TargetClaim claim(int id) override;

    std::optional<long> holder(int id) override;

    std::string refusal(int id) const override;

    std::optional<DeviceIdentity> identity(int id) override { return identity_of(targets_, id); }
    std::string device_lock(int id) const override { return device_lock_of(targets_, id); }
    ReserveRule reserve_rule(int id) const override { return reserve_rule_of(targets_, id); }

    void execute(hosts::RequestBlock& srb, std::span<uint8_t> data, std::chrono::milliseconds timeout) override;

private:
    // Asks who the device is (standard INQUIRY, the VPD pages it lists)
    // before the first job command, and checks the table's pins.  False
    // when the request block has been completed here: a failed INQUIRY,
    // or a device refused (nothing of the job is sent to it).
    bool learn_identity(IscsiTarget& target, hosts::RequestBlock& srb, std::chrono::milliseconds timeout);

    static void drop(IscsiTarget& target);

    // The lock folder, opened once: the files in it are named relative to it.
    bool open_lock_folder(std::string& problem);

    bool connect(IscsiTarget& target, Clock::time_point deadline);

    Outcome send(IscsiTarget& target, std::span<const uint8_t> cdb, Direction direction, std::span<uint8_t> buffer,
                 std::chrono::milliseconds timeout);

    int number_;
    std::filesystem::path lock_folder_;
    platform::Fd lock_dir_;
    std::chrono::milliseconds login_timeout_;
    std::map<int, IscsiTarget> targets_;
};

IscsiBackend::IscsiBackend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table,
                           std::filesystem::path lock_folder)
    : number_(adapter.number), lock_folder_(std::move(lock_folder)), login_timeout_(table.login_timeout) {
    const std::string file = table.file.string();
    if (const std::string problem = load_libiscsi(); !problem.empty())
        throw hosts::TableError(file, adapter.line,
                               std::string("an iscsi adapter needs libiscsi (") + libiscsi_soname() +
                                   "), which cannot be loaded: " + problem);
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
                                   "target " + std::to_string(adapter.number) + ":" + std::to_string(named.id) +
                                       ": " + unreadable_url(named.words[0]));
        IscsiTarget target;
        target.id = named.id;
        target.line = named.line;
        target.url = named.words[0];
        target.initiator = host_initiator_name();
        DeviceName locked = *device;
        locked.portal = canonical_portal(device->portal);
        target.lock_name = lock_file_name(locked);
        target.shown = "iscsi://" + device->portal + "/" + device->target + "/" + std::to_string(device->lun);
        target.portal = device->portal;
        target.pins = named.pins;
        for (std::size_t i = 1; i < named.words.size(); ++i) {
            const std::string& word = named.words[i];
            if (auto name = value_of(word, "initiator"); name && !name->empty())
                target.initiator = std::string(*name);
            else if (word == "no-reserve")
                target.no_reserve = true;
            else
                throw hosts::TableError(file, named.line, "unknown word \"" + platform::shown_name(word) + "\" for an iscsi target");
        }
        targets_.emplace(named.id, std::move(target));
    }
}

IscsiBackend::~IscsiBackend() {
    SigpipeHeld held;
    for (auto& [id, target] : targets_) drop(target);
}

TargetClaim IscsiBackend::claim(int id) {
    auto it = targets_.find(id);
    if (it == targets_.end()) return {};
    IscsiTarget& target = it->second;
    if (target.claim) return *target.claim;
    TargetClaim& claim = target.claim.emplace();
    claim.lock = (lock_folder_ / target.lock_name).string();
    std::string problem;
    if (!open_lock_folder(problem)) {
        claim.kind = TargetClaim::Kind::failed;
        claim.reason = problem;
        return claim;
    }
    const std::string note = lock_into_claim(lock_dir_.get(), target.lock_name, claim, target.lock);
    if (!note.empty()) say(note);
    return claim;
}

std::optional<long> IscsiBackend::holder(int id) {
    auto it = targets_.find(id);
    if (it == targets_.end()) return std::nullopt;
    if (it->second.lock.held()) return long(::getpid());
    std::string problem;
    if (!open_lock_folder(problem)) return std::nullopt;
    return platform::lock_holder_at(lock_dir_.get(), it->second.lock_name);
}

std::string IscsiBackend::refusal(int id) const {
    auto it = targets_.find(id);
    if (it == targets_.end()) return {};
    return it->second.refused.empty() ? it->second.unreachable : it->second.refused;
}

void IscsiBackend::execute(hosts::RequestBlock& srb, std::span<uint8_t> data, std::chrono::milliseconds timeout) {
    auto it = targets_.find(srb.target());
    if (it == targets_.end() || srb.bytes[hosts::srb_lun] != 0) {
        srb.set_result(hosts::status_no_device, 0, 0);
        return;
    }
    IscsiTarget& target = it->second;
    // Nothing goes to a device another run holds.
    if (claim(target.id).refused() || !target.refused.empty()) {
        srb.set_result(hosts::status_no_device, 0, 0);
        return;
    }
    if (!target.identity_asked && !learn_identity(target, srb, timeout)) return;
    target.real.execute(srb, data, timeout,
                        [this, &target](std::span<const uint8_t> cdb, Direction direction,
                                        std::span<uint8_t> buffer, std::chrono::milliseconds t) {
                            return send(target, cdb, direction, buffer, t);
                        });
}

bool IscsiBackend::learn_identity(IscsiTarget& target, hosts::RequestBlock& srb, std::chrono::milliseconds timeout) {
    std::array<uint8_t, 36> answer{};
    const Cdb inquiry = inquiry_cdb(uint16_t(answer.size()));
    const Outcome outcome = send(target, inquiry.view(), Direction::in, answer, timeout);
    if (outcome.kind != Outcome::Kind::completed || outcome.status != hosts::target_good) {
        target.real.complete(srb, outcome);
        return false;
    }
    const std::span<const uint8_t> got(answer.data(), std::size_t(std::min<uint64_t>(outcome.moved, answer.size())));
    std::optional<DeviceIdentity> identity = standard_identity(got);
    std::string mismatch;
    if (identity) {
        ask_vpd_identity(*identity, [&](std::span<const uint8_t> cdb, std::span<uint8_t> buffer)
                                        -> std::optional<std::size_t> {
            const Outcome o = send(target, cdb, Direction::in, buffer, timeout);
            if (o.kind != Outcome::Kind::completed || o.status != hosts::target_good) return std::nullopt;
            return std::size_t(std::min<uint64_t>(o.moved, buffer.size()));
        });
        mismatch = pin_mismatch(target.pins, *identity);
    } else if (target.pins.any()) {
        mismatch = "it answered INQUIRY with " + std::to_string(got.size()) +
                   " bytes, too few to tell whether it is the device the table pins";
    }
    if (mismatch.empty() && identity) {
        // Another path to this device (an sg node, another spelling
        // of the portal) may be in use by another run.
        auto lock = std::make_unique<DeviceLock>(lock_folder_);
        const TargetClaim got = lock->take(*identity);
        if (!got.note.empty()) say(got.note);
        if (got.refused()) {
            target.claim = got;
            drop(target);
            srb.set_result(hosts::status_no_device, 0, 0);
            return false;
        }
        target.device_lock = std::move(lock);
    }
    if (mismatch.empty()) {
        target.identity = std::move(identity);
        target.identity_asked = true;
        return true;
    }
    // Not the device the table pins: the run ends on the claim's
    // refusal, which says why, before any job command.
    target.refused = mismatch;
    target.claim = TargetClaim{TargetClaim::Kind::mismatch, 0, target.shown, mismatch};
    srb.set_result(hosts::status_no_device, 0, 0);
    return false;
}

void IscsiBackend::drop(IscsiTarget& target) {
    if (target.ctx) libiscsi().iscsi_destroy_context(target.ctx);
    target.ctx = nullptr;
}

bool IscsiBackend::open_lock_folder(std::string& problem) {
    if (lock_dir_.valid()) return true;
    return platform::open_shared_lock_folder(lock_folder_.string(), lock_dir_, problem);
}

bool IscsiBackend::connect(IscsiTarget& target, Clock::time_point deadline) {
    std::string problem;
    target.ctx = libiscsi().iscsi_create_context(target.initiator.c_str());
    if (!target.ctx) {
        problem = "no memory for the connection";
    } else if (iscsi_url* url = libiscsi().iscsi_parse_full_url(target.ctx, split_url(target.url)->bare.c_str())) {
        const UrlParts parts = *split_url(target.url);
        libiscsi().iscsi_set_targetname(target.ctx, url->target);
        libiscsi().iscsi_set_session_type(target.ctx, ISCSI_SESSION_NORMAL);
        libiscsi().iscsi_set_header_digest(target.ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
        if (!parts.user.empty())
            libiscsi().iscsi_set_initiator_username_pwd(target.ctx, parts.user.c_str(), parts.password.c_str());
        // A session id of its own for each login: a target takes a
        // login with the name and id of a live session for that
        // session's reinstatement, and ends it.
        libiscsi().iscsi_set_isid_random(target.ctx, random_isid(), 0);
        libiscsi().iscsi_set_noautoreconnect(target.ctx, 1);
        libiscsi().iscsi_set_reconnect_max_retries(target.ctx, 0);
        target.lun = url->lun;
        const std::string portal = url->portal;
        libiscsi().iscsi_destroy_url(url);

        // A connect given up half way leaves libiscsi's small record of
        // it unreleased (it is freed only by callbacks that never come);
        // a few bytes per unreachable target are the price of never
        // waiting longer than the timeout.
        target.connecting = {};
        const auto login_deadline = Clock::now() + login_timeout_;
        // The library's own timeout backs ours up (whole seconds).
        libiscsi().iscsi_set_timeout(target.ctx, whole_seconds(login_timeout_) + 1);
        if (libiscsi().iscsi_full_connect_async(target.ctx, portal.c_str(), target.lun, on_done, &target.connecting) == 0) {
            const Pumped got = pump(target.ctx, target.connecting, std::min(deadline, login_deadline), [&] {
                say("waiting for the iSCSI portal " + target.portal + " to answer (adapter " +
                    std::to_string(number_) + ", target " + std::to_string(target.id) +
                    "; up to " + seconds_text(login_timeout_) + " s)");
            });
            if (got == Pumped::done && target.connecting.status == SCSI_STATUS_GOOD) {
                target.failure_reported = false;
                return true;
            }
            if (got == Pumped::timed_out && Clock::now() >= login_deadline) {
                // A portal that takes connections and never answers:
                // trying again would only wait as long again.
                problem = "the portal " + target.portal + " did not answer the login within " +
                          seconds_text(login_timeout_) + " s (timeout login)";
                target.unreachable = problem;
                if (target.claim && target.claim->kind == TargetClaim::Kind::taken) {
                    target.claim->kind = TargetClaim::Kind::unreachable;
                    target.claim->reason = problem;
                }
            } else if (got == Pumped::timed_out) {
                problem = "no answer within the command's timeout while logging in";
            }
            if (problem.empty()) problem = target.connecting.error;
        }
        if (problem.empty()) problem = libiscsi().iscsi_get_error(target.ctx);
    } else {
        problem = libiscsi().iscsi_get_error(target.ctx);
    }
    if (!target.failure_reported)
        say("cannot reach iSCSI target " + target.shown + " (adapter " + std::to_string(number_) +
                    ", target " + std::to_string(target.id) + "): " + tidy(problem));
    target.failure_reported = true;
    drop(target);
    return false;
}

Outcome IscsiBackend::send(IscsiTarget& target, std::span<const uint8_t> cdb, Direction direction,
                           std::span<uint8_t> buffer, std::chrono::milliseconds timeout) {
    SigpipeHeld held;
    const auto deadline = Clock::now() + timeout;
    if (!target.unreachable.empty()) return Outcome::failure(hosts::adapter_selection_timeout);
    if (!target.ctx && !connect(target, deadline)) return Outcome::failure(hosts::adapter_selection_timeout);
    // The library's own timeout only backs ours up: it counts in whole
    // seconds of the wall clock and could strike early.
    libiscsi().iscsi_set_timeout(target.ctx, whole_seconds(timeout) + 1);

    int xfer = SCSI_XFER_NONE;
    if (!buffer.empty()) xfer = direction == Direction::in ? SCSI_XFER_READ : SCSI_XFER_WRITE;
    if (buffer.empty() || direction == Direction::none) buffer = {};
    std::array<unsigned char, 16> command{};
    const std::size_t cdb_size = std::min(cdb.size(), command.size());
    std::copy_n(cdb.begin(), cdb_size, command.begin());
    std::unique_ptr<scsi_task, TaskDeleter> task(
        libiscsi().scsi_create_task(int(cdb_size), command.data(), xfer, int(buffer.size())));
    if (!task) return Outcome::failure(adapter_phase_error);
    if (xfer == SCSI_XFER_READ && libiscsi().scsi_task_add_data_in_buffer(task.get(), int(buffer.size()), buffer.data()) != 0)
        return Outcome::failure(adapter_phase_error);
    iscsi_data out{buffer.size(), buffer.data()};

    target.command = {};
    if (libiscsi().iscsi_scsi_command_async(target.ctx, target.lun, task.get(), on_done,
                                 xfer == SCSI_XFER_WRITE ? &out : nullptr, &target.command) != 0) {
        drop(target);
        return Outcome::failure(adapter_bus_free);
    }
    Pumped got = pump(target.ctx, target.command, deadline);
    if (got != Pumped::done) {
        // The session's state is unknown now: start over next time.
        if (!target.command.done) libiscsi().iscsi_scsi_cancel_task(target.ctx, task.get());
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

}  // namespace

std::unique_ptr<Backend> make_iscsi_backend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table,
                                            const std::filesystem::path& lock_folder) {
    return std::make_unique<IscsiBackend>(adapter, table, lock_folder);
}

std::unique_ptr<Backend> make_iscsi_backend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table) {
    return make_iscsi_backend(adapter, table, platform::run_lock_folder());
}

}  // namespace orv7::hosts
