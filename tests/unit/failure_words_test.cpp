// A failed request in words: which outcome gives which reason line.
#include <gtest/gtest.h>

#include <vector>

#include "hosts/request_block.h"
#include "scsi/failure_words.h"

namespace orv7::scsi {
namespace {

// Builds the outcome that the tests vary: a sent request to target 6 of adapter 1, with the three
// status bytes in the order request, adapter, target. The addresses are fixed because the expected
// sentences spell them out, so changing either one means changing those strings too.
RequestEnd ended(uint8_t request, uint8_t adapter, uint8_t target_status) {
    RequestEnd e;
    e.sent = true;
    e.adapter = 1;
    e.target = 6;
    e.request_status = request;
    e.adapter_status = adapter;
    e.target_status = target_status;
    // Shows up only in the command timeout line, where 60000 ms must read as "60 s".
    e.timeout = std::chrono::milliseconds(60000);
    return e;
}

TEST(FailureWords, EachOutcomeHasItsReason) {
    // Fixed format sense: the key is in byte 2 (0x05, Illegal Request) and the additional code in
    // byte 12 (0x20). The descriptor format below keeps them in bytes 1 and 2, so the two rows
    // together check that the format is told apart by the first byte.
    const std::vector<uint8_t> illegal = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> descriptor = {0x72, 0x02, 0x3A, 0x00, 0, 0, 0, 0};   // Not Ready, medium not present
    // The rows are filled by position, so the order of these members matters.
    struct Case {
        RequestEnd end;
        std::vector<uint8_t> sense;
        std::string words;
    };
    // Rows two and three reach the same sentence by different routes, one through the adapter
    // status and one through the request status. The driver name "sg" is expected in these two
    // sentences only.
    const Case cases[] = {
        {ended(hosts::status_done, hosts::adapter_ok, hosts::target_good), {}, ""},
        {ended(hosts::status_error, hosts::adapter_selection_timeout, 0), {}, "no device answers at target 6 of adapter 1 (sg)"},
        {ended(hosts::status_no_device, hosts::adapter_ok, 0), {}, "no device answers at target 6 of adapter 1 (sg)"},
        {ended(hosts::status_error, hosts::adapter_command_timeout, 0), {}, "target 6 of adapter 1: no answer within 60 s"},
        {ended(hosts::status_error, hosts::adapter_bus_free, 0), {},
         "target 6 of adapter 1: the device went away during the command (connection lost)"},
        {ended(hosts::status_error, hosts::adapter_data_overrun, 0), {},
         "target 6 of adapter 1: data overrun (the device had more data than the request allowed)"},
        {ended(hosts::status_error, hosts::adapter_phase_error, 0), {},
         "target 6 of adapter 1: host adapter failure (host adapter status 0x14)"},
        {ended(hosts::status_invalid_adapter, hosts::adapter_ok, 0), {}, "adapter 1 is not in the manager table"},
        {ended(hosts::status_aborted, hosts::adapter_ok, 0), {}, "target 6 of adapter 1: the request was aborted"},
        {ended(hosts::status_error, hosts::adapter_ok, hosts::target_check_condition), illegal,
         "target 6 of adapter 1: Illegal Request: Invalid command operation code"},
        {ended(hosts::status_error, hosts::adapter_ok, hosts::target_check_condition), descriptor,
         "target 6 of adapter 1: Not Ready: Medium not present"},
        {ended(hosts::status_error, hosts::adapter_ok, hosts::target_check_condition), {},
         "target 6 of adapter 1: Check Condition without sense data"},
        {ended(hosts::status_error, hosts::adapter_ok, hosts::target_busy), {}, "target 6 of adapter 1: Busy"},
    };
    for (const Case& c : cases) {
        // All rows share one expectation, so the trace tells which of them failed; for the good
        // row it is empty.
        SCOPED_TRACE(c.words);
        EXPECT_EQ(failure_in_words(c.end, c.sense, "sg"), c.words);
    }
}

// Uses the same statuses that give "no device answers" once sent, so the empty result here depends
// on the sent flag alone.
TEST(FailureWords, NothingForARequestNeverSent) {
    RequestEnd never = ended(hosts::status_error, hosts::adapter_selection_timeout, 0);
    never.sent = false;
    EXPECT_FALSE(failed(never));
    EXPECT_EQ(failure_in_words(never, {}, "emulated"), "");
}

// Whole seconds carry no decimal point, and fractions keep only the digits they need, down to a
// single millisecond: 1500 ms gives "1.5", 1 ms gives "0.001".
TEST(FailureWords, TimeoutsAsTheTableGivesThem) {
    RequestEnd e = ended(hosts::status_error, hosts::adapter_command_timeout, 0);
    // The first element has to name std::pair, since the bare braces after it give the compiler no
    // type to deduce.
    for (const auto& [ms, shown] : {std::pair{300000, "300"}, {1500, "1.5"}, {250, "0.25"}, {1, "0.001"}}) {
        e.timeout = std::chrono::milliseconds(ms);
        EXPECT_EQ(failure_in_words(e, {}, "emulated"), std::string("target 6 of adapter 1: no answer within ") + shown + " s");
    }
}

}  // namespace
}  // namespace orv7::scsi
