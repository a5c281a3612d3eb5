// One routine per SCSI command.  Each builds a fresh request block, runs it
// and returns scsi_result unchanged.  Data moves from and to the start of the
// image buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hosts/cdbs.h"
#include "hosts/request_block.h"
#include "scsi/aspi.h"

namespace orv7::scsi {

// Block length of the block commands unless the medium says otherwise.
constexpr uint32_t default_block_length = 512;

uint16_t test_unit_ready(Aspi& aspi, uint16_t device);
uint16_t request_sense(Aspi& aspi, uint16_t device);
uint16_t read6(Aspi& aspi, uint16_t device, uint32_t lba, uint32_t count);
uint16_t read_capacity(Aspi& aspi, uint16_t device);
uint16_t read10(Aspi& aspi, uint16_t device, uint32_t lba, uint32_t count,
                uint32_t block_length = default_block_length);
uint16_t write10(Aspi& aspi, uint16_t device, uint32_t lba, uint32_t count,
                 uint32_t block_length = default_block_length);
uint16_t write_buffer(Aspi& aspi, uint16_t device, uint16_t mode, uint16_t buffer_id, uint32_t offset,
                      uint32_t length);
uint16_t read_memory(Aspi& aspi, uint16_t device, uint16_t first, uint16_t second, uint32_t address,
                     uint32_t length);

// The request block a command routine sends: command code 2, host adapter
// and target id from the device address, sense allocation 255, data at the
// start of the image buffer, the CDB zeroed (the caller fills it).
hosts::RequestBlock make_request(uint16_t device, std::size_t cdb_length, uint32_t data_length);
// The same with the CDB filled in.
hosts::RequestBlock make_request(uint16_t device, const hosts::Cdb& cdb, uint32_t data_length);

}  // namespace orv7::scsi
