#include "scsi/failure_report.h"

#include <algorithm>

#include "platform/process_end.h"
#include "console/trace_dump.h"
#include "scsi/commands.h"
#include "scsi/device_locks.h"
#include "scsi/failure_words.h"
#include "scsi/manager.h"

namespace orv7::scsi {

void clear_image_head(std::span<uint8_t> image_buffer) {
    const std::size_t n = std::min<std::size_t>(4096, image_buffer.size());
    std::fill_n(image_buffer.begin(), n, 0);
}

std::string last_request_in_words(const Manager* manager) {
    if (!manager) return {};
    const Tally& tally = manager->tally();
    const hosts::AdapterLine* adapter = manager->table().adapter(tally.last.adapter);
    return failure_in_words(tally.last, tally.sense, adapter ? adapter->backend : "no backend");
}

void failure_report(Aspi& aspi, uint16_t code, uint16_t scsi_id, bool ask_device) {
    if (!platform::is_device_failure(code)) return;
    // Said before the sense request below replaces what the manager kept.
    const std::string words = last_request_in_words(aspi.manager.get());
    if (!words.empty() && aspi.say) aspi.say(words);
    clear_image_head(aspi.data);
    // Without a manager there is nobody to ask (and asking would end the run
    // inside its own end), and a device another run holds is not ours to
    // ask; the cleared bytes show that the device said nothing.
    if (ask_device && may_address(aspi.manager.get(), scsi_id)) request_sense(aspi, scsi_id);
    if (aspi.data.size() >= 32) console::dump_data(aspi.data);
}

}  // namespace orv7::scsi
