// A download header in words as the run record's `image` and --inspect's
// `header` give it: the same object in both.
#pragma once

#include <nlohmann/json.hpp>

#include "jobs/inspect.h"
#include "platform/shown_name.h"

namespace orv7::driver {

// The header's texts are the file's bytes: made UTF-8 for JSON.
inline nlohmann::ordered_json header_json(const jobs::HeaderFields& h) {
    using platform::json_text;
    return {{"text", json_text(h.text)},         {"date", json_text(h.date)},
            {"oem_code", json_text(h.oem_code)}, {"code_id", h.code_id},
            {"micro_length", h.micro_length},    {"model", json_text(h.model)}};
}

}  // namespace orv7::driver
