#include "driver/bus_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/identity_json.h"
#include "driver/run_record.h"
#include "hosts/cdbs.h"
#include "hosts/request_block.h"
#include "hosts/sg_library.h"
#include "jobs/media_table.h"
#include "platform/bytes.h"
#include "platform/screen.h"
#include "scsi/commands.h"
#include "scsi/device_locks.h"
#include "scsi/failure_words.h"
#include "scsi/manager.h"
#include "state/records.h"

namespace orv7::driver {

namespace {

using nlohmann::ordered_json;

constexpr uint32_t inquiry_length = 36;
constexpr uint32_t capacity_length = 8;

struct Probe {
    int adapter = 0;
    int target = 0;
    std::string backend;
    std::optional<long> holder;        // another run holds it: nothing was sent
    bool answers = false;
    std::string refusal;               // the sg guard's verdict
    int type = -1;
    std::string vendor, product, revision;
    bool ready = false;
    std::string not_ready;             // why not, in words
    std::optional<uint32_t> blocks, block_length;
    std::string medium;                // "128 MB" ... or "unknown"; empty without a capacity
    std::optional<hosts::DeviceIdentity> identity;   // learnt before the first command
    std::string device_lock;           // its host-wide lock, empty: its path's lock alone
    bool reserved_by_other = false;    // TEST UNIT READY answered RESERVATION CONFLICT
    // The listing's own lock of an earlier target (two adapters naming one
    // bus folder, two paths to one device): that target's adapter and id.
    std::optional<std::pair<int, int>> same_as;
    std::vector<std::pair<dev_t, ino_t>> locks;   // the files this listing locked for it
};

// The file a lock's name names, when it can be told.
std::optional<std::pair<dev_t, ino_t>> file_of(const std::string& lock) {
    struct stat st {};
    if (lock.empty() || ::lstat(lock.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// The earlier probe that holds the lock `lock` names, if any.
std::optional<std::pair<int, int>> holder_among(const std::vector<Probe>& earlier, const std::string& lock) {
    const auto file = file_of(lock);
    if (!file) return std::nullopt;
    for (const Probe& e : earlier)
        for (const auto& held : e.locks)
            if (held == *file) return std::make_pair(e.adapter, e.target);
    return std::nullopt;
}

// The outcome of one request: completed with GOOD.
bool good(const hosts::RequestBlock& srb) {
    return srb.request_status() == hosts::status_done && srb.adapter_status() == hosts::adapter_ok &&
           srb.target_status() == hosts::target_good;
}

bool no_device(const hosts::RequestBlock& srb) {
    return srb.request_status() == hosts::status_no_device || srb.adapter_status() == hosts::adapter_selection_timeout;
}

hosts::RequestBlock send(scsi::Aspi& aspi, int adapter, int target, const hosts::Cdb& cdb, uint32_t length) {
    hosts::RequestBlock srb = hosts::request_for(uint8_t(adapter), uint8_t(target), cdb.view(), length);
    std::fill_n(aspi.data.begin(), std::min<std::size_t>(256, aspi.data.size()), 0);
    aspi.manager->execute(srb, aspi.data);
    return srb;
}

// An INQUIRY text field.  Its padding is blanks, but some devices (QEMU's
// disks among them) pad with NUL bytes: both end the text, as sg_inq and
// lsscsi show it.
std::string field(std::span<const uint8_t> data, std::size_t from, std::size_t length, uint32_t moved) {
    std::size_t end = std::min<std::size_t>(from + length, std::max<std::size_t>(from, moved));
    while (end > from && (data[end - 1] == ' ' || data[end - 1] == 0)) --end;
    std::string text;
    for (std::size_t i = from; i < end; ++i) {
        const unsigned char c = data[i];
        text += (c < 0x20 || c > 0x7E) ? '?' : char(c);
    }
    return text;
}

// The sense bytes a CHECK CONDITION brought (fixed or descriptor format:
// both give their additional length in byte 7).
std::vector<uint8_t> sense_of(const hosts::RequestBlock& srb) {
    const auto area = srb.sense();
    return {area.begin(), area.begin() + std::min<std::size_t>(area.size(), 8 + area[7])};
}

bool unit_attention(const hosts::RequestBlock& srb) {
    if (srb.target_status() != hosts::target_check_condition) return false;
    const std::vector<uint8_t> sense = sense_of(srb);
    const hosts::SgLibrary* lib = hosts::sg_library();
    return lib && lib->sg_err_category_sense(sense.data(), int(sense.size())) == SG_LIB_CAT_UNIT_ATTENTION;
}

// What went wrong with a request, in words.
std::string why(const hosts::RequestBlock& srb) {
    if (srb.target_status() == hosts::target_check_condition) {
        std::string words = scsi::sense_in_words(sense_of(srb));
        return words.empty() ? "Check Condition without sense data" : words;
    }
    return platform::format("request status 0x%02X, host adapter status 0x%02X, target status 0x%02X",
                            unsigned(srb.request_status()), unsigned(srb.adapter_status()),
                            unsigned(srb.target_status()));
}

// The medium by its capacity, as the disk jobs tell it (media table).
std::string medium_size(uint32_t last_lba, uint32_t block_length) {
    const uint16_t detection = uint16_t((last_lba >> 8) & 0xFFF);
    for (const jobs::Medium& m : jobs::media_table) {
        if (m.detection != detection || m.block_length != block_length) continue;
        // "Media[ 128MB ]": the size is in the label.
        std::string size;
        for (const char* c = m.label; *c; ++c)
            if (*c >= '0' && *c <= '9') size += *c;
        return size + " MB";
    }
    return "unknown";
}

// The process of another run that holds a target, asked without taking its
// lock; nullopt when free (0: a process the system does not name).  The
// first request of the probe takes the lock, so no run starts on the target
// mid-probe; it is held until the listing is done.
std::optional<long> in_use_by(scsi::Manager* manager, int adapter, int target) {
    const std::optional<long> holder = scsi::holder_of(manager, adapter, target);
    if (holder && *holder == long(getpid())) return std::nullopt;
    return holder;
}

Probe probe(scsi::Aspi& aspi, const hosts::AdapterLine& adapter, const hosts::TargetLine& line,
            const std::vector<Probe>& earlier) {
    Probe p;
    p.adapter = adapter.number;
    p.target = line.id;
    p.backend = adapter.backend;
    p.holder = in_use_by(aspi.manager.get(), p.adapter, p.target);
    if (p.holder) return p;

    const hosts::RequestBlock inquiry = send(aspi, p.adapter, p.target, hosts::inquiry_cdb(inquiry_length), inquiry_length);
    if (!good(inquiry) && aspi.manager->refused(p.adapter, p.target)) {
        // Another run took it between the question and the probe, or its
        // lock cannot be taken: nothing was sent.  A lock this listing
        // holds itself is an earlier target's: the same device, reached
        // again (two adapters naming one bus folder, two paths to one
        // device), never another run.
        const hosts::TargetClaim claim = aspi.manager->claim(p.adapter, p.target);
        if (claim.kind == hosts::TargetClaim::Kind::held && claim.holder == long(::getpid())) {
            p.same_as = holder_among(earlier, claim.lock);
            if (!p.same_as) p.refusal = "its lock " + claim.lock + " is held by this listing for another of its targets";
        } else if (claim.kind == hosts::TargetClaim::Kind::held) {
            p.holder = claim.holder;
        } else if (claim.kind == hosts::TargetClaim::Kind::mismatch) {
            p.refusal = claim.reason;
        } else {
            p.refusal = "its lock " + claim.lock + " cannot be taken: " + claim.reason;
        }
        return p;
    }
    // What this listing now holds for it, so that a later target reaching
    // the same files is told apart from another run's.
    const hosts::TargetClaim claim = aspi.manager->claim(p.adapter, p.target);
    if (claim.kind == hosts::TargetClaim::Kind::taken)
        if (const auto file = file_of(claim.lock)) p.locks.push_back(*file);
    if (!good(inquiry)) {
        p.refusal = aspi.manager->refusal(p.adapter, p.target);
        if (!no_device(inquiry) && p.refusal.empty()) {
            p.answers = true;
            p.not_ready = "INQUIRY: " + why(inquiry);
        }
        return p;
    }
    p.answers = true;
    p.type = aspi.data[0] & 0x1F;
    p.vendor = field(aspi.data, 8, 8, inquiry_length);
    p.product = field(aspi.data, 16, 16, inquiry_length);
    p.revision = field(aspi.data, 32, 4, inquiry_length);
    p.identity = aspi.manager->identity(p.adapter, p.target);
    p.device_lock = aspi.manager->device_lock(p.adapter, p.target);
    if (const auto file = file_of(p.device_lock)) p.locks.push_back(*file);

    // A unit attention (power on, a bus reset, a changed medium) is news the
    // device tells once, not its state: ask again to hear the state.
    constexpr int unit_attention_retries = 3;
    hosts::RequestBlock unit = send(aspi, p.adapter, p.target, hosts::test_unit_ready_cdb(), 0);
    for (int again = 0; again < unit_attention_retries && unit_attention(unit); ++again)
        unit = send(aspi, p.adapter, p.target, hosts::test_unit_ready_cdb(), 0);
    p.ready = good(unit);
    // Another initiator's reservation: INQUIRY is answered, nothing else.
    p.reserved_by_other = unit.request_status() != hosts::status_no_device &&
                          unit.adapter_status() == hosts::adapter_ok &&
                          unit.target_status() == hosts::target_reservation_conflict;
    if (p.reserved_by_other) return p;
    if (!p.ready) {
        p.not_ready = why(unit);
        return p;
    }
    const hosts::RequestBlock capacity =
        send(aspi, p.adapter, p.target, hosts::read_capacity_cdb(), capacity_length);
    if (good(capacity)) {
        const uint32_t last_lba = platform::read_be32(aspi.data, 0);
        p.blocks = last_lba + 1;
        p.block_length = platform::read_be32(aspi.data, 4);
        p.medium = medium_size(last_lba, *p.block_length);
    }
    return p;
}

std::string type_name(int type) {
    const hosts::SgLibrary* lib = hosts::sg_library();
    if (!lib) return {};
    char text[80];
    lib->sg_get_pdt_str(type, int(sizeof text), text);
    return text;
}

// The words that pin the device, ready to paste onto its table line, and
// how a run keeps it to itself: a second line under the target's.
std::string identity_line(const Probe& p) {
    if (!p.identity) return {};
    return "    pin: " + pin_line(*p.identity) + "; " +
           (p.device_lock.empty() ? std::string("locked by its path alone") : "device lock " + p.device_lock) + "\n";
}

std::string line_of(const Probe& p) {
    std::string line = "adapter " + std::to_string(p.adapter) + " target " + std::to_string(p.target) + " (" +
                       p.backend + "): ";
    if (p.same_as)
        return line + "the same device as adapter " + std::to_string(p.same_as->first) + " target " +
               std::to_string(p.same_as->second);
    if (p.holder)
        return line + (*p.holder > 0 ? "in use by process " + std::to_string(*p.holder) : std::string("in use by another run"));
    if (!p.refusal.empty()) return line + "refused: " + p.refusal;
    if (!p.answers) return line + "no device answers";
    if (p.type < 0) return line + "answers, but " + p.not_ready;
    line += platform::format("type 0x%02X (%s), vendor \"%s\", product \"%s\", revision \"%s\"", unsigned(p.type),
                             type_name(p.type).c_str(), p.vendor.c_str(), p.product.c_str(), p.revision.c_str());
    if (p.reserved_by_other) return line + ", reserved by another initiator";
    if (!p.ready) return line + ", not ready: " + p.not_ready;
    line += ", ready";
    if (p.blocks)
        line += ", " + std::to_string(*p.blocks) + " x " + std::to_string(*p.block_length) + " bytes, medium " +
                p.medium;
    return line;
}

ordered_json json_of(const Probe& p) {
    // Device words and paths are bytes of the locale's character set; JSON is UTF-8.
    auto text = [](const std::string& s, bool given) {
        return given ? ordered_json(platform::json_text(s)) : ordered_json(nullptr);
    };
    const bool inquired = p.type >= 0;
    ordered_json t;
    t["adapter"] = p.adapter;
    t["target"] = p.target;
    t["backend"] = p.backend;
    t["in_use_by"] = p.holder ? ordered_json(*p.holder) : ordered_json(nullptr);
    t["same_device_as"] = p.same_as ? ordered_json{{"adapter", p.same_as->first}, {"target", p.same_as->second}}
                                    : ordered_json(nullptr);
    t["refused"] = text(p.refusal, !p.refusal.empty());
    t["answers"] = p.holder || p.same_as ? ordered_json(nullptr) : ordered_json(p.answers);
    t["type"] = inquired ? ordered_json(p.type) : ordered_json(nullptr);
    t["type_name"] = text(inquired ? type_name(p.type) : "", inquired);
    t["vendor"] = text(p.vendor, inquired);
    t["product"] = text(p.product, inquired);
    t["revision"] = text(p.revision, inquired);
    t["ready"] = inquired ? ordered_json(p.ready) : ordered_json(nullptr);
    t["not_ready"] = text(p.not_ready, !p.not_ready.empty());
    t["capacity"] = p.blocks ? ordered_json{{"blocks", *p.blocks}, {"block_length", *p.block_length}} : ordered_json(nullptr);
    t["medium"] = text(p.medium, p.blocks.has_value());
    t["reserved_by_other"] = inquired ? ordered_json(p.reserved_by_other) : ordered_json(nullptr);
    t["identity"] = identity_json(p.identity);
    t["pin"] = p.identity ? ordered_json(pin_line(*p.identity)) : ordered_json(nullptr);
    t["lock"] = p.identity ? ordered_json(lock_kind(p.device_lock)) : ordered_json(nullptr);
    t["device_lock"] = text(p.device_lock, !p.device_lock.empty());
    return t;
}

}  // namespace

std::string list_targets(scsi::Aspi& aspi, bool json) {
    // A listing only looks: it reserves nothing, and so sees another
    // initiator's reservation as the devices answer it.
    aspi.manager->reserve_for_jobs(false);
    std::vector<Probe> probes;
    for (const hosts::AdapterLine& adapter : aspi.manager->table().adapters)
        for (const hosts::TargetLine& line : adapter.targets) probes.push_back(probe(aspi, adapter, line, probes));
    if (json) {
        ordered_json list;
        list["program"] = "orv7dl";
        list["version"] = ORV7_VERSION;
        list["targets"] = ordered_json::array();
        for (const Probe& p : probes) list["targets"].push_back(json_of(p));
        return list.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    }
    std::string text;
    for (const Probe& p : probes) text += line_of(p) + "\n" + identity_line(p);
    return text;
}

}  // namespace orv7::driver
