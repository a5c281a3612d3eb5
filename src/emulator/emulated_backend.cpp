// The emulated host adapter: reads the table's words for its targets and
// hands requests to the emulated bus.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include "emulator/emulated_backend.h"
#include "emulator/bus.h"
#include "emulator/mo_drive.h"
#include "emulator/orv7_device.h"
#include "hosts/table_words.h"
#include "platform/lock_file.h"
#include "platform/paths.h"

namespace orv7::emulator {

namespace {

using emulator::Geometry;

class EmulatedBackend : public hosts::Backend {
public:
    EmulatedBackend(emulator::Bus bus, StateDir dir, std::map<int, hosts::Pins> pins)
        : bus_(std::move(bus)), dir_(std::move(dir)), pins_(std::move(pins)) {}
    void execute(hosts::RequestBlock& srb, std::span<uint8_t> data, std::chrono::milliseconds timeout) override {
        detail_.clear();
        if (!identity_checked(srb)) return;
        std::string said = bus_.execute(srb, data, timeout);
        if (said.empty()) return;
        // Why the device failed the command goes into that command's line.
        if (srb.target_status() == hosts::target_check_condition) detail_ = std::move(said);
        else say(std::move(said));
    }

    std::string take_failure_detail() override { return std::exchange(detail_, {}); }

    // The lock of target T is the file .orv7-T.lock beside its state files.
    // It stays between runs, and being taken before the first command it
    // also keeps two first runs from creating the state files at once.  It
    // is the folder owner's, 0600: whoever may open a lock file may hold
    // it, and only the folder's owner and root may keep the device from
    // others.
    hosts::TargetClaim claim(int target) override {
        auto known = claims_.find(target);
        if (known != claims_.end()) return known->second.claim;
        Claimed& c = claims_[target];
        c.claim.lock = dir_.shown_name(lock_name(target));
        if (!bus_.device(target)) {
            c.claim.kind = hosts::TargetClaim::Kind::absent;
            return c.claim;
        }
        const platform::LockOptions options{0600, /*give_to_folder_owner*/ true, /*narrow_existing*/ true};
        const platform::LockAttempt got =
            platform::lock_file_at(dir_.get(), lock_name(target), c.claim.lock, options, c.lock);
        c.claim.kind = got.kind == platform::LockAttempt::Kind::taken  ? hosts::TargetClaim::Kind::taken
                       : got.kind == platform::LockAttempt::Kind::held ? hosts::TargetClaim::Kind::held
                                                                       : hosts::TargetClaim::Kind::failed;
        c.claim.holder = got.holder;
        c.claim.reason = got.reason;
        if (c.claim.kind == hosts::TargetClaim::Kind::taken) {
            // What a killed run left while putting a state file in place is
            // stale now that this run holds the target.
            for (const std::string& state :
                 {emulator::Orv7Device::memory_file(target), emulator::Orv7Device::vector_file(target),
                  emulator::medium_file(target), emulator::identity_file("orv7", target),
                  emulator::identity_file("mo", target)}) {
                try {
                    emulator::remove_stale_staging(dir_, state);
                } catch (const std::system_error&) {
                    // Left for the commit, which removes it too (or fails).
                }
            }
        }
        return c.claim;
    }

    std::optional<long> holder(int target) override {
        auto known = claims_.find(target);
        if (known != claims_.end() && known->second.lock.held()) return long(::getpid());
        if (!bus_.device(target)) return std::nullopt;
        return platform::lock_holder_at(dir_.get(), lock_name(target));
    }

    // The serial and designator are read (and the identity file made) only
    // when asked for: a run that needs neither leaves the folder as it was.
    std::optional<hosts::DeviceIdentity> identity(int target) override {
        auto known = identities_.find(target);
        if (known == identities_.end() || !known->second.refused.empty()) return std::nullopt;
        if (!known->second.with_vpd) {
            emulator::Device* device = bus_.device(target);
            if (!device) return std::nullopt;
            try {
                known->second.identity = device->inquiry_identity(true);
            } catch (const std::system_error& e) {
                say("emulated device: " + std::string(e.what()) + "; its identity was not given");
                return std::nullopt;
            }
            known->second.with_vpd = true;
        }
        return known->second.identity;
    }

    std::string refusal(int target) const override {
        auto known = identities_.find(target);
        return known == identities_.end() ? std::string() : known->second.refused;
    }

private:
    std::string detail_;   // the last command's failure in the device's words

    struct Learnt {
        hosts::DeviceIdentity identity;
        bool with_vpd = false;  // serial and designator read
        std::string refused;   // the device answers otherwise than the table's pins
    };

