// Request execution: the outcome of a request mapped onto scsi_result, driven
// through the emulated bus and its fault rules; and the failure report.
#include "console/messages.h"
#include "state/records.h"
#include "state/settings.h"
#include "scsi/aspi.h"
#include "scsi/commands.h"
#include "scsi/device_locks.h"
#include "scsi/failure_report.h"
#include "platform/process_end.h"
#include "scsi_bus_fixture.h"

namespace orv7::test {
namespace {

using namespace orv7::scsi;

class ResultMapping : public BusTest {};

// Each case becomes the action of a rule that hits only the second TEST UNIT READY (opcode 0x00).
// Three calls per case then show the result before, at and after the fault, so a rule that fires
// early or stays active is noticed too.
TEST_F(ResultMapping, FaultOutcomesMapOntoResults) {
    struct Case {
        const char* action;
        uint16_t result;
        const char* printed;
    };
    // The printed column is part of the mapping: in these cases a result of 250 writes the request
    // status in hex, and the other results leave the screen blank.
    const Case cases[] = {
        // Host adapter status is judged before the request status.
        {"adapter=0x11 request=0x01", 255, ""},
        {"adapter=0x11 request=0x82", 255, ""},
        {"adapter=0x12", 253, ""},
        {"adapter=0x13", 254, ""},
        {"adapter=0x14", 254, ""},
        {"adapter=0x20 request=0x80", 252, ""},
        {"request=0x82", 251, ""},
        {"request=0x80", 250, "ASPI Error : Command error status = 80.\n"},
        {"request=0x81", 250, "ASPI Error : Command error status = 81.\n"},
        {"request=0x02", 250, "ASPI Error : Command error status = 02.\n"},
        {"status=2 sense=700005000000000A00000000240000000000", 2, ""},
        {"status=8", 8, ""},
        {"status=0x28", 0x28, ""},
        // Completed with error, target status 0: the callers take it for success.
        {"request=0x04", 0, ""},
        {"request=0x04 status=0", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // A new manager for each case starts the rule's count again; with the old one the second
        // call would no longer be the second.
        use_table(std::string("adapter 0 emulated bus\ntarget 0:4 orv7\nfault 0:4 0x00 2 ") + c.action + "\n");
        // Drops what the previous case printed, so that the comparison below sees this case's
        // output alone.
        screen_bytes.clear();
        EXPECT_EQ(test_unit_ready(aspi, 4), 0) << "the first unit test is not faulted";
        EXPECT_EQ(test_unit_ready(aspi, 4), c.result);
        EXPECT_EQ(test_unit_ready(aspi, 4), 0) << "only the second one is";
        EXPECT_EQ(screen(), c.printed);
    }
}

// RESERVATION CONFLICT: another initiator has the device.  The run ends
// there (code 25), and nothing more goes to that target, not even the
// failure report's REQUEST SENSE.
TEST_F(ResultMapping, ReservationConflictEndsTheRunAndNothingMoreIsSent) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nfault 0:4 0x00 2 status=0x18\nlog 0 bus/commands.log\n");
    EXPECT_EQ(test_unit_ready(aspi, 4), 0);
    try {
        // The conflict leaves by exception instead of returning 0x18, so reaching the next line is
        // itself the failure.
        test_unit_ready(aspi, 4);
        ADD_FAILURE() << "the run goes on after RESERVATION CONFLICT";
    } catch (const platform::ProcessEnd& end) {
        EXPECT_EQ(end.message, console::msg_device_not_connected);
    }
    EXPECT_FALSE(scsi::may_address(aspi.manager.get(), 4));
    // Two commands are the good one and the one that met the conflict. The tally must not move
    // after release_reservations either.
    EXPECT_EQ(aspi.manager->tally().commands, 2u);
    aspi.manager->release_reservations();   // the emulated bus has none
    EXPECT_EQ(aspi.manager->tally().commands, 2u);
}

TEST_F(ResultMapping, TheManagerRefusesWhatItCannotDo) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n"
              "fault 0:4 0x3b 1 status=8\n"
              "log 0 bus/commands.log\n");
    EXPECT_EQ(test_unit_ready(aspi, 5), 251) << "no device at id 5";
    EXPECT_EQ(screen(), "");
    // Device 0x34 has 3 in bits 4-7, which selects adapter 3, and the table defines adapter 0
    // only.
    EXPECT_EQ(test_unit_ready(aspi, 0x34), 250) << "no adapter 3";
    EXPECT_EQ(screen(), "ASPI Error : Command error status = 81.\n");
    // An allocation beyond the image buffer never reaches the device: the
    // first WRITE BUFFER the device sees is the one after it.
    screen_bytes.clear();
    EXPECT_EQ(write_buffer(aspi, 4, 5, 0x20, 0, state::image_buffer_size + 1), 250);
    EXPECT_EQ(screen(), "ASPI Error : Command error status = 80.\n");
    // Result 8 comes from the rule for the first WRITE BUFFER. Had the refused request above been
    // counted, the rule would be used up and this would return 0.
    EXPECT_EQ(write_buffer(aspi, 4, 5, 0x20, 0, 16), 8);
    EXPECT_EQ(write_buffer(aspi, 4, 5, 0x20, 0, state::image_buffer_size), 0) << "the whole buffer is allowed";
}

