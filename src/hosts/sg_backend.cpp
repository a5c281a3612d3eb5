#include "hosts/factories.h"

namespace orv7::hosts {

std::unique_ptr<Backend> make_sg_backend(const scsi::AdapterSpec& adapter,
                                         const scsi::ManagerTable& table) {
    throw scsi::TableError(table.file.string(), adapter.line, "the sg backend is not available");
}

}  // namespace orv7::hosts