    // Before the first command to a target: its identity, from the device
    // model (no command goes to the device for it), and the table's pins
    // checked.  False when the request has been completed here: refused.
    bool identity_checked(hosts::RequestBlock& srb) {
        const int target = srb.target();
        auto known = identities_.find(target);
        if (known == identities_.end()) {
            emulator::Device* device = bus_.device(target);
            if (!device) return true;   // the bus answers as no device
            Learnt learnt;
            auto pins = pins_.find(target);
            // Only a pinned target needs the identity file now (its refusal
            // says the whole identity); others make it when asked for it.
            learnt.with_vpd = pins != pins_.end();
            learnt.identity = device->inquiry_identity(learnt.with_vpd);
            if (pins != pins_.end()) learnt.refused = hosts::pin_mismatch(pins->second, learnt.identity);
            known = identities_.emplace(target, std::move(learnt)).first;
            if (!known->second.refused.empty()) {
                // The run ends on the claim's refusal, which says why.
                hosts::TargetClaim& claim = claims_[target].claim;
                claim.kind = hosts::TargetClaim::Kind::mismatch;
                claim.reason = known->second.refused;
            }
        }
        if (known->second.refused.empty()) return true;
        srb.set_result(hosts::status_no_device, 0, 0);
        return false;
    }

    struct Claimed {
        hosts::TargetClaim claim;
        platform::HeldLock lock;
    };

    static std::string lock_name(int target) { return ".orv7-" + std::to_string(target) + ".lock"; }

