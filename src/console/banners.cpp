#include "console/banners.h"

#include <string_view>

#include "console/plain_lines.h"
#include "console/screen_control.h"
#include "console/hex.h"
#include "platform/clock.h"
#include "platform/process_end.h"
#include "platform/screen.h"
#include "state/job_table.h"
#include "state/records.h"
#include "state/settings.h"

namespace orv7::console {

namespace {

// The maker's notices name no company or person; each keeps the width of the
// row above it.
constexpr std::string_view usage_notice = "        [ (C) 1996  ORV7 Service Tools Group  ]        \n";
// 55 columns and the newline, as in the title row; a notice of another length stops the build.
static_assert(usage_notice.size() == 56);

struct UsageRow {
    const char* text;
    uint16_t colour;
};

// Indexed by screen row. Row 0 is a filler that show_usage skips, so rows 1 to 22 need 23 entries.
constexpr UsageRow usage_rows[23] = {
    {"", normal},
    {"        [ ORV7 Down Load  for DOS/V  Ver 1.02 ]        \n", red},
    {usage_notice.data(), green},
    {"\n", yellow},
    {"Sample : KRTxx ORV7xxxx.Bxx /D  /ID=4                  \n", yellow},
    {"\n", yellow},
    {"Option : /D       ( Down load  function [Bin \x81\xA8ORV7] ) \n", yellow},
    {"\n", magenta},
    // A row the usage screen left free: where the rest is told.
    {"Help   : orv7dl --help  ( all jobs, switches and options )\n", magenta},
    {"\n\n", cyan},
    {"", cyan}, {"", cyan}, {"", cyan}, {"", cyan}, {"", cyan}, {"", cyan}, {"", cyan},
    {"", cyan}, {"", cyan}, {"", cyan}, {"", cyan}, {"", cyan}, {"", cyan},
};

// Callers pass 0-9. A value above 15 would end the run inside to_asc.
char digit(int value) { return char(console::to_asc(uint16_t(value))); }

// Text of nothing but blanks and newlines gives an empty view; without that early return the
// subtraction below would work on npos.
std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \n") - first + 1);
}

}  // namespace

void show_usage(int status) {
    clear_screen();
    for (int row = 1; row <= 22; ++row) {
        set_color(usage_rows[row].colour);
        locate(15, int16_t(row));
        text(usage_rows[row].text);
        // Plain output: the rows' texts as lines, without the screen's
        // blanks, written together as the screen is.
        const std::string_view shown = trimmed(usage_rows[row].text);
        if (!shown.empty() && plain_mode()) platform::screen().held_line(plain_text(shown));
    }
    set_color(normal);
    platform::end_process(status);
}

void show_title(uint16_t job_type) {
    const state::JobRow* banner = state::job_row(job_type);
    // An unknown job draws nothing and leaves the colour alone.
    if (!banner) return;
    set_color(red);
    locate(23, 1);
    text(banner->title);
    set_color(green);
    locate(23, 2);
    text(banner->notice);
    set_color(normal);
}

std::string title_text(uint16_t job_type) {
    const state::JobRow* banner = state::job_row(job_type);
    if (!banner) return {};
    // Trimmed twice: first to bring the brackets to the ends, then to drop the blanks inside them.
    // "  [ Title ]  \n" becomes "[ Title ]", then " Title ", then "Title".
    std::string_view title = trimmed(banner->title);
    if (title.starts_with("[")) title.remove_prefix(1);
    if (title.ends_with("]")) title.remove_suffix(1);
    return std::string(trimmed(title));
}

std::string access_time_text(uint32_t seconds) {
    // 3725 seconds give 01:02:05. The largest count, 65535, gives 18:12:15, and 65536 starts again
    // at 00:00:00.
    const uint16_t count = uint16_t(seconds);
    const unsigned hours = count / 3600u;
    const unsigned minutes = (count % 3600u) / 60u;
    const unsigned secs = count % 60u;
    return platform::format("[ access time = %02u:%02u:%02u ]", hours, minutes, secs);
}

void show_access_time(std::time_t start) {
    const std::time_t now = platform::now_seconds();
    // A clock set back during the run gives 0 rather than a huge unsigned count.
    const uint32_t elapsed = now > start ? uint32_t(now - start) : 0;
    set_color(normal);
    locate(0, 24);
    text("\t\t\t\t\t");
    text("\t\t     ");
    set_color(cyan);
    locate(23, 24);
    text(access_time_text(elapsed));
    set_color(normal);
}

void get_date_text(state::ClockTexts& clock) {
    const platform::LocalTime t = platform::local_time();
    clock.date_text = {digit(t.year / 1000 % 10), digit(t.year / 100 % 10), digit(t.year / 10 % 10),
                 digit(t.year % 10),        '.',
                 digit(t.month / 10),       digit(t.month % 10),    '.',
                 digit(t.day / 10),         digit(t.day % 10),      '\0'};
}

void get_time_text(state::ClockTexts& clock) {
    const platform::LocalTime t = platform::local_time();
    clock.time_text = {digit(t.hour / 10),   digit(t.hour % 10),   ':', digit(t.minute / 10),
                 digit(t.minute % 10), ':',                  digit(t.second / 10),
                 digit(t.second % 10), '\0'};
}

}  // namespace orv7::console
