#include "scsi/commands.h"

#include "scsi/aspi.h"

namespace orv7::scsi {

using hosts::RequestBlock;

hosts::RequestBlock make_request(uint16_t device, std::size_t cdb_length, uint32_t data_length) {
    hosts::RequestBlock srb{};
    srb.bytes[hosts::srb_command] = 2;
    srb.bytes[hosts::srb_adapter] = uint8_t((device >> 4) & 0x0F);
    srb.bytes[hosts::srb_target] = uint8_t(device & 0xFF);
    srb.set_data_length(data_length);
    srb.bytes[hosts::srb_sense_length] = 255;
    // The data buffer field holds the data's offset in the image buffer: 0.
    srb.bytes[hosts::srb_cdb_length] = uint8_t(cdb_length);
    return srb;
}

namespace {

uint8_t byte(uint32_t value, int k) { return uint8_t(value >> (8 * k)); }

uint16_t run6(uint16_t device, uint32_t length, std::initializer_list<uint8_t> cdb) {
    hosts::RequestBlock srb = make_request(device, 6, length);
    std::size_t i = hosts::srb_cdb;
    for (uint8_t b : cdb) srb.bytes[i++] = b;
    return aspi_exec6(srb);
}

uint16_t run10(uint16_t device, uint32_t length, std::initializer_list<uint8_t> cdb) {
    hosts::RequestBlock srb = make_request(device, 10, length);
    std::size_t i = hosts::srb_cdb;
    for (uint8_t b : cdb) srb.bytes[i++] = b;
    return aspi_exec10(srb);
}

}  // namespace

uint16_t test_unit_ready(uint16_t device) { return run6(device, 0, {0x00, 0, 0, 0, 0, 0}); }

uint16_t request_sense(uint16_t device) { return run6(device, 255, {0x03, 0, 0, 0, 0xFF, 0}); }

uint16_t read6(uint16_t device, uint32_t lba, uint32_t count) {
    return run6(device, count * default_block_length,
                {0x08, uint8_t(byte(lba, 2) & 0x1F), byte(lba, 1), byte(lba, 0), byte(count, 0), 0});
}

uint16_t read_capacity(uint16_t device) { return run10(device, 256, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }

uint16_t read10(uint16_t device, uint32_t lba, uint32_t count, uint32_t block_length) {
    return run10(device, count * block_length,
                 {0x28, 0, byte(lba, 3), byte(lba, 2), byte(lba, 1), byte(lba, 0), 0, byte(count, 1),
                  byte(count, 0), 0});
}

uint16_t write10(uint16_t device, uint32_t lba, uint32_t count, uint32_t block_length) {
    return run10(device, count * block_length,
                 {0x2A, 0, byte(lba, 3), byte(lba, 2), byte(lba, 1), byte(lba, 0), 0, byte(count, 1),
                  byte(count, 0), 0});
}

uint16_t write_buffer(uint16_t device, uint16_t mode, uint16_t buffer_id, uint32_t offset, uint32_t length) {
    return run10(device, length,
                 {0x3B, uint8_t(mode), uint8_t(buffer_id), byte(offset, 2), byte(offset, 1), byte(offset, 0),
                  byte(length, 2), byte(length, 1), byte(length, 0), 0});
}

uint16_t read_memory(uint16_t device, uint16_t first, uint16_t second, uint32_t address, uint32_t length) {
    return run10(device, length,
                 {0xF1, uint8_t(first), uint8_t(second), byte(address, 2), byte(address, 1), byte(address, 0),
                  byte(length, 2), byte(length, 1), byte(length, 0), 0});
}

}  // namespace orv7::scsi