    emulator::Bus bus_;
    StateDir dir_;   // the bus's folder, held for the run
    std::map<int, Claimed> claims_;
    std::map<int, hosts::Pins> pins_;
    std::map<int, Learnt> identities_;
};

// 128, 230, 540, 640, none, or BLOCKSxLENGTH.
Geometry medium(const hosts::LineWords& w, std::string_view word) {
    if (word == "128") return emulator::medium_128;
    if (word == "230") return emulator::medium_230;
    if (word == "540") return emulator::medium_540;
    if (word == "640") return emulator::medium_640;
    if (word == "none") return Geometry{0, 512};
    auto x = word.find('x');
    if (x == std::string_view::npos || x == 0 || x + 1 == word.size())
        w.fail("medium " + hosts::shown(word) + " must be 128, 230, 540, 640, none or BLOCKSxLENGTH");
    constexpr uint64_t any = UINT64_MAX;
    const uint64_t blocks = w.number(word.substr(0, x), 0, any, "block count");
    const uint64_t length = w.number(word.substr(x + 1), 0, any, "block length");
    if (blocks == 0 || blocks > (uint64_t(1) << 32))
        w.fail("block count must be 1 to 4294967296 (the last address has 32 bits)");
    if (length < 256 || length > 65536 || (length & (length - 1)) != 0)
        w.fail("block length must be a power of two from 256 to 65536");
    if (blocks * length > (uint64_t(1) << 42)) w.fail("the medium is larger than 4 TiB");
    return Geometry{blocks, uint32_t(length)};
}

// 16M, 512K, 1048576, 0x100000.
uint32_t memory(const hosts::LineWords& w, std::string_view word) {
    const auto size = w.size(word, emulator::default_memory_size, "memory size");
    if (!size) w.fail("memory size " + hosts::shown(word) + " must be 1 byte to 16M (the commands address 24 bits)");
    return uint32_t(*size);
}

// The bytes target `id` stores inverted ("fault A:T corrupt ADDRESS"), each
// within the `size` bytes of its `what`: a rule that could never apply is
// refused.
std::vector<uint64_t> corrupt_addresses(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table, int id,
                                        uint64_t size, const char* what) {
    std::vector<uint64_t> addresses;
    for (const hosts::FaultRule& f : adapter.faults) {
        const Fault fault = fault_of(f);
        const auto* corrupt = std::get_if<CorruptFault>(&fault);
        if (f.target != id || !corrupt) continue;
        const hosts::LineWords w(table.file.string(), f.line);
        char address[24];
        std::snprintf(address, sizeof address, "0x%llX", static_cast<unsigned long long>(corrupt->address));
        if (corrupt->address >= size)
            w.fail(std::string("corrupt address ") + address + " lies beyond the " + what + " (" +
                   std::to_string(size) + " bytes)");
        if (std::find(addresses.begin(), addresses.end(), corrupt->address) != addresses.end())
            w.fail(std::string("corrupt address ") + address + " is given twice");
        addresses.push_back(corrupt->address);
    }
    return addresses;
}

// "serial=TEXT" and "scsi2", which any emulated target takes once each;
// false for another word.
bool inquiry_word(const hosts::LineWords& w, const std::string& word, emulator::InquiryWords& words,
                  bool& scsi2_seen) {
    if (auto serial = hosts::value_of(word, "serial"); serial && !words.serial) {
        if (const std::string problem = emulator::serial_problem(*serial); !problem.empty())
            w.fail("serial " + hosts::shown(*serial) + ": " + problem);
        words.serial = std::string(*serial);
    } else if (word == "scsi2" && !scsi2_seen) {
        scsi2_seen = true;
        words.scsi2 = true;
    } else {
        return false;
    }
    if (words.scsi2 && words.serial) w.fail("a scsi2 device gives no serial (it has no vital product data pages)");
    return true;
}

// Two devices of one table never give one serial: a serial names one device.
void check_serials_apart(const hosts::ManagerTable& table) {
    std::map<std::string, int> lines;
    for (const hosts::AdapterLine& a : table.adapters) {
        if (a.backend != "emulated") continue;
        for (const hosts::TargetLine& t : a.targets)
            for (const std::string& word : t.words)
                if (auto serial = hosts::value_of(word, "serial")) {
                    auto [at, fresh] = lines.emplace(std::string(*serial), t.line);
                    if (!fresh && at->second != t.line)
                        hosts::LineWords(table.file.string(), t.line)
                            .fail("serial " + hosts::shown(*serial) + " is given on line " +
                                  std::to_string(at->second) + " already");
                }
    }
}

}  // namespace

std::unique_ptr<hosts::Backend> make_emulated_backend(const hosts::AdapterLine& adapter, const hosts::ManagerTable& table) {
    // The table parser let the line through with its one word (hosts/backend_table.h).
    std::filesystem::path path = adapter.words.at(0);
    if (path.is_relative()) path = table.dir / path;
    // The devices' state and their locks live there: reached once, and
    // from then on by its descriptor alone.
    platform::Folder folder = hosts::open_trusted_folder(path, table.file.string(), adapter.line);
    const StateDir dir{std::make_shared<const Fd>(std::move(folder.fd)), path};

    check_serials_apart(table);
    emulator::Bus bus;
    std::map<int, hosts::Pins> pins;
    for (const hosts::TargetLine& t : adapter.targets) {
        const hosts::LineWords w(table.file.string(), t.line);
        if (t.pins.any()) pins[t.id] = t.pins;
        std::unique_ptr<emulator::Device> device;
        if (t.kind == "orv7") {
            emulator::Orv7Config config;
            config.id = t.id;
            bool memory_seen = false, scsi2_seen = false;
            for (const std::string& word : t.words) {
                if (auto size = hosts::value_of(word, "memory"); size && !memory_seen) {
                    config.memory_size = memory(w, *size);
                    memory_seen = true;
                } else if (auto kind = hosts::value_of(word, "medium"); kind && !config.medium) {
                    config.medium = medium(w, *kind);
                } else if (!inquiry_word(w, word, config.inquiry, scsi2_seen)) {
                    w.fail("unexpected " + hosts::shown(word) +
                           " (orv7 takes memory=SIZE, medium=MEDIUM, serial=TEXT and scsi2, once each)");
                }
            }
            config.corrupt = corrupt_addresses(adapter, table, t.id, config.memory_size, "memory");
            device = std::make_unique<emulator::Orv7Device>(config, dir);
        } else if (t.kind == "mo") {
            emulator::InquiryWords words;
            bool scsi2_seen = false;
            const auto grammar = "expected 'target A:T mo 128|230|540|640|none|BLOCKSxLENGTH [serial=TEXT] [scsi2]'";
            if (t.words.empty()) w.fail(grammar);
            for (std::size_t i = 1; i < t.words.size(); ++i)
                if (!inquiry_word(w, t.words[i], words, scsi2_seen)) w.fail(grammar);
            const Geometry g = medium(w, t.words[0]);
            device = std::make_unique<emulator::MoDrive>(
                t.id, g, dir, corrupt_addresses(adapter, table, t.id, g.blocks * g.block_length, "medium"),
                std::move(words));
        } else {
            w.fail("an emulated bus holds orv7 and mo targets, not " + hosts::shown(t.kind));
        }
        // The device took its corrupt rules above; the bus takes the rest.
        std::vector<Fault> faults;
        for (const hosts::FaultRule& f : adapter.faults) {
            Fault fault = fault_of(f);
            if (f.target == t.id && !std::holds_alternative<CorruptFault>(fault))
                faults.push_back(std::move(fault));
        }
        std::chrono::microseconds delay{0};
        for (const hosts::DelayRule& d : adapter.delays)
            if (d.target == t.id) delay = d.delay;
        bus.add(t.id, std::move(device), std::move(faults), delay);
    }
    return std::make_unique<EmulatedBackend>(std::move(bus), dir, std::move(pins));
}

}  // namespace orv7::emulator
