#include "hosts/sg_backend.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <scsi/sg_io_linux.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "hosts/cdbs.h"
#include "hosts/device_lock.h"
#include "hosts/factories.h"
#include "hosts/real_target.h"
#include "hosts/sg_library.h"
#include "platform/fd.h"
#include "platform/lock_file.h"
#include "platform/lock_folder.h"
#include "platform/shown_name.h"

namespace orv7::hosts {

namespace fs = std::filesystem;

namespace {

// Long enough for the fields read from the answer: the vendor in bytes 8 to 15 and the product in
// bytes 16 to 31.
constexpr std::size_t inquiry_length = 36;
constexpr std::size_t sense_buffer_length = 255;   // the pass-through's limit (one byte)

// Sorts the kernel's host byte into the few adapter statuses a request block can carry. Whatever
// is not listed, 0 included, becomes a phase error, so a transport failure is never reported as
// success.
uint8_t adapter_status_for_host_byte(int host) {
    switch (host) {
    case SG_LIB_DID_NO_CONNECT:
    case SG_LIB_DID_BAD_TARGET:
        return hosts::adapter_selection_timeout;
    case SG_LIB_DID_TIME_OUT:
    case SG_LIB_DID_ABORT:   // the kernel aborts what has overrun its timeout
        return adapter_command_timeout;
    case SG_LIB_DID_BUS_BUSY:
    case SG_LIB_DID_RESET:
    case SG_LIB_TRANSPORT_DISRUPTED:
    case SG_LIB_DID_TRANSPORT_FAILFAST:
        return adapter_bus_free;
    default:
        return adapter_phase_error;
    }
}

// Does the same for a positive errno value; callers holding a negative return code must negate it
// first.
uint8_t adapter_status_for_errno(int error) {
    switch (error) {
    case ENODEV:
    case ENXIO:
        return hosts::adapter_selection_timeout;
    case ETIMEDOUT:
        return adapter_command_timeout;
    default:
        return adapter_phase_error;
    }
}

// The pass-through object of one open node, made once with it: making
// one looks the descriptor up (an fstat), which no command needs again.
class PassThrough {
public:
    PassThrough(const SgLibrary& lib, int fd) : lib_(lib), pt_(lib.construct_scsi_pt_obj_with_fd(fd, 0)) {}
    PassThrough(const PassThrough&) = delete;
    PassThrough& operator=(const PassThrough&) = delete;
    ~PassThrough() {
        if (pt_) lib_.destruct_scsi_pt_obj(pt_);
    }

