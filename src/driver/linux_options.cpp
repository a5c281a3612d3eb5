#include "driver/linux_options.h"

#include <string_view>

#include "platform/screen.h"

namespace orv7::driver {

namespace {

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;

// A word from the command line, fit for one line on standard error.
std::string shown(std::string_view word) {
    std::string s(word);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return s;
}

std::string refused(std::string_view why) { return "orv7dl: " + std::string(why) + " (see orv7dl --help)"; }

}  // namespace

bool is_linux_option(const std::string& word) { return word.starts_with("--") || word == "-h"; }

LinuxOptions read_linux_options(const std::vector<std::string>& words) {
    LinuxOptions options;
    for (const std::string& word : words) {
        if (!is_linux_option(word)) continue;
        std::string refusal;
        if (word == "--help" || word == "-h") {
            options.help = true;
        } else if (word == "--version") {
            options.version = true;
        } else if (word.starts_with("--output=")) {
            const std::string_view value = std::string_view(word).substr(9);
            if (value == "screen") options.output = platform::OutputMode::screen;
            else if (value == "plain") options.output = platform::OutputMode::plain;
            else if (value == "json") options.output = platform::OutputMode::json;
            else refusal = refused("unknown output '" + shown(value) + "' in " + shown(word) + ": screen, plain or json");
        } else if (word == "--verify") {
            options.verify = true;
        } else if (word == "--list") {
            options.list = true;
        } else if (word.starts_with("--keys=")) {
            if (word == "--keys=stdin") options.keys_from_stdin = true;
            else refusal = refused("unknown key source in " + shown(word) + ": stdin");
        } else {
            refusal = refused("unknown option " + shown(word));
        }
        if (options.refusal.empty()) options.refusal = refusal;
    }
    return options;
}

std::vector<std::string> without_linux_options(const std::vector<std::string>& words) {
    std::vector<std::string> rest;
    for (const std::string& word : words)
        if (!is_linux_option(word)) rest.push_back(word);
    return rest;
}

ModeChoice choose_output_mode(std::optional<platform::OutputMode> asked, bool terminal, int columns, int rows) {
    if (asked) return {*asked, {}};
    if (!terminal) return {platform::OutputMode::plain, {}};
    const bool unknown_size = columns == 0 && rows == 0;
    if (unknown_size || (columns >= screen_columns && rows >= screen_rows)) return {platform::OutputMode::screen, {}};
    return {platform::OutputMode::plain,
            "orv7dl: the terminal is " + std::to_string(columns) + "x" + std::to_string(rows) +
                ", smaller than the 80x25 screen: plain output (--output=screen draws the screen anyway)"};
}

std::string help_text() {
    return R"(Usage: orv7dl [FILE [FILE]] JOB [SWITCH...] [OPTION...]

Moves firmware images between files and ORV7 devices on the SCSI bus that
the manager table names.  One run performs one job; switches begin with "/"
and may be given in either case.  FILE is taken by its place: the first
and second words that are not options.

Jobs:
  FILE /D            download a binary download file into the device's memory
                     (/IT: the file is S-record text)
  SREC [BIN] /U /Nr  upload the device's memory into an S-record file and,
                     with /FB, a binary file; r is the firmware revision
  FILE /KW           write a download file into the four firmware areas of
                     the MO medium
  FILE /KRn /Nr      read firmware area n (1-4, default 1) of the MO medium
                     into a binary file
  FILE /V            load the vector area of an S-record image (/IB: binary)

Switches (all of them: man orv7dl):
  /ID=n          target id 0-7 on host adapter 0 (default 0)
  /STEP=hh       block size hh x 256 bytes: 01 02 04 08 10 20 40
  /Ssize         image size in bits: 128 ... 16G (default 4M = 512 KiB)
  /VECT=hex      vector area address (default 8000)
  /Nr            firmware revision, 1-4 letters
  /FB /RB        binary output on / off      /H /RH  header in the output
  /F1 /F2 /F3    S-record type of the output /IB /IT  binary / S-record input
  /FAST /TD /TS  fast mode, data trace, revision report
  /DX /UX /VX    send the commands but ignore the device's failures (not a
                 dry run: the emulated bus is the dry run)
  /?             the usage screen

Options (anywhere on the line; never file names):
  --output=screen  the DOS screen, cursor-addressed and coloured (the default
                   on a terminal of at least 80x25)
  --output=plain   one line per event: start, progress, end line, sense data
                   (the default when standard output is not such a terminal)
  --output=json    nothing on the screen; one JSON record of the run on
                   standard output at its end (man orv7dl: THE RUN RECORD)
  --list           probe every target of the manager table (INQUIRY, TEST
                   UNIT READY, READ CAPACITY only) and print what answers;
                   with --output=json as one JSON object
  --keys=stdin     take keys (Esc F N D S) from standard input even when it is
                   not a terminal; otherwise only a terminal gives keys
  --verify         read back what a download or disk write wrote and compare
                   it with what was sent (a difference: code 29, status 1)
  --help, -h       this text
  --version        the version and the backends built in

Exit status:
  0      normal end; the usage screen for no words or /? alone; --help, --version,
         --list
  1      an end with a failure message; words that chose no job; an unknown option;
         standard output could not be written (the job still ran to its end)
  2      the operator pressed Esc
  99     memory could not be allocated
  128+N  ended by signal N (Ctrl-C: 130)

Manager table: ./scsimgr.conf, else /etc/scsimgr.conf (man scsimgr.conf).

Examples:
  orv7dl /srv/fw/ORV7FW.B06 /D /ID=4
  orv7dl up.S28 up.BIN /U /NAB /FB /ID=4 --output=plain >> upload.log
)";
}

std::string version_text() {
    return "orv7dl " ORV7_VERSION "\n"
           "backends: emulated, sg (Linux SCSI generic), iscsi\n";
}

}  // namespace orv7::driver
