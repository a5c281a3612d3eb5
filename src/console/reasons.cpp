#include "console/reasons.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "console/screen_control.h"
#include "platform/screen.h"

namespace orv7::console {

namespace {

bool holding = false;
std::vector<std::string> held;
std::string first;
bool first_written_whole = false;   // `first` carries no "orv7dl: " in front

void note(std::string_view what) {
    if (first.empty()) first = what;
}

void hold(std::string what) {
    note(what);
    held.push_back(std::move(what));
}

void write_line(std::string_view what) {
    platform::screen().flush();
    std::string line = "orv7dl: ";
    line += what;
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

void reason_line(std::string_view what) {
    note(what);
    if (holding) held.emplace_back(what);
    else write_line(what);
}

const std::string& first_reason() { return first; }

void reason_written(std::string_view line) {
    // A line that comes after a recorded reason changes nothing, so the text and its flag keep
    // describing the same line.
    if (!first.empty()) return;
    first = line;
    first_written_whole = true;
}

std::string first_reason_line() {
    if (first.empty() || first_written_whole) return first;
    return "orv7dl: " + first;
}

// The holding switch stays as it was; a new run that wants another setting calls hold_reasons
// itself.
void forget_reasons() {
    first.clear();
    first_written_whole = false;
    held.clear();
}

// Switching holding off writes nothing; lines already queued wait for write_held_reasons.
void hold_reasons(bool hold) { holding = hold; }

bool holding_reasons() { return holding; }

void write_held_reasons() {
    for (const std::string& line : held) write_line(line);
    held.clear();
}

void say_end_reasons(const platform::ProcessEnd& end) {
    for (const std::string& line : end.said_before) reason_line(line);
    for (const std::string& line : end.said_after) hold(line);
}

}  // namespace orv7::console
