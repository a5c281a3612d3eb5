#include "scsi/manager.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <string_view>
#include <system_error>

#include "emulator/emulated_backend.h"
#include "hosts/backend_table.h"
#include "hosts/factories.h"
#include "hosts/command_log.h"
#include "hosts/opcodes.h"
#include "hosts/table_words.h"
#include "platform/terminal.h"

namespace orv7::scsi {

namespace {

// What a deferred signal waits beyond the command's and the release's
// timeouts: the time to notice them.
constexpr std::chrono::milliseconds signal_margin{1000};

// The factory of each row of hosts::backend_rows, in its order: the first
// layer that sees every backend builds them.
using Factory = std::unique_ptr<hosts::Backend> (*)(const hosts::AdapterLine&, const hosts::ManagerTable&);

struct BackendFactory {
    std::string_view name;
    Factory make;
};

constexpr BackendFactory factories[] = {
    {"emulated", emulator::make_emulated_backend},
    {"sg", hosts::make_sg_backend},
    {"iscsi", hosts::make_iscsi_backend},
};

// A backend added to the table without its factory (or out of order) does
// not build.
consteval bool factories_follow_rows() {
    if (std::size(factories) != std::size(hosts::backend_rows)) return false;
    for (std::size_t i = 0; i < std::size(factories); ++i)
        if (factories[i].name != hosts::backend_rows[i].name) return false;
    return true;
}
static_assert(factories_follow_rows(), "one factory per row of hosts::backend_rows, in its order");

}  // namespace

Manager::Manager(hosts::ManagerTable table, std::function<void(const std::string&)> say) : table_(std::move(table)) {
    for (const hosts::AdapterLine& a : table_.adapters) {
        // The table parser let only the rows' names through.
        const hosts::BackendRow* row = hosts::backend_row(a.backend);
        if (!row) throw hosts::TableError(table_.file.string(), a.line, "unknown backend " + hosts::shown(a.backend));
        std::unique_ptr<hosts::Backend> backend = factories[std::size_t(row - hosts::backend_rows)].make(a, table_);
        // What a backend has to say (a refused device, a wait on a portal)
        // is one of the run's reason lines, written when it is said.
        if (say) backend->on_said(say);
        backends_[a.number] = std::move(backend);
        if (a.log) {
            // The log's folder is reached and judged once, and the log
            // opened in that very folder.
            const std::filesystem::path folder = a.log->has_parent_path() ? a.log->parent_path() : ".";
            const platform::Folder opened = hosts::open_trusted_folder(folder, table_.file.string(), a.log_line);
            try {
                logs_[a.number] =
                    std::make_unique<hosts::CommandLog>(opened.fd.get(), a.log->filename().string(), a.log->string());
            } catch (const std::exception& e) {
                throw hosts::TableError(table_.file.string(), a.log_line, std::string("cannot open the log: ") + e.what());
            }
        }
    }
}

Manager::~Manager() {
    try {
        release_reservations();
    } catch (const std::exception&) {
        // A manager going away cannot fail: the reservation is left.
    }
}

void Manager::send_own(hosts::Backend& backend, hosts::RequestBlock& srb, std::chrono::milliseconds timeout) {
    srb.set_result(hosts::status_pending, hosts::adapter_ok, hosts::target_good);
    try {
        backend.execute(srb, {}, timeout);
    } catch (const std::exception&) {
        srb.set_result(hosts::status_aborted, hosts::adapter_ok, hosts::target_good);
    }
    if (srb.request_status() == hosts::status_pending) srb.set_result(hosts::status_aborted, hosts::adapter_ok, hosts::target_good);
    // A target refused before its first command (the sg guard) heard nothing.
    if (srb.request_status() == hosts::status_no_device) return;
    count(srb);
    if (auto log = logs_.find(srb.adapter()); log != logs_.end()) log->second->append(srb);
}

void Manager::release_reservations() {
    // The release is under way: a signal now ends the run after it.
    platform::set_ending_grace(table_.timeout(hosts::opcode::release6) + signal_margin);
    reservations_.release_all([this](hosts::RequestBlock& own) {
        auto found = backends_.find(own.adapter());
        if (found == backends_.end() || refused(own.adapter(), own.target()) ||
            unanswered_.count({own.adapter(), own.target()}))
            return;
        send_own(*found->second, own, table_.timeout(own.opcode()));
    });
    platform::defer_ending_signals(false);
}

void Manager::execute(hosts::RequestBlock& srb, std::span<uint8_t> data) {
    srb.set_result(hosts::status_pending, hosts::adapter_ok, hosts::target_good);
    const uint32_t offset = uint32_t(srb.bytes[hosts::srb_data_pointer]) | uint32_t(srb.bytes[hosts::srb_data_pointer + 1]) << 8 |
                            uint32_t(srb.bytes[hosts::srb_data_pointer + 2]) << 16 |
                            uint32_t(srb.bytes[hosts::srb_data_pointer + 3]) << 24;
    const uint32_t length = srb.data_length();
    auto found = backends_.find(srb.adapter());
    RequestEnd& last = tally_.last;
    last = RequestEnd{};
    last.adapter = srb.adapter();
    last.target = srb.target();
    last.timeout = table_.timeout(srb.opcode());
    if (srb.bytes[hosts::srb_command] != hosts::command_execute_io || srb.cdb_length() == 0 || srb.cdb_length() > hosts::max_cdb_length ||
        offset > data.size() || length > data.size() - offset) {
        srb.set_result(hosts::status_invalid_request, hosts::adapter_ok, hosts::target_good);
    } else if (found == backends_.end()) {
        srb.set_result(hosts::status_invalid_adapter, hosts::adapter_ok, hosts::target_good);
    } else if (claim(srb.adapter(), srb.target()).refused()) {
        // Another run's device: it never hears of this request.
        srb.set_result(hosts::status_no_device, hosts::adapter_ok, hosts::target_good);
        return;
    } else if (reserving_ && !reservations_.before(*found->second, srb,
                                     [&](hosts::RequestBlock& own) {
                                         // Under the timeout of the request that waits for it,
                                         // as the sg guard's INQUIRY: a login it makes included.
                                         send_own(*found->second, own, table_.timeout(srb.opcode()));
                                     })) {
        // A device that said at the RESERVE who it is, and is not the one
        // pinned or is in use through another path: nothing went to it,
        // and the claim's refusal alone says why.
        if (locks_.claim(*found->second, srb.adapter(), srb.target()).refused()) return;
        // Not reserved: the job's request was not sent (the RESERVE was,
        // and is counted and logged as its own request).
        last = RequestEnd{};
        last.adapter = srb.adapter();
        last.target = srb.target();
        last.timeout = table_.timeout(srb.opcode());
        last.sent = true;
        last.request_status = srb.request_status();
        last.adapter_status = srb.adapter_status();
        last.target_status = srb.target_status();
        return;
    } else {
        // An ending signal while the device is reserved waits for this
        // command and the release, no longer.
        platform::defer_ending_signals(reservations_.holding());
        platform::set_ending_grace(table_.timeout(srb.opcode()) + table_.timeout(hosts::opcode::release6) + signal_margin);
        try {
            found->second->execute(srb, data.subspan(offset, length), table_.timeout(srb.opcode()));
        } catch (const std::exception&) {
            // A backend that fails inside itself aborts the request; the
            // program reports it like any request the manager could not do.
            srb.set_result(hosts::status_aborted, hosts::adapter_ok, hosts::target_good);
        }
        if (srb.request_status() == hosts::status_pending) srb.set_result(hosts::status_aborted, hosts::adapter_ok, hosts::target_good);
        if (locks_.claim(*found->second, srb.adapter(), srb.target()).refused()) {
            // The device turned out to be in use through another path
            // (its host-wide lock): the request never went to it.
            srb.set_result(hosts::status_no_device, hosts::adapter_ok, hosts::target_good);
            return;
        }
        count(srb);
        last.detail = found->second->take_failure_detail();
    }
    // (A request to a target refused to this run, which was never sent,
    // returned above: the refusal has said why.)
    last.sent = true;
    last.request_status = srb.request_status();
    last.adapter_status = srb.adapter_status();
    last.target_status = srb.target_status();
    if (auto log = logs_.find(srb.adapter()); log != logs_.end() && srb.cdb_length() <= hosts::max_cdb_length)
        log->second->append(srb);
    // The command has returned: a signal that came meanwhile ends the run
    // now, the reservation released first.
    platform::end_if_signal_pending([this] { release_reservations(); });
}

std::string Manager::refusal(int adapter, int target) const {
    auto found = backends_.find(adapter);
    return found == backends_.end() ? std::string() : found->second->refusal(target);
}

std::optional<hosts::DeviceIdentity> Manager::identity(int adapter, int target) const {
    auto found = backends_.find(adapter);
    return found == backends_.end() ? std::nullopt : found->second->identity(target);
}

std::string Manager::device_lock(int adapter, int target) const {
    auto found = backends_.find(adapter);
    return found == backends_.end() ? std::string() : found->second->device_lock(target);
}

void Manager::count(const hosts::RequestBlock& srb) {
    ++tally_.commands;
    const std::pair<int, int> where{srb.adapter(), srb.target()};
    const uint8_t adapter = srb.adapter_status();
    if (adapter == hosts::adapter_command_timeout || adapter == hosts::adapter_bus_free ||
        adapter == hosts::adapter_selection_timeout)
        unanswered_.insert(where);
    else
        unanswered_.erase(where);
    const hosts::Command* row = hosts::command_of(srb.opcode());
    if (row && row->bulk && srb.request_status() == hosts::status_done && srb.adapter_status() == hosts::adapter_ok)
        tally_.bytes += srb.data_length();
    const auto cdb = srb.cdb();
    if (srb.opcode() == hosts::opcode::write_buffer && cdb.size() >= 9 && cdb[2] == 0 &&
        (cdb[6] | cdb[7] | cdb[8]) == 0 && srb.request_status() == hosts::status_done &&
        srb.adapter_status() == hosts::adapter_ok && srb.target_status() == hosts::target_good) {
        ++tally_.saves;
        // A signal from here on must say the device saved.
        platform::refresh_signal_records_now();
    }
    if (srb.target_status() == hosts::target_check_condition) {
        // Fixed and descriptor formats alike: 8 bytes and the additional length.
        const auto sense = srb.sense();
        const std::size_t allowed = std::min<std::size_t>(srb.bytes[hosts::srb_sense_length], sense.size());
        const std::size_t length = sense[0] == 0 ? 0 : std::min<std::size_t>(allowed, 8 + std::size_t(sense[7]));
        tally_.sense.assign(sense.begin(), sense.begin() + long(length));
    } else {
        tally_.sense.clear();
    }
}

hosts::TargetClaim Manager::claim(int adapter, int target) {
    auto found = backends_.find(adapter);
    if (found == backends_.end()) return {};
    return locks_.claim(*found->second, adapter, target);
}

std::optional<long> Manager::holder(int adapter, int target) {
    auto found = backends_.find(adapter);
    if (found == backends_.end()) return std::nullopt;
    return found->second->holder(target);
}

}  // namespace orv7::scsi
