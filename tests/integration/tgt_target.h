// The iSCSI target tgt_iscsi.sh starts for the integration tests, as its
// environment describes it.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace orv7::test {

struct TgtTarget {
    std::string portal;      // host:port
    std::string iqn;
    std::string media_dir;   // the LUNs' backing files, lunN.img
    pid_t tgtd = 0;

    // Nothing when the tests were not started by tgt_iscsi.sh.
    static std::optional<TgtTarget> from_environment() {
        const char* portal = std::getenv("ORV7_ISCSI_PORTAL");
        const char* iqn = std::getenv("ORV7_ISCSI_IQN");
        const char* media_dir = std::getenv("ORV7_ISCSI_MEDIA");
        const char* pid = std::getenv("ORV7_TGTD_PID");
        if (!portal || !iqn || !media_dir || !pid) return std::nullopt;
        return TgtTarget{portal, iqn, media_dir, pid_t(std::atol(pid))};
    }

    std::string url(int lun) const { return "iscsi://" + portal + "/" + iqn + "/" + std::to_string(lun); }
    std::filesystem::path image(int lun) const {
        return std::filesystem::path(media_dir) / ("lun" + std::to_string(lun) + ".img");
    }
};

}  // namespace orv7::test
