// The one builder of a request block: every field the manager reads where
// its layout puts it, the rest zero, whoever builds the request.
#include <gtest/gtest.h>

#include <vector>

#include "hosts/cdbs.h"
#include "hosts/request_block.h"
#include "scsi/commands.h"

namespace orv7::test {
namespace {

TEST(RequestBlock, TheBuilderFillsTheLayoutAndNothingElse) {
    struct Case {
        std::vector<uint8_t> cdb;
        uint8_t adapter, target, sense_length;
        uint32_t data_length;
    };
    const Case cases[] = {
        {{0x00, 0, 0, 0, 0, 0}, 0, 4, 255, 0},
        {{0xF1, 0, 0, 0x10, 0, 0, 0, 0x01, 0, 0}, 2, 7, 96, 0x12345678},
        {{0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 15, 255, 18, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.cdb[0]));
        const hosts::RequestBlock srb = hosts::request_for(c.adapter, c.target, c.cdb, c.data_length, c.sense_length);
        std::vector<uint8_t> expected(srb.bytes.size(), 0);
        expected[hosts::srb_command] = hosts::command_execute_io;
        expected[hosts::srb_adapter] = c.adapter;
        expected[hosts::srb_target] = c.target;
        expected[hosts::srb_sense_length] = c.sense_length;
        expected[hosts::srb_cdb_length] = uint8_t(c.cdb.size());
        for (int i = 0; i < 4; ++i) expected[hosts::srb_data_length + i] = uint8_t(c.data_length >> (8 * i));
        for (std::size_t i = 0; i < c.cdb.size(); ++i) expected[hosts::srb_cdb + i] = c.cdb[i];
        EXPECT_EQ(std::vector<uint8_t>(srb.bytes.begin(), srb.bytes.end()), expected);
        EXPECT_EQ(srb.size(), 64 + c.cdb.size() + hosts::sense_area_length);
    }
}

// The jobs' requests (device word: adapter in bits 4-7, target in the low
// byte) are the builder's, CDB written or left for the caller.
TEST(RequestBlock, TheJobsRequestsAreTheBuildersOwn) {
    const hosts::Cdb cdb = hosts::test_unit_ready_cdb();
    EXPECT_EQ(scsi::make_request(0x0025, cdb, 0).bytes, hosts::request_for(2, 0x25, cdb.view(), 0).bytes);
    EXPECT_EQ(scsi::make_request(0x0F05, 10, 512).bytes, hosts::request_for(0, 0x05, 10, 512).bytes);
    const hosts::RequestBlock blank = hosts::request_for(3, 5, 10, 512);
    EXPECT_EQ(blank.adapter(), 3);
    EXPECT_EQ(blank.cdb_length(), 10u);
    for (uint8_t b : blank.cdb()) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace orv7::test
