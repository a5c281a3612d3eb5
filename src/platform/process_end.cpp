/*
 * Ends a run by throwing a ProcessEnd that carries the code, the tag and the reason lines. The
 * public ends differ in how they word the reason and whether it goes before or after the end line;
 * end_run does the throwing. It blocks the ending signals first, and they stay blocked until
 * let_ending_signals_through is given the thrown value.
 */
#include "platform/process_end.h"

#include <signal.h>

#include <cstring>

#include "platform/files.h"
#include "platform/shown_name.h"

namespace orv7::platform {

namespace {

sigset_t ending_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    return set;
}

[[noreturn]] void end_run(uint16_t code, std::string_view text, std::vector<std::string> before,
                          std::vector<std::string> after) {
    // A code past the table, such as 39, becomes 22 and so ends with exit_failure.
    if (code >= message_count) code = msg_message_abnormal;
    ProcessEnd end{code == msg_normal_end ? exit_normal : exit_failure, code, std::string(text), std::move(before),
                   std::move(after), true};
    // Blocked only once the value is built, so a failed allocation there does not leave the
    // signals held.
    const sigset_t set = ending_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    throw end;
}

}  // namespace

void exit_message(uint16_t code, std::string_view text) { end_run(code, text, {}, {}); }

void exit_message_saying(uint16_t code, std::string_view text, std::string reason) {
    end_run(code, text, {std::move(reason)}, {});
}

void end_with_reason(uint16_t code, std::string_view text, std::string reason) {
    end_run(code, text, {}, {std::move(reason)});
}

std::string file_reason(std::string_view name, int error) {
    const std::string shown = shown_name(name);
    if (name.empty()) return "an empty word is no file name";
    if (!usable_name(std::string(name))) return shown + ": a switch word, not a file name";
    // A short write, say, that the system gave no error for.
    if (error == 0) return shown + ": failed without a reason from the system";
    return shown + ": " + std::strerror(error);
}

void end_on_file_reason(uint16_t code, std::string_view name, std::string_view reason) {
    std::vector<std::string> after;
    if (!reason.empty()) after.push_back(shown_name(name) + ": " + std::string(reason));
    end_run(code, name, {}, std::move(after));
}

void end_on_file(uint16_t code, std::string_view name, std::string_view text_given, int error) {
    end_run(code, text_given, {}, {file_reason(name, error)});
}

void let_ending_signals_through(const ProcessEnd& end) {
    // An end thrown by end_process held nothing, so the mask is left alone.
    if (!end.signals_held) return;
    const sigset_t set = ending_set();
    // A signal that came while blocked is pending and takes effect here.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace orv7::platform
