// The emulated devices' command handling: arbitrary request blocks (CDBs,
// CDB lengths, data lengths and offsets, sense lengths, target ids and
// LUNs) through the manager, the way the command routines issue them.
//
// Input: up to 32 requests, each 26 bytes and then its data bytes:
//   [0] adapter   [1] target   [2] LUN   [3] CDB length   [4] command code
//   [5] sense allocation length   [6..9] data length   [10..13] data offset
//   [14..23] CDB   [24..25] count of data bytes that follow (little-endian),
//   placed into the image buffer at the data offset before the request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "state/records.h"
#include "harness.h"
#include "scsi/aspi.h"
#include "scsi/manager.h"
#include "hosts/request_block.h"

using namespace orv7;

namespace {

constexpr std::string_view table_text =
    "adapter 0 emulated bus\n"
    "target 0:0 orv7 memory=64K\n"
    "target 0:1 orv7 memory=4K medium=64x2048\n"
    "target 0:2 mo 128\n"
    "target 0:3 mo none\n"
    "target 0:4 mo 8x512\n"
    "target 0:5 orv7\n"
    "fault 0:0 0x3b 3 status=2 sense=700005000000000A00000000240000000000\n"
    "fault 0:0 0xf1 2 status=8\n"
    "fault 0:2 not-ready 2\n"
    "fault 0:4 0x28 2 request=0x82\n"
    "fault 0:4 0x2a * adapter=0x11\n"
    "fault 0:5 0x03 2 sense=F0\n"
    "log 0 bus/commands.log\n"
    "adapter 1 emulated bus1\n"
    "target 1:7 orv7 medium=640\n";

constexpr std::size_t head_size = 26;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::fresh_program();
    fuzz::use_manager(fuzz::table_once(table_text));
    test::TestRun& run = fuzz::program();
    auto& image = run.image_buffer;

    for (int n = 0; n < 32 && size >= head_size; ++n) {
        const uint8_t* r = data;
        hosts::RequestBlock srb{};
        // Mostly what the command routines send; the high bits let the
        // fuzzer reach the unusual values.
        srb.bytes[hosts::srb_command] = (r[4] & 0x80) ? r[4] : 2;
        srb.bytes[hosts::srb_adapter] = uint8_t(r[0] % 3);
        srb.bytes[hosts::srb_target] = (r[1] & 0x80) ? r[1] : uint8_t(r[1] & 7);
        srb.bytes[hosts::srb_lun] = (r[2] & 0x80) ? uint8_t(r[2] & 7) : 0;
        srb.bytes[hosts::srb_cdb_length] = uint8_t(r[3] % 16);
        srb.bytes[hosts::srb_sense_length] = r[5];
        const uint32_t length = (r[9] & 0x80) ? le32(r + 6) : le32(r + 6) & 0x3FFFF;
        srb.set_data_length(length);
        const uint32_t offset = (r[13] & 0x80) ? le32(r + 10) : le32(r + 10) & 0x3FF;
        for (int i = 0; i < 4; ++i) srb.bytes[hosts::srb_data_pointer + i] = uint8_t(offset >> (8 * i));
        std::memcpy(srb.bytes.data() + hosts::srb_cdb, r + 14, 10);
        const std::size_t count = std::min<std::size_t>(uint32_t(r[24]) | uint32_t(r[25]) << 8, size - head_size);
        if (offset < image.size())
            std::memcpy(image.data() + offset, r + head_size, std::min<std::size_t>(count, image.size() - offset));
        data += head_size + count;
        size -= head_size + count;

        const int code = fuzz::run_to_end([&] { scsi::aspi_exec10(run.aspi, srb); }).message;
        if (code != -1) fuzz::violated("a request ended the run");
        if (srb.request_status() == hosts::status_pending) fuzz::violated("a request left pending");
        if (image.size() != state::image_buffer_size) fuzz::violated("the image buffer changed its size");
    }
    run.aspi.manager.reset();
    return 0;
}
