/*
 * Collects the reasons a run fails for and puts them on standard error, either at once or later
 * from a queue. Every reason given as text passes through note, which remembers the first for the
 * run record, while the queue keeps its lines in order until write_held_reasons empties it. The
 * end_on_file routines queue their line and then leave through exit_message, so the queue has to
 * be written by whoever takes over after that.
 */
#include "console/reasons.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "console/messages.h"
#include "console/screen_control.h"
#include "platform/files.h"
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

void reason_after_end_line(std::string what) { hold(std::move(what)); }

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

std::string file_reason(std::string_view name, int error) {
    const std::string shown = shown_name(name);
    if (name.empty()) return "an empty word is no file name";
    if (!platform::usable_name(std::string(name))) return shown + ": a switch word, not a file name";
    // A short write, say, that the system gave no error for.
    if (error == 0) return shown + ": failed without a reason from the system";
    return shown + ": " + std::strerror(error);
}

void end_on_file_reason(uint16_t code, std::string_view name, std::string_view reason) {
    // Queued before exit_message because that call does not return.
    if (!reason.empty()) hold(shown_name(name) + ": " + std::string(reason));
    exit_message(code, name);
}

void end_on_file(uint16_t code, std::string_view name, std::string_view text_given, int error) {
    // Said after the end line, as the device failures are.
    hold(file_reason(name, error));
    exit_message(code, text_given);
}

}  // namespace orv7::console
