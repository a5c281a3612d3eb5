// What the operator sees of the device when a run ends on a SCSI code.
#pragma once

#include <cstdint>
#include <string>
#include <span>

#include "scsi/aspi.h"

#include <cstdint>
#include <string>

namespace orv7::scsi {

// Zeroes bytes 0-4095 of the image buffer.
void clear_image_head(std::span<uint8_t> image_buffer);

// Why the last request failed, in words (see failure_in_words); "" when it
// completed, none was sent or there is no manager.
std::string last_request_in_words(const Manager* manager);

// The end routine's step for device failures (platform::is_device_failure):
// the reason line (said through aspi.say), then clear the head of the data area, ask the device at
// `scsi_id` for sense data, show the DUMP panel.  Does nothing for other
// codes.  Without `ask_device` nothing is sent: the panel shows the
// cleared head.
void failure_report(Aspi& aspi, uint16_t code, uint16_t scsi_id, bool ask_device = true);

}  // namespace orv7::scsi
