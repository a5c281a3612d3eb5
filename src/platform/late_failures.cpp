/*
 * Keeps failure texts in one process-wide list, searched before each addition so repeats are
 * dropped.
 */
#include "platform/late_failures.h"

#include <algorithm>

namespace orv7::platform {

namespace {
std::vector<std::string> noted;
}  // namespace

void note_late_failure(const std::string& reason) {
    if (std::find(noted.begin(), noted.end(), reason) == noted.end()) noted.push_back(reason);
}

// Refers to the live list, so later notes or a clear show through it.
const std::vector<std::string>& late_failures() { return noted; }

void clear_late_failures() { noted.clear(); }

}  // namespace orv7::platform