    Outcome run(std::span<const uint8_t> cdb, Direction direction, std::span<uint8_t> buffer,
                std::chrono::milliseconds timeout);

private:
    const SgLibrary& lib_;
    sg_pt_base* pt_;
};

// One command; the object forgets the last one first (it keeps the node).
Outcome PassThrough::run(std::span<const uint8_t> cdb, Direction direction, std::span<uint8_t> buffer,
                         std::chrono::milliseconds timeout) {
    if (!pt_) return Outcome::failure(adapter_phase_error);
    sg_pt_base* const pt = pt_;
    lib_.clear_scsi_pt_obj(pt);
    std::array<uint8_t, 16> command{};
    std::copy_n(cdb.begin(), std::min(cdb.size(), command.size()), command.begin());
    std::array<uint8_t, sense_buffer_length> sense{};
    lib_.set_scsi_pt_cdb(pt, command.data(), int(std::min(cdb.size(), command.size())));
    lib_.set_scsi_pt_sense(pt, sense.data(), int(sense.size()));
    if (!buffer.empty() && direction == Direction::in)
        lib_.set_scsi_pt_data_in(pt, buffer.data(), int(buffer.size()));
    if (!buffer.empty() && direction == Direction::out)
        lib_.set_scsi_pt_data_out(pt, buffer.data(), int(buffer.size()));

    int rc = lib_.do_scsi_pt(pt, -1, whole_seconds(timeout), 0);
    if (rc < 0) return Outcome::failure(adapter_status_for_errno(-rc));
    if (rc == SCSI_PT_DO_TIMEOUT) return Outcome::failure(adapter_command_timeout);
    if (rc > 0) return Outcome::failure(adapter_phase_error);

    switch (lib_.get_scsi_pt_result_category(pt)) {
    case SCSI_PT_RESULT_OS_ERR:
        return Outcome::failure(adapter_status_for_errno(lib_.get_scsi_pt_os_err(pt)));
    case SCSI_PT_RESULT_TRANSPORT_ERR:
        // The host byte, or 0 when only the driver byte complained.
        return Outcome::failure(adapter_status_for_host_byte(lib_.get_scsi_pt_transport_err(pt) & 0xFF));
    default:
        break;
    }
    Outcome outcome;
    outcome.status = uint8_t(lib_.get_scsi_pt_status_response(pt));
    int resid = lib_.get_scsi_pt_resid(pt);
    if (resid < 0) {
        outcome.overflow = true;
        outcome.moved = buffer.size();
    } else {
        outcome.moved = buffer.size() - std::min<std::size_t>(std::size_t(resid), buffer.size());
    }
    int sense_length = std::clamp(lib_.get_scsi_pt_sense_len(pt), 0, int(sense.size()));
    outcome.sense.assign(sense.begin(), sense.begin() + sense_length);
    return outcome;
}

std::string type_name(const SgLibrary& lib, int type) {
    char text[80];
    lib.sg_get_pdt_str(type, int(sizeof text), text);
    return text;
}

// Peripheral device types that hold a system's file systems.
bool is_disk_type(int type) { return type == PDT_DISK || type == PDT_RBC || type == PDT_ZBC; }

// An INQUIRY text field, trimmed, with anything unprintable shown as '?'.
std::string inquiry_text(std::span<const uint8_t> answer, std::size_t from, std::size_t length) {
    // Bounded by the answer as well as by the field, so a short INQUIRY answer gives a shorter or
    // empty text.
    std::string text;
    for (std::size_t i = from; i < from + length && i < answer.size(); ++i)
        text += (answer[i] >= 0x20 && answer[i] < 0x7F) ? char(answer[i]) : '?';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    return text;
}

struct SgTarget {
    // A target starts unchecked and moves once, to ready or to refused; no code here moves it
    // back.
    enum class State { unchecked, ready, refused };

    int id = 0;
    int line = 0;
    std::optional<fs::path> path;   // from the table; else found through sysfs
    bool allow_disk = false;
    bool no_reserve = false;

    State state = State::unchecked;
    platform::Fd fd;
    std::unique_ptr<PassThrough> pass;   // made with fd, gone before it
    fs::path device;                // the node in use, for messages
    ScsiAddress address;            // as the opened node reports it
    bool absence_reported = false;
    std::string refusal;            // the guard's verdict, once refused
    std::optional<TargetClaim> claim;   // once the node has been opened and locked, or found held
    Pins pins;                          // what the table says must answer here
    std::optional<DeviceIdentity> identity;   // once the checks before the first command passed
    std::unique_ptr<DeviceLock> device_lock;   // its host-wide lock, once taken
    RealTarget real;
};

class SgBackend final : public Backend {
public:
    SgBackend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table, SgSystem system)
        : number_(adapter.number), system_(std::move(system)) {
        const std::string file = table.file.string();
        // The table parser lets an sg adapter line through with exactly one
        // word; what that word says is checked here.
        const std::string& address = adapter.words.at(0);
        int host = -1, channel = -1;
        char tail = 0;
        if (std::sscanf(address.c_str(), "%d:%d%c", &host, &channel, &tail) != 2 || host < 0 || channel < 0)
            throw hosts::TableError(file, adapter.line, "\"" + address + "\" is no Linux host:channel (as 2:0)");
        host_ = host;
        channel_ = channel;
        for (const auto& named : adapter.targets) {
            if (named.kind != "sg")
                throw hosts::TableError(file, named.line, "an sg adapter takes sg targets, not \"" + named.kind + "\"");
            if (targets_.count(named.id))
                throw hosts::TableError(file, named.line, "target " + std::to_string(named.id) + " is named twice");
            SgTarget target;
            target.id = named.id;
            target.line = named.line;
            target.pins = named.pins;
            for (const auto& word : named.words) {
                if (word == "allow-disk") {
                    target.allow_disk = true;
                } else if (word == "no-reserve") {
                    target.no_reserve = true;
                } else if (word.find('=') != std::string::npos || target.path) {
                    throw hosts::TableError(file, named.line, "unknown word \"" + platform::shown_name(word) + "\" for an sg target");
                } else {
                    fs::path p(word);
                    target.path = p.is_absolute() ? p : table.dir / p;
                }
            }
            targets_.emplace(named.id, std::move(target));
        }
    }

