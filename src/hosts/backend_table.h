// The backends an adapter line may name, one row each: the name and the
// words the line takes after it.  The table parser checks the line against
// its row once; the backends take the words as checked.  The factories
// stand in scsi/manager.cpp, one per row in the same order: the emulated
// bus is built above this layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv7::hosts {

struct BackendRow {
    std::string_view name;
    std::string_view grammar;   // the whole line, as a refusal quotes it
    std::size_t words;          // how many words follow the name
};

inline constexpr BackendRow backend_rows[] = {
    {"emulated", "adapter N emulated FOLDER", 1},
    {"sg", "adapter N sg HOST:CHANNEL", 1},
    {"iscsi", "adapter N iscsi", 0},
};

// The row of a backend name; nullptr for none.
constexpr const BackendRow* backend_row(std::string_view name) {
    for (const BackendRow& row : backend_rows)
        if (row.name == name) return &row;
    return nullptr;
}

// The names, as a refusal lists them: "emulated, sg, iscsi".
inline std::string backend_names() {
    std::string names;
    for (const BackendRow& row : backend_rows) {
        if (!names.empty()) names += ", ";
        names += row.name;
    }
    return names;
}

}  // namespace orv7::hosts
