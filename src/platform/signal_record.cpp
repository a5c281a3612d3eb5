// The record a signal writes after the cleanup, and plain mode's last line:
// the main flow prepares the bytes, the handler only writes them.
#include "platform/terminal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "platform/process_end.h"
#include "platform/record_file.h"
#include "platform/terminal_parts.h"

namespace orv7::platform {

using namespace terminal_parts;

namespace {

// The prepared records: two sets, the main flow fills the one the handler
// does not read and then switches.  The handler runs on the main flow's
// stack, so it never sees a set half written, and a set's strings are
// neither changed nor freed while the handler may read them.
constexpr std::size_t signal_record_count = std::size(ending_signals);
struct SignalRecords {
    std::string text[signal_record_count];
};
SignalRecords signal_records[2];
volatile sig_atomic_t readable_records = -1;
std::function<void()> refresh_records;
std::chrono::steady_clock::time_point last_refresh{};
volatile sig_atomic_t record_on_standard_output = 0;
volatile sig_atomic_t record_file_fd = -1;

// Plain mode: the last line says which signal ended the run.
volatile sig_atomic_t signal_line = 0;

}  // namespace

namespace terminal_parts {

void write_all_signal_safe(const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        size -= std::size_t(n);
    }
}

void write_signal_record(int sig) {
    const sig_atomic_t set = readable_records;
    if (set < 0) return;
    std::atomic_signal_fence(std::memory_order_acquire);
    for (std::size_t which = 0; which < signal_record_count; ++which)
        if (ending_signals[which] == sig) {
            const std::string& text = signal_records[set].text[which];
            if (text.empty()) continue;
            // The file first: it is the one that outlives a dropped session.
            if (record_file_fd >= 0) append_record_signal_safe(int(record_file_fd), text.data(), text.size());
            if (record_on_standard_output) write_all_signal_safe(text.data(), text.size());
        }
}

// "ended by signal 15 (SIGTERM)", built without the library's formatting,
// which a handler may not call.
void write_signal_line(int sig) {
    if (!signal_line) return;
    static constexpr struct {
        int number;
        const char* name;
    } names[] = {{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"}};
    char line[64] = "ended by signal ";
    std::size_t size = std::strlen(line);
    char digits[12];
    std::size_t count = 0;
    for (unsigned n = unsigned(sig); count == 0 || n > 0; n /= 10) digits[count++] = char('0' + n % 10);
    while (count > 0) line[size++] = digits[--count];
    for (const auto& known : names)
        if (known.number == sig) {
            line[size++] = ' ';
            line[size++] = '(';
            for (const char* c = known.name; *c; ++c) line[size++] = *c;
            line[size++] = ')';
        }
    line[size++] = '\n';
    write_all_signal_safe(line, size);
}

void set_signal_line(bool on) { signal_line = on ? 1 : 0; }

void refresh_signal_records_if_due(std::chrono::steady_clock::time_point now) {
    if (refresh_records && now - last_refresh >= signal_record_refresh) {
        last_refresh = now;
        refresh_records();
    }
}

void refresh_signal_records() {
    if (refresh_records) refresh_records();
}

void reset_signal_records() {
    refresh_records = nullptr;
    readable_records = -1;
    record_on_standard_output = 0;
    record_file_fd = -1;
}

}  // namespace terminal_parts

void set_signal_records(const std::function<std::string(int status)>& record_of) {
    const sig_atomic_t set = readable_records == 0 ? 1 : 0;
    SignalRecords& r = signal_records[set];
    for (std::size_t i = 0; i < signal_record_count; ++i)
        r.text[i] = record_of ? record_of(exit_status_of_signal(ending_signals[i])) : std::string();
    // The texts are whole before the handler may read them.
    std::atomic_signal_fence(std::memory_order_release);
    readable_records = set;
}

void set_signal_record_refresher(std::function<void()> refresh) {
    refresh_records = std::move(refresh);
    last_refresh = {};
}

void set_signal_record_outputs(bool standard_output, int record_fd) {
    record_on_standard_output = standard_output ? 1 : 0;
    record_file_fd = record_fd;
}

void refresh_signal_records_now() {
    if (!refresh_records) return;
    last_refresh = std::chrono::steady_clock::now();
    refresh_records();
}

}  // namespace orv7::platform