TEST_F(ResultMapping, CheckConditionFillsTheSenseArea) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n"
              "fault 0:4 0x3b 1 sense=7000030000000000AA\n");
    // Built by hand because write_buffer returns only the result, and the test has to look into
    // the block's sense area afterwards. The CDB bytes not set here stay 0, so no data is asked
    // for.
    hosts::RequestBlock srb = make_request(4, 10, 0);
    srb.bytes[hosts::srb_cdb] = 0x3B;
    srb.bytes[hosts::srb_cdb + 1] = 5;
    EXPECT_EQ(aspi_exec10(aspi, srb), 2) << "sense without a status is CHECK CONDITION";
    // The nine bytes of the rule. The block is compared over ten, to show that the byte after the
    // sense data is still 0.
    const std::vector<uint8_t> expected{0x70, 0, 3, 0, 0, 0, 0, 0, 0xAA};
    EXPECT_EQ(std::vector<uint8_t>(srb.sense().begin(), srb.sense().begin() + 10),
              (std::vector<uint8_t>{0x70, 0, 3, 0, 0, 0, 0, 0, 0xAA, 0}));
    // The device still holds the sense after the failed command, and REQUEST SENSE brings the same
    // nine bytes into the image buffer.
    EXPECT_EQ(request_sense(aspi, 4), 0);
    EXPECT_EQ(head(9), expected);
}

TEST_F(ResultMapping, OverrunWhenTheAllocationIsShort) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 640\ntarget 0:4 orv7\n");
    // The last argument is the block size used for the allocation: 2 * 512 = 1024 bytes, while the
    // device moves 2 * 2048 = 4096.
    EXPECT_EQ(read10(aspi, 5, 14, 2, 512), 253) << "two 2048-byte blocks do not fit 1024 bytes";
    EXPECT_EQ(read10(aspi, 5, 14, 2, 2048), 0);
    EXPECT_EQ(write10(aspi, 5, 14, 1, 512), 253);
    // The allocation follows the count as given, so 0 blocks allow 0 bytes and whatever the device
    // moves is an overrun.
    EXPECT_EQ(read6(aspi, 4, 0x1000, 0), 253) << "READ(6) count 0 moves 256 blocks";
    // Moving less than allowed is no fault.
    EXPECT_EQ(read_capacity(aspi, 5), 0);
    EXPECT_EQ(request_sense(aspi, 5), 0);
}

