// A medium the disk jobs cannot use: the disk write of `input` and the disk
// read into out.BIN, both at target 5, end with "This media don't support."
// and leave no output behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/run.h"
#include "support/screen_grid.h"

namespace orv7::test {

inline void expect_media_not_supported(const Sandbox& sb, const std::string& input) {
    const RunResult w = sb.run({input, "/KW", "/ID=5"});
    const std::string write_end = ScreenGrid(w.out).row_text(20);
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(write_end.find("[disk_write] This media don't support."), std::string::npos) << write_end;
    const RunResult r = sb.run({"out.BIN", "/KR1", "/NA", "/ID=5"});
    const std::string read_end = ScreenGrid(r.out).row_text(20);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(read_end.find("[disk_read] This media don't support."), std::string::npos) << read_end;
    EXPECT_FALSE(sb.exists("out.BIN"));
}

}  // namespace orv7::test
