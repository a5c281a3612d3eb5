// What the operator sees of the device when a run ends on a SCSI code.
#pragma once

#include <cstdint>

namespace orv7::scsi {

// Zeroes bytes 0-4095 of the image buffer.
void clear_image_head();

// One line on standard error saying why the last request failed (see
// failure_in_words); nothing when it completed or none was sent.
void reason_of_last_request();

// The end routine's step for device failures (console::is_device_failure):
// the reason line, then clear the head, ask the device at scsi_id for sense
// data, show the DUMP panel.  Does nothing for other codes.  Without
// `ask_device` nothing is sent: the panel shows the cleared head.
void failure_report(uint16_t code, bool ask_device = true);

}  // namespace orv7::scsi
