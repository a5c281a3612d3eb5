#include "scsi/commands.h"

#include <algorithm>

#include "scsi/aspi.h"

namespace orv7::scsi {

using hosts::RequestBlock;

hosts::RequestBlock make_request(uint16_t device, std::size_t cdb_length, uint32_t data_length) {
    // The data buffer field holds the data's offset in the image buffer: 0.
    return hosts::request_for(uint8_t((device >> 4) & 0x0F), uint8_t(device & 0xFF), cdb_length, data_length);
}

hosts::RequestBlock make_request(uint16_t device, const hosts::Cdb& cdb, uint32_t data_length) {
    return hosts::request_for(uint8_t((device >> 4) & 0x0F), uint8_t(device & 0xFF), cdb.view(), data_length);
}

namespace {

uint16_t run(Aspi& aspi, uint16_t device, uint32_t length, const hosts::Cdb& cdb) {
    hosts::RequestBlock srb = make_request(device, cdb, length);
    return cdb.length == 6 ? aspi_exec6(aspi, srb) : aspi_exec10(aspi, srb);
}

}  // namespace

uint16_t test_unit_ready(Aspi& aspi, uint16_t device) { return run(aspi, device, 0, hosts::test_unit_ready_cdb()); }

uint16_t request_sense(Aspi& aspi, uint16_t device) { return run(aspi, device, 255, hosts::request_sense_cdb(0xFF)); }

uint16_t read6(Aspi& aspi, uint16_t device, uint32_t lba, uint32_t count) {
    return run(aspi, device, count * default_block_length, hosts::read6_cdb(lba, uint8_t(count)));
}

uint16_t read_capacity(Aspi& aspi, uint16_t device) { return run(aspi, device, 256, hosts::read_capacity_cdb()); }

uint16_t read10(Aspi& aspi, uint16_t device, uint32_t lba, uint32_t count, uint32_t block_length) {
    return run(aspi, device, count * block_length, hosts::read10_cdb(lba, uint16_t(count)));
}

uint16_t write10(Aspi& aspi, uint16_t device, uint32_t lba, uint32_t count, uint32_t block_length) {
    return run(aspi, device, count * block_length, hosts::write10_cdb(lba, uint16_t(count)));
}

uint16_t write_buffer(Aspi& aspi, uint16_t device, uint16_t mode, uint16_t buffer_id, uint32_t offset,
                      uint32_t length) {
    return run(aspi, device, length, hosts::write_buffer_cdb(uint8_t(mode), uint8_t(buffer_id), offset, length));
}

uint16_t read_memory(Aspi& aspi, uint16_t device, uint16_t first, uint16_t second, uint32_t address,
                     uint32_t length) {
    return run(aspi, device, length, hosts::read_memory_cdb(uint8_t(first), uint8_t(second), address, length));
}

}  // namespace orv7::scsi