    // The node is opened exclusively (O_EXCL: the SCSI generic driver then
    // lets nobody else open it) and locked (flock: what names the holder).
    TargetClaim claim(int id) override {
        auto it = targets_.find(id);
        if (it == targets_.end()) return {};
        SgTarget& target = it->second;
        // Opened only when nothing is settled yet. After a plain absence no claim was stored, so a
        // later call looks again; a node found held or not lockable keeps its claim and is not
        // retried.
        if (target.state == SgTarget::State::unchecked && !target.fd.valid() && !target.claim) open_device(target);
        // A taken claim counts only while the descriptor is open, because a refusal by the checks
        // closes the node and leaves the old claim behind.
        if (target.claim && (target.claim->refused() || target.fd.valid())) return *target.claim;
        // Not there, or refused by its checks: nothing will be sent to it.
        TargetClaim absent;
        absent.lock = target.device.string();
        return absent;
    }

    std::optional<long> holder(int id) override {
        auto it = targets_.find(id);
        if (it == targets_.end()) return std::nullopt;
        SgTarget& target = it->second;
        // While this backend has the node open, the lock is its own and needs no lookup.
        if (target.fd.valid()) return long(::getpid());
        std::optional<fs::path> node = target.path;
        // Looks the node up without opening it, so asking who holds a device neither takes it nor
        // disturbs the holder.
        if (!node) node = find_sg_node(system_, ScsiAddress{host_, channel_, target.id, 0});
        if (!node) return std::nullopt;
        return platform::lock_holder(*node);
    }

    void execute(hosts::RequestBlock& srb, std::span<uint8_t> data, std::chrono::milliseconds timeout) override {
        auto it = targets_.find(srb.target());
        if (it == targets_.end() || srb.bytes[hosts::srb_lun] != 0) {
            srb.set_result(hosts::status_no_device, 0, 0);
            return;
        }
        SgTarget& target = it->second;
        if (!ready(target, srb, timeout)) return;
        PassThrough& pass = *target.pass;
        target.real.execute(srb, data, timeout,
                            [&pass](std::span<const uint8_t> cdb, Direction direction, std::span<uint8_t> buffer,
                                    std::chrono::milliseconds t) { return pass.run(cdb, direction, buffer, t); });
    }

    std::string refusal(int id) const override {
        auto it = targets_.find(id);
        return it == targets_.end() ? std::string() : it->second.refusal;
    }

    std::optional<DeviceIdentity> identity(int id) override { return identity_of(targets_, id); }
    std::string device_lock(int id) const override { return device_lock_of(targets_, id); }
    ReserveRule reserve_rule(int id) const override { return reserve_rule_of(targets_, id); }

private:
    std::string where(const SgTarget& target) const {
        return "(adapter " + std::to_string(number_) + ", target " + std::to_string(target.id) + ")";
    }

    void close_device(SgTarget& target) {
        target.pass.reset();
        target.fd.reset();
    }

    // Needs target.device to be set, since the message names it. The reason is kept for refusal(),
    // and closing the node lets other programs use it again.
    void refuse(SgTarget& target, const std::string& why) {
        say("refused " + target.device.string() + " " + where(target) + ": " + why);
        target.refusal = why;
        close_device(target);
        target.state = SgTarget::State::refused;
    }

