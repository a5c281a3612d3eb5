// A device's failure in words, for the operator: the sense data decoded
// with libsgutils2's own sense key and additional sense code tables, and
// what became of a request that failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "hosts/request_block.h"

namespace orv7::scsi {

// "Illegal Request: Invalid command operation code"; "" when the bytes
// hold no sense data (fixed or descriptor format).
std::string sense_in_words(std::span<const uint8_t> sense);

// Whether the sense data says the drive holds no medium (additional sense
// code 0x3A).
bool sense_says_no_medium(std::span<const uint8_t> sense);

// How one request ended, as the manager keeps it for the end of the run.
struct RequestEnd {
    bool sent = false;   // a request went to a backend
    int adapter = 0;
    int target = 0;
    uint8_t request_status = hosts::status_pending;
    uint8_t adapter_status = hosts::adapter_ok;
    uint8_t target_status = hosts::target_good;
    std::chrono::milliseconds timeout{0};
    std::string detail;   // the backend's words beside the status (hosts::Backend::take_failure_detail)
};

// Whether the request ended in anything but success.
bool failed(const RequestEnd& end);

// The reason of a failed request without the leading "orv7dl: ", "" for
// one that completed:
//   no device answers at target T of adapter A (backend)   selection timeout, request status 0x82
//   target T of adapter A: no answer within N s            command timeout
//   target T of adapter A: <sense key text>: <ASC/ASCQ text>   CHECK CONDITION
//   ...; <detail>                                          the backend's words beside it
// and the other host adapter and request statuses in words.
std::string failure_in_words(const RequestEnd& end, std::span<const uint8_t> sense, std::string_view backend);

// Why a disk job cannot use the medium, from the last request (READ
// CAPACITY) and the capacity it gave: nobody answers, no medium, the sense
// in words, or a capacity that is none of the supported media.  Without
// "orv7dl: ".
std::string medium_in_words(const RequestEnd& end, std::span<const uint8_t> sense, std::string_view backend,
                            uint32_t last_lba, uint32_t block_length);

}  // namespace orv7::scsi
