#include "image/sent_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/process_end.h"
#include "state/verify.h"

namespace orv7::image {

namespace {

using Range = state::SentCopy::Range;

[[noreturn]] void copy_failed(const char* tag) {
    platform::exit_message_saying(platform::msg_write_error, tag, std::string("verify: cannot keep a copy of the data sent in the temporary folder: ") +
                         std::strerror(errno));
}

// Adds [from, to) to the ascending ranges, joining those it touches.
void add_range(std::vector<Range>& ranges, uint64_t from, uint64_t to) {
    // The usual case: the next block right after the last one.
    if (!ranges.empty() && ranges.back().to == from) {
        ranges.back().to = to;
        return;
    }
    // Comparing with < also finds a range that ends exactly at `from`. With [0,16) and [32,48)
    // present, adding [16,32) absorbs both and leaves [0,48).
    auto first = std::lower_bound(ranges.begin(), ranges.end(), from,
                                  [](const Range& r, uint64_t at) { return r.to < at; });
    auto last = first;
    while (last != ranges.end() && last->from <= to) {
        from = std::min(from, last->from);
        to = std::max(to, last->to);
        ++last;
    }
    first = ranges.erase(first, last);
    ranges.insert(first, Range{from, to});
}

}  // namespace

void start_sent_copy(state::Verification& v, const char* tag) {
    if (!v.wanted) return;
    v.sent.ranges.clear();
    if (!v.sent.file.open()) copy_failed(tag);
}

void keep_sent(state::Verification& v, uint64_t position, const uint8_t* data, std::size_t n, const char* tag) {
    if (!v.wanted || n == 0) return;
    if (!v.sent.file.is_open() && !v.sent.file.open()) copy_failed(tag);
    if (!v.sent.file.write_at(data, n, position)) copy_failed(tag);
    add_range(v.sent.ranges, position, position + n);
}

}  // namespace orv7::image