    // Opens and checks the device before its first command.  False when the
    // request block has been completed here (no device, a refusal, a failed
    // INQUIRY, which runs under the timeout of the request that waits).
    bool ready(SgTarget& target, hosts::RequestBlock& srb, std::chrono::milliseconds timeout) {
        if (target.state == SgTarget::State::ready) return true;
        if (target.state == SgTarget::State::refused || (target.claim && target.claim->refused())) {
            srb.set_result(hosts::status_no_device, 0, 0);
            return false;
        }
        if (!target.fd.valid() && !open_device(target)) {
            srb.set_result(hosts::status_no_device, 0, 0);
            return false;
        }
        if (target.state == SgTarget::State::refused) {
            srb.set_result(hosts::status_no_device, 0, 0);
            return false;
        }

        // A firmware download sent to the wrong device destroys it: look
        // at what answers before anything else is sent.
        std::array<uint8_t, inquiry_length> answer{};
        const Cdb inquiry = inquiry_cdb(inquiry_length);
        Outcome outcome = target.pass->run(inquiry.view(), Direction::in, answer, timeout);
        if (outcome.kind != Outcome::Kind::completed || outcome.status != hosts::target_good) {
            target.real.complete(srb, outcome);
            return false;
        }
        std::span<const uint8_t> got(answer.data(), std::size_t(std::min<uint64_t>(outcome.moved, answer.size())));
        if (got.empty()) {
            refuse(target, "it answered INQUIRY with no data");
            srb.set_result(hosts::status_no_device, 0, 0);
            return false;
        }
        const int qualifier = got[0] >> 5;
        const int type = got[0] & 0x1F;
        char type_text[8];
        std::snprintf(type_text, sizeof type_text, "0x%02X", type);
        const std::string description = std::string("type ") + type_text + " " + type_name(*sg_library(), type) + ", vendor \"" +
                                        inquiry_text(got, 8, 8) + "\", product \"" + inquiry_text(got, 16, 16) + "\"";
        if (qualifier != 0) {
            refuse(target, description + ": no device is connected there (peripheral qualifier " +
                               std::to_string(qualifier) + ")");
        } else if (is_disk_type(type) && !target.allow_disk) {
            refuse(target, description + ": a disk is used only when its target is marked allow-disk");
        } else if (auto use = device_in_use(system_, target.address)) {
            refuse(target, description + ": " + *use);
        } else if (const std::string mismatch = learn_identity(target, got, timeout); !mismatch.empty()) {
            // Not the device the table pins: the run ends on the claim's
            // refusal, which says why, before any job command.
            target.claim = TargetClaim{TargetClaim::Kind::mismatch, 0, target.device.string(), mismatch};
            target.refusal = mismatch;
            close_device(target);
            target.state = SgTarget::State::refused;
        } else if (!lock_device(target)) {
            srb.set_result(hosts::status_no_device, 0, 0);
            return false;
        } else {
            target.state = SgTarget::State::ready;
            return true;
        }
        srb.set_result(hosts::status_no_device, 0, 0);
        return false;
    }

    // The identity behind the standard INQUIRY's answer `got` (the VPD
    // pages the device lists added), checked against the table's pins:
    // empty when it may be used, else the refusal.
    std::string learn_identity(SgTarget& target, std::span<const uint8_t> got, std::chrono::milliseconds timeout) {
        std::optional<DeviceIdentity> identity = standard_identity(got);
        if (!identity) {
            if (target.pins.any())
                return "it answered INQUIRY with " + std::to_string(got.size()) +
                       " bytes, too few to tell whether it is the device the table pins";
            return {};
        }
        PassThrough& pass = *target.pass;
        ask_vpd_identity(*identity, [&](std::span<const uint8_t> cdb, std::span<uint8_t> buffer) -> std::optional<std::size_t> {
            const Outcome o = pass.run(cdb, Direction::in, buffer, timeout);
            if (o.kind != Outcome::Kind::completed || o.status != hosts::target_good) return std::nullopt;
            return std::size_t(std::min<uint64_t>(o.moved, buffer.size()));
        });
        if (std::string mismatch = pin_mismatch(target.pins, *identity); !mismatch.empty()) return mismatch;
        target.identity = std::move(identity);
        return {};
    }

