#include "driver/linux_options.h"

#include <string_view>

#include "console/screen_control.h"
#include "platform/screen.h"

namespace orv7::driver {

namespace {

// The smallest terminal that gets the screen by default. The notice in choose_output_mode and the
// help text spell out 80x25 themselves, so a change here must be made there too.
constexpr int screen_columns = 80;
constexpr int screen_rows = 25;

// Gives a whole message with the program's name in front but no newline at its end.
std::string refused(std::string_view why) { return "orv7dl: " + std::string(why) + " (see orv7dl --help)"; }

}  // namespace

// Every word with a leading "-" but "-" alone (standard input's name in the
// tools these users know): a slip such as -n for a dry run must never be
// taken for a second file name and the job run anyway.
bool is_linux_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

namespace {

// The options that take a value: after "=" or as the next word.
constexpr std::string_view valued_options[] = {"--output", "--keys", "--table", "--record"};

struct Split {
    LinuxOptions options;
    std::vector<std::string> rest;   // switches and file names, in their order
};

// One pass over the words for both the options and what remains, so that
// the two never disagree about a value word or the words after "--".
Split split_words(const std::vector<std::string>& words) {
    Split split;
    LinuxOptions& options = split.options;
    bool options_ended = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (options_ended || !is_linux_option(word)) {
            split.rest.push_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        std::string refusal;
        // A valued option: its name, and its value from the word or the next one.
        std::string_view name;
        std::optional<std::string> value;
        std::string as_given = word;
        for (std::string_view option : valued_options) {
            if (word == option) {
                name = option;
                if (i + 1 < words.size()) {
                    value = words[++i];
                    as_given += " " + *value;
                }
            } else if (word.starts_with(std::string(option) + "=")) {
                name = option;
                value = word.substr(option.size() + 1);
            }
        }
        if (!name.empty() && !value) {
            refusal = refused(std::string(name) + " needs a value after it or after \"=\"");
        } else if (name == "--output") {
            if (*value == "screen") options.output = platform::OutputMode::screen;
            else if (*value == "plain") options.output = platform::OutputMode::plain;
            else if (*value == "json") options.output = platform::OutputMode::json;
            else refusal = refused("unknown output '" + console::shown_name(*value) + "' in " +
                                   console::shown_name(as_given) + ": screen, plain or json");
        } else if (name == "--keys") {
            if (*value == "stdin") options.keys_from_stdin = true;
            else refusal = refused("unknown key source in " + console::shown_name(as_given) + ": stdin");
        } else if (name == "--table") {
            if (value->empty()) refusal = refused(console::shown_name(as_given) + " names no file");
            else options.table = *value;
        } else if (name == "--record") {
            if (value->empty()) refusal = refused(console::shown_name(as_given) + " names no file");
            else options.record = *value;
        } else if (word == "--help" || word == "-h") {
            options.help = true;
        } else if (word == "--version") {
            options.version = true;
        } else if (word == "--verify") {
            options.verify = true;
        } else if (word == "--list") {
            options.list = true;
        } else if (word == "--inspect") {
            options.inspect = true;
        } else if (word == "--udev-rules") {
            options.udev_rules = true;
        } else if (!word.starts_with("--")) {
            const std::string shown = console::shown_name(word);
            refusal = "orv7dl: " + shown + ": unknown option (see orv7dl --help); a file whose name begins with \"-\" "
                      "is written ./" + shown;
        } else {
            refusal = refused("unknown option " + console::shown_name(word));
        }
        if (options.refusal.empty()) options.refusal = refusal;
    }
    return split;
}

}  // namespace

LinuxOptions read_linux_options(const std::vector<std::string>& words) { return split_words(words).options; }

std::vector<std::string> without_linux_options(const std::vector<std::string>& words) {
    return split_words(words).rest;
}

ModeChoice choose_output_mode(std::optional<platform::OutputMode> asked, bool terminal, int columns, int rows,
                              const char* term) {
    if (asked) return {*asked, {}};
    if (!terminal) return {platform::OutputMode::plain, {}};
    // An editor's shell or a CI log says so by TERM, as for other tools.
    if (!term || !*term || std::string_view(term) == "dumb") return {platform::OutputMode::plain, {}};
    const bool unknown_size = columns == 0 && rows == 0;
    if (unknown_size || (columns >= screen_columns && rows >= screen_rows)) return {platform::OutputMode::screen, {}};
    return {platform::OutputMode::plain,
            "orv7dl: the terminal is " + std::to_string(columns) + "x" + std::to_string(rows) +
                ", smaller than the 80x25 screen: plain output (--output=screen draws the screen anyway)"};
}

std::string help_text() {
    // The text is kept apart from the parser, so an option added to split_words needs its line
    // here as well. The raw literal ends at the first closing parenthesis followed by a double
    // quote, a pair the text must therefore not contain.
    return R"(Usage: orv7dl [FILE [FILE]] JOB [SWITCH...] [OPTION...]

Moves firmware images between files and ORV7 devices on the SCSI bus that
the manager table names.  One run performs one job; switches begin with "/"
and may be given in either case.  FILE is taken by its place: the first
and second words that are not options.  A word that begins with "-" is an
option (an unknown one is refused): name such a file ./-x, or after --.

Jobs:
  FILE /D            download a binary download file into the device's memory
                     (/IT: the file is S-record text)
  SREC [BIN] /U /Nr  upload the device's memory into an S-record file and,
                     with /FB, a binary file; r is the firmware revision
  FILE /KW           write a download file (or an upload's image) into the
                     four firmware areas of the MO medium; one whose sums
                     are off is refused before the first write
  FILE /KRn /Nr      read firmware area n (1-4, default 1) of the MO medium
                     into a binary file
  FILE /V            load the vector area of an S-record image (/IB: binary)

Switches (all of them: man orv7dl):
  /ID=n          target id, one digit 0-7, on host adapter 0 (default 0)
  /STEP=hh       block size hh x 256 bytes: 01 02 04 08 10 20 40
  /Ssize         image size in bits, one of 128 256 512 1K ... 512K 1M ...
                 512M 1G 2G 4G 8G 16G (default 4M = 512 KiB)
  /VECT=hex      vector area address (default 8000)
  /Nr            firmware revision, 1-4 letters
  /FB /RB        binary output on / off      /H /RH  header in the output
  /F1 /F2 /F3    S-record type of the output /IB /IT  binary / S-record input
  /FAST /TD /TS  fast mode, data trace, revision report
  /DX /UX /VX    send the commands but ignore the device's failures (not a
                 dry run: the emulated bus is the dry run)
  /?             the usage screen

Options (anywhere on the line before a "--"; never file names; a value after
"=" or as the next word: --output plain):
  --output=screen  the DOS screen, cursor-addressed and coloured (the default
                   on a terminal of at least 80x25 whose TERM is set, not dumb)
  --output=plain   one line per event: start, progress, end line, sense data
                   (the default when standard output is not such a terminal)
  --output=json    nothing on the screen; one JSON record of the run on
                   standard output at its end (man orv7dl: THE RUN RECORD)
  --table=FILE     the manager table to use instead of ./scsimgr.conf and
                   /etc/scsimgr.conf, trusted on the same terms (code 35 when
                   it is missing or not trusted)
  --list           probe every target of the manager table (INQUIRY, TEST
                   UNIT READY, READ CAPACITY only) and print what answers;
                   with --output=json as one JSON object
  --inspect FILE...  no table, no device: what each file is (kind, header,
                   sums) and whether /D, /V and /KW take it, with the
                   switches on the line that change what they judge (/S
                   /VECT= /ODC= /IT /IB /RC); status 0 when every file is
                   taken by some job; with --output=json as JSON
  --record=FILE    also append the run record, one JSON line, to FILE, on
                   every end (signals included), whatever the output mode;
                   FILE is judged before any command (a regular file with one
                   link, the runner's or root's), and a record that cannot be
                   appended makes the status 1
  --udev-rules     print udev rules that let the group orv7 use the table's
                   sg targets pinned by vendor and product, without root (a
                   rule opens every device of that vendor and model)
  --keys=stdin     take keys (Esc F N D S) from standard input even when it is
                   not a terminal; otherwise only a terminal gives keys
  --verify         read back what a download or disk write wrote and compare
                   it with what was sent (a difference: code 29, status 1)
  --help, -h       this text
  --version        the version and the backends built in
  --               the words after it are no options (a file named -x)

Exit status:
  0      normal end; the usage screen for no words or /? alone; --help,
         --version, --list
  1      an end with a failure message; words that chose no job; an unknown
         option; standard output or the --record file could not be written
         (the job still ran to its end)
  2      the operator pressed Esc
  99     memory could not be allocated
  128+N  ended by signal N (Ctrl-C: 130)

Manager table: --table=FILE, else ./scsimgr.conf, else /etc/scsimgr.conf
(man scsimgr.conf).

Examples:
  orv7dl /srv/fw/ORV7FW.B06 /D /ID=4
  orv7dl up.S28 up.BIN /U /NAB /FB /ID=4 --output=plain >> upload.log
)";
}

std::string version_text() {
    // ORV7_VERSION must be a string literal, because it is joined to its neighbours at compile
    // time. The backends are fixed text, to be kept in step by hand.
    return "orv7dl " ORV7_VERSION "\n"
           "backends: emulated, sg (Linux SCSI generic), iscsi\n";
}

}  // namespace orv7::driver
