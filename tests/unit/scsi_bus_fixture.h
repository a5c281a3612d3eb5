// A fresh program with a manager built from a table written into its
// scratch folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hosts/manager_table.h"
#include "scsi/manager.h"
#include "state/records.h"
#include "support/files.h"
#include "support/fresh_program.h"
#include "support/screen_grid.h"

namespace orv7::test {

namespace fs = std::filesystem;

class BusTest : public FreshProgram {
protected:
    // Writes the table and sets up the manager from it.
    void use_table(const std::string& text) {
        write_table_file(dir / "scsimgr.conf", text);
        aspi.manager = std::make_unique<scsi::Manager>(hosts::read_manager_table(dir / "scsimgr.conf"), aspi.say);
    }
    // A second manager from the same table: what the next run sees.
    void restart() {
        aspi.manager.reset();
        aspi.manager = std::make_unique<scsi::Manager>(hosts::read_manager_table(dir / "scsimgr.conf"), aspi.say);
    }
    std::vector<std::string> log_lines(const std::string& name = "bus/commands.log") {
        return lines_of(read_text(dir / name));
    }
    uint8_t* image() { return image_buffer.data(); }
    std::vector<uint8_t> head(std::size_t n) { return {image(), image() + n}; }
};

}  // namespace orv7::test