    // The device's host-wide lock, by who it said it is: another path to
    // it (another node, an iSCSI session) may be in use by another run.
    // False when it is: the target is then refused as held, the node closed.
    bool lock_device(SgTarget& target) {
        if (!target.identity) return true;   // too little said to name a lock: the node's lock alone
        auto lock = std::make_unique<DeviceLock>(system_.lock_folder);
        const TargetClaim got = lock->take(*target.identity);
        if (!got.note.empty()) say(got.note);
        if (got.refused()) {
            target.claim = got;
            target.identity.reset();
            close_device(target);
            target.state = SgTarget::State::refused;
            return false;
        }
        target.device_lock = std::move(lock);
        return true;
    }

    bool open_device(SgTarget& target) {
        const ScsiAddress expected{host_, channel_, target.id, 0};
        fs::path node;
        if (target.path) {
            node = *target.path;
        } else if (auto found = find_sg_node(system_, expected)) {
            node = *found;
        } else {
            if (!target.absence_reported)
                say("no SCSI generic device at " + expected.text() + " " + where(target));
            target.absence_reported = true;
            return false;
        }
        target.device = node;
        const SgLibrary* lib = sg_library();
        if (!lib) {
            if (!target.absence_reported)
                say("cannot open " + node.string() + " " + where(target) + ": " + sg_library_problem());
            target.absence_reported = true;
            return false;
        }
        int fd = lib->scsi_pt_open_flags(node.c_str(), O_RDWR | O_NONBLOCK | O_EXCL | O_CLOEXEC, 0);
        if (fd == -EBUSY) {
            // Another run (or another program) has it open: leave it alone.
            target.claim = held(node, platform::lock_holder(node).value_or(0));
            return false;
        }
        if (fd < 0) {
            if (!target.absence_reported)
                say("cannot open " + node.string() + " " + where(target) + ": " + std::strerror(-fd));
            target.absence_reported = true;
            return false;
        }
        target.fd = platform::Fd(fd);
        target.pass = std::make_unique<PassThrough>(*lib, fd);
        const platform::LockAttempt lock = platform::lock_open_file(fd);
        if (lock.kind != platform::LockAttempt::Kind::taken) {
            close_device(target);
            target.claim = lock.kind == platform::LockAttempt::Kind::held ? held(node, lock.holder)
                                                                          : failed(node, lock.reason);
            return false;
        }
        target.claim = TargetClaim{TargetClaim::Kind::taken, 0, node.string(), {}};
        sg_scsi_id id{};
        if (ioctl(fd, SG_GET_SCSI_ID, &id) != 0) {
            refuse(target, "it is no SCSI generic device");
            return true;
        }
        target.address = ScsiAddress{id.host_no, id.channel, id.scsi_id, id.lun};
        if (!target.path && !(target.address == expected)) {
            refuse(target, "it answers as " + target.address.text() + ", not as " + expected.text());
            return true;
        }
        target.absence_reported = false;
        return true;
    }

    static TargetClaim held(const fs::path& node, long holder) {
        return {TargetClaim::Kind::held, holder, node.string(), {}};
    }
    static TargetClaim failed(const fs::path& node, const std::string& reason) {
        return {TargetClaim::Kind::failed, 0, node.string(), reason};
    }

    int number_;
    int host_ = -1;
    int channel_ = -1;
    SgSystem system_;
    std::map<int, SgTarget> targets_;
};

}  // namespace

std::unique_ptr<Backend> make_sg_backend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table,
                                         const SgSystem& system) {
    return std::make_unique<SgBackend>(adapter, table, system);
}

std::unique_ptr<Backend> make_sg_backend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table) {
    SgSystem system;
    system.lock_folder = platform::run_lock_folder();
    return make_sg_backend(adapter, table, system);
}

}  // namespace orv7::hosts
