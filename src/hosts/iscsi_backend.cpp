#include "hosts/factories.h"

namespace orv7::hosts {

std::unique_ptr<Backend> make_iscsi_backend(const scsi::AdapterSpec& adapter,
                                            const scsi::ManagerTable& table) {
    throw scsi::TableError(table.file.string(), adapter.line, "the iscsi backend is not available");
}

}  // namespace orv7::hosts
