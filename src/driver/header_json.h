// A download header in words as the run record's `image` and --inspect's
// `header` give it: the same object in both.
#pragma once

#include <nlohmann/json.hpp>

#include "jobs/inspect.h"

namespace orv7::driver {

inline nlohmann::ordered_json header_json(const jobs::HeaderFields& h) {
    return {{"text", h.text},         {"date", h.date},
            {"oem_code", h.oem_code}, {"code_id", h.code_id},
            {"micro_length", h.micro_length}, {"model", h.model}};
}

}  // namespace orv7::driver