TEST_F(ResultMapping, SlowDeviceTimesOut) {
    // The delay holds for the target, the 2 ms limit for opcode 0x00 alone. REQUEST SENSE is just
    // as slow and still succeeds.
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 30ms\ntimeout 0x00 2ms\n");
    EXPECT_EQ(test_unit_ready(aspi, 4), 252);
    EXPECT_EQ(request_sense(aspi, 4), 0) << "other opcodes keep the default timeout";
    // The emulated host adapter reports the command timeout as sg and iSCSI do.
    hosts::RequestBlock srb = make_request(4, 6, 0);
    // Goes below test_unit_ready to see the statuses in the block. The fault table above reaches
    // 252 through adapter status 0x20, a real timeout through 0x0B, and both must map to the same
    // result.
    EXPECT_EQ(aspi_exec6(aspi, srb), 252);
    EXPECT_EQ(srb.adapter_status(), hosts::adapter_command_timeout);
    EXPECT_EQ(srb.adapter_status(), 0x0B);
    EXPECT_EQ(srb.request_status(), hosts::status_error);
}

TEST_F(ResultMapping, NoManagerEndsTheRun) {
    aspi.manager.reset();
    const Ended end = end_of([&] { test_unit_ready(aspi, 4); });
    ASSERT_TRUE(end.ended) << "a request without a manager must end the run";
    EXPECT_EQ(end.status, 1);
    const std::string shown = screen();
    EXPECT_NE(shown.find("[aspi_exec]"), std::string::npos);
    EXPECT_NE(shown.find("ASPI manager not found."), std::string::npos);
}

class FailureReport : public BusTest {
protected:
    // Ends the run as the program does and returns the exit status. The end is caught, so a test
    // can go on to read the screen and the log, or end again with another code.
    int end_with(uint16_t code, const char* tag) {
        return end_of([&] { console::exit_message(code, tag); }).status;
    }
    // Reads the 32 dumped bytes back as two-digit strings, 16 to a row, each cell three columns
    // wide from column 10. Byte 18, for example, is row 23, column 10 + 3 * 2 = 16. Where nothing
    // was dumped the strings are blanks, so a missing dump does not pass for zeros.
    std::vector<std::string> dump_rows() {
        ScreenGrid g(screen());
        std::vector<std::string> bytes;
        for (int row : {22, 23})
            for (int j = 0; j < 16; ++j) bytes.push_back(g.text_at(10 + 3 * j, row, 2));
        return bytes;
    }
};

TEST_F(FailureReport, ShowsTheSenseTheDeviceHolds) {
    use_table("adapter 0 emulated bus\ntarget 0:5 mo 128\nlog 0 bus/commands.log\n");
    // exit_message is given no device; the report asks the one in the settings, so this must name
    // the target that failed.
    settings.scsi_id = 5;
    ASSERT_EQ(read10(aspi, 5, 248826, 1), 2) << "one block past the end";
    EXPECT_EQ(end_with(console::msg_scsi_command_error, "[disk_read]"), 1);
    ScreenGrid g(screen());
    EXPECT_EQ(g.text_at(10, 20, 9), "DUMP data");
    EXPECT_EQ(g.text_at(10, 21, 5), "00 01");
    // 0xF0 is response code 0x70 with the valid bit set, which says that the information field
    // checked below holds a value. The 05 in byte 2 is the sense key ILLEGAL REQUEST.
    EXPECT_EQ(g.text_at(10, 22, 2), "F0");
    EXPECT_EQ(g.text_at(13, 22, 2), "00");
    EXPECT_EQ(g.text_at(16, 22, 2), "05");
    EXPECT_EQ(g.text_at(19, 22, 2), "00");
    EXPECT_EQ(g.colour_at(10, 22), Colour::green);
    // Information field: the failing address 0x0003CBFA; ASC 0x21.
    const auto bytes = dump_rows();
    // Bytes 3 to 6, high byte first: 0x0003CBFA is 248826, the block that was asked for.
    EXPECT_EQ(bytes[3] + bytes[4] + bytes[5] + bytes[6], "0003CBFA");
    EXPECT_EQ(bytes[7], "0A");
    EXPECT_EQ(bytes[12], "21");
    const auto lines = log_lines();
    // One line for the failed read and one for the REQUEST SENSE the report sends itself.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "0:5 03000000FF00 in 255 good");
}

TEST_F(FailureReport, ShowsFaultSenseOfTheRunSetting) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\n"
              "fault 0:4 0x3b * status=2 sense=700005000000000A00000000240000000000\n");
    settings.scsi_id = 4;
    ASSERT_EQ(write_buffer(aspi, 4, 5, 0x20, 0, 64), 2);
    EXPECT_EQ(end_with(console::msg_scsi_command_error, "[store_data]"), 1);
    const auto bytes = dump_rows();
    EXPECT_EQ(bytes[0] + bytes[1] + bytes[2] + bytes[3], "70000500");
    EXPECT_EQ(bytes[12], "24");
    // The rule gives 18 bytes, numbers 0 to 17, so byte 18 is the first one the device did not
    // fill.
    EXPECT_EQ(bytes[18], "00") << "bytes past the sense data are the cleared head";
}

TEST_F(FailureReport, ZerosWhenTheDeviceDoesNotAnswer) {
    // Faults opcode 0x03, so it is the report's own REQUEST SENSE that fails.
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nfault 0:4 0x03 * adapter=0x11\n");
    settings.scsi_id = 4;
    // A pattern other than zero, reaching past 4096, makes both the clearing and its limit
    // visible. Without it a head left alone would look the same as a cleared one.
    std::fill_n(image(), 5000, 0xAA);
    EXPECT_EQ(end_with(console::msg_device_not_connected, "[down_load]"), 1);
    for (const std::string& b : dump_rows()) EXPECT_EQ(b, "00");
    EXPECT_EQ(head(4096), std::vector<uint8_t>(4096, 0)) << "the whole head is cleared";
    EXPECT_EQ(image()[4096], 0xAA) << "and nothing beyond it";
}

TEST_F(FailureReport, OnlyForTheScsiCodes) {
    use_table("adapter 0 emulated bus\ntarget 0:4 orv7\nlog 0 bus/commands.log\n");
    for (uint16_t code : {console::msg_normal_end, console::msg_message_abnormal, console::msg_abnormal_data_picked_up,
                          console::msg_manager_not_found}) {
        screen_bytes.clear();
        end_with(code, "[x]");
        EXPECT_EQ(screen().find("DUMP data"), std::string::npos) << code;
    }
    // The log may be absent or present but empty; either shows that nothing was sent.
    EXPECT_FALSE(fs::exists(dir / "bus/commands.log") && !read_text(dir / "bus/commands.log").empty())
        << "no sense request for other codes";
    // Relies on the SCSI codes having consecutive values from the first to the last named here.
    for (uint16_t code = console::msg_scsi_id_abnormal; code <= console::msg_scsi_command_error; ++code) {
        screen_bytes.clear();
        end_with(code, "[x]");
        EXPECT_NE(screen().find("DUMP data"), std::string::npos) << code;
    }
    // Six codes lie in the range, and each sent one REQUEST SENSE; the codes of the first loop
    // added none.
    EXPECT_EQ(log_lines().size(), 6u);
}

TEST_F(FailureReport, WithoutAManagerShowsZeros) {
    aspi.manager.reset();
    // Stale bytes that would appear in the dump as 55 if the report showed the buffer without
    // clearing it.
    std::fill_n(image(), 64, 0x55);
    EXPECT_EQ(end_with(console::msg_scsi_id_abnormal, "[option]"), 1);
    for (const std::string& b : dump_rows()) EXPECT_EQ(b, "00");
    // A request without a manager ends the run with this text, as NoManagerEndsTheRun shows. The
    // report therefore has to notice the missing manager before it sends anything.
    EXPECT_EQ(screen().find("ASPI manager not found"), std::string::npos);
}

}  // namespace
}  // namespace orv7::test
