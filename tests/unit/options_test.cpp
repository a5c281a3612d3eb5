// The option parser: every switch form, the order rules and the failures.
//
// Each case compares the whole settings record with the expected one, so a
// switch that touches a setting it should leave alone is caught too.
#include <gtest/gtest.h>

#include "support/fresh_program.h"

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/messages.h"
#include "driver/options.h"
#include "state/job_table.h"
#include "state/records.h"
#include "state/settings.h"
#include "platform/process_end.h"
#include "platform/screen.h"
#include "support/screen_grid.h"
#include "support/settings_printer.h"

namespace orv7 {
namespace {

using state::RunSettings;
using Change = std::function<void(RunSettings&)>;

class OptionTest : public test::FreshProgram {
protected:
    // Parses the words in order; the exit status when the parser ended the run.
    std::optional<int> parse(const std::vector<std::string>& words) {
        return end_of([&] {
                   for (std::string word : words) driver::option(settings, word);
               }).exit_status();
    }

    // Builds a new grid from the screen on each call, so call it after parse() to see the message
    // of that run.
    test::ScreenGrid grid() { return test::ScreenGrid(screen()); }
};

// Joins the words for the trace text only. A blank inside a word looks like a gap between two: the
// words "/D" and "/ID 4" come out as "/D /ID 4".
std::string joined(const std::vector<std::string>& words) {
    std::string s;
    // The parentheses matter because ?: binds weaker than +. Without them the first branch would
    // add "" instead of the word, and s would stay empty for good.
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// A case starts from the defaults, or from what before makes of them. The change is then applied
// to a copy of that start, and the parser must turn the live settings into the same record. The
// rows fill the members by position, so their order here counts.
struct Accepted {
    std::vector<std::string> words;
    Change change;                 // what the words change in the settings
    // Needed where a switch sets a value the start may already hold. /F2 begins with srec_type 3
    // and /IT with binary_input 1, so a switch that did nothing would fail its row. An empty
    // function tests false and is skipped.
    Change before = nullptr;       // settings to start from (defaults if none)
};

// The change for words that must leave the record as it was. Such rows still need a function here,
// because change is called without a check and calling an empty std::function throws.
void nothing(RunSettings&) {}

const std::vector<Accepted> accepted_cases = {
    // Switches without effect, and words that are no switches.
    {{"/9"}, nothing}, {{"/98"}, nothing}, {{"/?"}, nothing}, {{"/A"}, nothing},
    {{"/AT"}, nothing}, {{"/AM"}, nothing}, {{"/FMR"}, nothing}, {{"/FN"}, nothing},
    {{"/FI"}, nothing}, {{"/RM"}, nothing}, {{"/RN"}, nothing}, {{"/RI"}, nothing},
    {{"/R"}, nothing}, {{"/C"}, nothing}, {{"/CX"}, nothing}, {{"/K"}, nothing},
    {{"/KX"}, nothing}, {{"/O"}, nothing}, {{"/OX"}, nothing}, {{"/X"}, nothing},
    {{"/X3"}, nothing},
    {{"-D"}, nothing}, {{"file.bin"}, nothing}, {{""}, nothing}, {{"d"}, nothing},
    // Absolute paths: a "/" after the third character.
    {{"/srv/fw/ORV7.B06"}, nothing}, {{"/tmp/d"}, nothing}, {{"/abc/"}, nothing},
    {{"/d/x/fw.bin"}, nothing},

    // Address shift: /BA adds, /BS subtracts, every /B word sets the amount.
    {{"/BA12"}, [](RunSettings& s) { s.address_shift_mode = 1; s.address_shift = 0x120000; }},
    {{"/BS0f"}, [](RunSettings& s) { s.address_shift_mode = 2; s.address_shift = 0xF0000; }},
    {{"/BX01"}, [](RunSettings& s) { s.address_shift = 0x10000; }},
    {{"/BA12", "/BXFF"}, [](RunSettings& s) { s.address_shift_mode = 1; s.address_shift = 0xFF0000; }},
    {{"/BAff", "/BS00"}, [](RunSettings& s) { s.address_shift_mode = 2; s.address_shift = 0; }},

    {{"/CODE=4F"}, [](RunSettings& s) { s.buffer_id = 0x4F; }},
    {{"/code=a0"}, [](RunSettings& s) { s.buffer_id = 0xA0; }},
    {{"/CODE=12XYZ"}, [](RunSettings& s) { s.buffer_id = 0x12; }},

    {{"/D"}, [](RunSettings& s) { s.job_type = state::job_download; s.binary_input = 1; s.fast_mode = 1; }},
    {{"/d"}, [](RunSettings& s) { s.job_type = state::job_download; s.binary_input = 1; s.fast_mode = 1; }},
    {{"/DX"}, [](RunSettings& s) { s.job_type = state::job_download; s.binary_input = 1; s.fast_mode = 1; s.no_device = 1; }},
    {{"/dx"}, [](RunSettings& s) { s.job_type = state::job_download; s.binary_input = 1; s.fast_mode = 1; s.no_device = 1; }},

    {{"/FAST"}, [](RunSettings& s) { s.fast_mode = 1; s.mode_mark_pending = 1; },
     [](RunSettings& s) { s.mode_mark_pending = 0; }},
    {{"/fast"}, [](RunSettings& s) { s.fast_mode = 1; s.mode_mark_pending = 1; },
     [](RunSettings& s) { s.mode_mark_pending = 0; }},
    {{"/FA"}, nothing},
    {{"/FB"}, [](RunSettings& s) { s.binary_output = 1; }},
    {{"/F1"}, [](RunSettings& s) { s.srec_type = 1; }},
    {{"/F2"}, [](RunSettings& s) { s.srec_type = 2; }, [](RunSettings& s) { s.srec_type = 3; }},
    {{"/F3"}, [](RunSettings& s) { s.srec_type = 3; }},
    {{"/F4"}, nothing},

    {{"/H"}, [](RunSettings& s) { s.write_header = 1; }},

    {{"/IB"}, [](RunSettings& s) { s.binary_input = 1; }},
    {{"/IT"}, [](RunSettings& s) { s.binary_input = 0; }, [](RunSettings& s) { s.binary_input = 1; }},
    {{"/ID=0"}, [](RunSettings& s) { s.scsi_id = 0; }, [](RunSettings& s) { s.scsi_id = 5; }},
    {{"/ID=4"}, [](RunSettings& s) { s.scsi_id = 4; }},
    {{"/id=7"}, [](RunSettings& s) { s.scsi_id = 7; }},
    {{"/ID=3", "/ID=6"}, [](RunSettings& s) { s.scsi_id = 6; }},

    {{"/J"}, [](RunSettings& s) { s.skip_below_vector = 1; }},

    {{"/KW"}, [](RunSettings& s) { s.job_type = state::job_disk_write; s.binary_input = 1; s.fast_mode = 1; }},
    {{"/KR"}, [](RunSettings& s) {
         s.job_type = state::job_disk_read; s.binary_input = 1; s.fast_mode = 1; s.no_srec_output = 0;
         s.binary_output = 1; s.write_header = 1; s.skip_below_vector = 1; s.step_size = 512;
     }, [](RunSettings& s) { s.no_srec_output = 1; }},
    {{"/kr2"}, [](RunSettings& s) {
         s.job_type = state::job_disk_read; s.binary_input = 1; s.fast_mode = 1; s.binary_output = 1;
         s.write_header = 1; s.skip_below_vector = 1; s.step_size = 512; s.disk_area = 2;
     }},
    {{"/KR4"}, [](RunSettings& s) {
         s.job_type = state::job_disk_read; s.binary_input = 1; s.fast_mode = 1; s.binary_output = 1;
         s.write_header = 1; s.skip_below_vector = 1; s.step_size = 512; s.disk_area = 4;
     }},
    {{"/KR1"}, [](RunSettings& s) {
         s.job_type = state::job_disk_read; s.binary_input = 1; s.fast_mode = 1; s.binary_output = 1;
         s.write_header = 1; s.skip_below_vector = 1; s.step_size = 512; s.disk_area = 1;
     }, [](RunSettings& s) { s.disk_area = 3; }},

    {{"/MODE=07"}, [](RunSettings& s) { s.buffer_mode = 7; }},
    {{"/mode=0a"}, [](RunSettings& s) { s.buffer_mode = 0x0A; }},
    // Model texts: validated, used by nothing.
    {{"/M1234"}, nothing}, {{"/M1234A"}, nothing}, {{"/M1234ABC"}, nothing},
    {{"/m1234abc"}, nothing}, {{"/M1234AB1X"}, nothing},   // more than three: not examined

    {{"/NA"}, [](RunSettings& s) { s.revision_given = 1; s.firmware_revision = {' ', ' ', ' ', 'A', '\0'}; }},
    {{"/Nab"}, [](RunSettings& s) { s.revision_given = 1; s.firmware_revision = {' ', ' ', 'A', 'B', '\0'}; }},
    {{"/NXYZ"}, [](RunSettings& s) { s.revision_given = 1; s.firmware_revision = {' ', 'X', 'Y', 'Z', '\0'}; }},
    {{"/NABCD"}, [](RunSettings& s) { s.revision_given = 1; s.firmware_revision = {'A', 'B', 'C', 'D', '\0'}; }},
    {{"/NABCD", "/NQ"}, [](RunSettings& s) { s.revision_given = 1; s.firmware_revision = {' ', ' ', ' ', 'Q', '\0'}; }},

    {{"/OEM=12"}, [](RunSettings& s) { s.oem_code = 0x12; }},
    {{"/ODC=01"}, [](RunSettings& s) { s.odc_address = 4096; }},
    {{"/odc=7f"}, [](RunSettings& s) { s.odc_address = 0x7F000; }},

    {{"/RB"}, [](RunSettings& s) { s.binary_output = 0; }, [](RunSettings& s) { s.binary_output = 1; }},
    {{"/RH"}, [](RunSettings& s) { s.write_header = 0; }, [](RunSettings& s) { s.write_header = 1; }},
    {{"/RJ"}, [](RunSettings& s) { s.skip_below_vector = 0; }, [](RunSettings& s) { s.skip_below_vector = 1; }},
    {{"/RC"}, [](RunSettings& s) { s.no_odc_checksum = 1; }},
    {{"/RD"}, [](RunSettings& s) { s.no_odc_stamp = 1; }},
    {{"/RS"}, [](RunSettings& s) { s.no_srec_output = 1; }},
    {{"/RT"}, [](RunSettings& s) { s.no_total_checksum = 1; }},

    {{"/S4M"}, [](RunSettings& s) { s.rom_size = 524288; }, [](RunSettings& s) { s.rom_size = 16; }},
    {{"/s1k"}, [](RunSettings& s) { s.rom_size = 128; }},
    {{"/S128"}, [](RunSettings& s) { s.rom_size = 16; }},
    {{"/S16G"}, [](RunSettings& s) { s.rom_size = 2147483648u; }},
    {{"/STEP=40"}, [](RunSettings& s) { s.step_size = 16384; }},
    {{"/STEP=01"}, [](RunSettings& s) { s.step_size = 256; }, [](RunSettings& s) { s.step_size = 512; }},
    {{"/STEP=02"}, [](RunSettings& s) { s.step_size = 512; }},
    {{"/STEP=04"}, [](RunSettings& s) { s.step_size = 1024; }},
    {{"/STEP=08"}, [](RunSettings& s) { s.step_size = 2048; }},
    {{"/step=10"}, [](RunSettings& s) { s.step_size = 4096; }},
    {{"/STEP=20"}, [](RunSettings& s) { s.step_size = 8192; }},

    {{"/TD"}, [](RunSettings& s) { s.trace_data = 1; s.fast_mode = 0; }, [](RunSettings& s) { s.fast_mode = 1; }},
    {{"/TR"}, [](RunSettings& s) { s.read_by_lba = 1; s.fast_mode = 0; }, [](RunSettings& s) { s.fast_mode = 1; }},
    {{"/TS"}, [](RunSettings& s) { s.trace_revision = 1; s.fast_mode = 0; }, [](RunSettings& s) { s.fast_mode = 1; }},
    {{"/TW"}, [](RunSettings& s) { s.write_by_lba = 1; s.fast_mode = 0; }, [](RunSettings& s) { s.fast_mode = 1; }},
    {{"/T"}, [](RunSettings& s) { s.fast_mode = 0; }, [](RunSettings& s) { s.fast_mode = 1; }},

    {{"/U"}, [](RunSettings& s) { s.job_type = state::job_upload; s.write_header = 1; s.skip_below_vector = 1; s.fast_mode = 1; }},
    {{"/UX"}, [](RunSettings& s) {
         s.job_type = state::job_upload; s.write_header = 1; s.skip_below_vector = 1; s.fast_mode = 1; s.no_device = 1;
     }},

    {{"/VECT=1G2"}, [](RunSettings& s) { s.vector_address = 0x12; }},
    {{"/VECT="}, [](RunSettings& s) { s.vector_address = 0; }},
    {{"/vect=abc"}, [](RunSettings& s) { s.vector_address = 0xABC; }},
    {{"/VECT=123456789"}, [](RunSettings& s) { s.vector_address = 0x23456789; }},
    {{"/VECT=FFFFFFFF"}, [](RunSettings& s) { s.vector_address = 0xFFFFFFFF; }},
    {{"/V"}, [](RunSettings& s) { s.job_type = state::job_vector_load; s.binary_input = 0; }, [](RunSettings& s) { s.binary_input = 1; }},
    {{"/VX"}, [](RunSettings& s) { s.job_type = state::job_vector_load; s.no_device = 1; }},
    {{"/VEC"}, [](RunSettings& s) { s.job_type = state::job_vector_load; }},   // not /VECT=: the vector load job

    {{"/X1"}, [](RunSettings& s) { s.transfer_variant = 1; }},
    {{"/X2"}, [](RunSettings& s) { s.transfer_variant = 2; }},
    {{"/X4"}, [](RunSettings& s) { s.transfer_variant = 4; }},
    {{"/X8"}, [](RunSettings& s) { s.transfer_variant = 8; }},
    {{"/xm"}, [](RunSettings& s) { s.transfer_variant = 10; }},

    {{"/Z"}, [](RunSettings& s) { s.fill_byte = 0; }, [](RunSettings& s) { s.fill_byte = 7; }},
    {{"/Z5"}, [](RunSettings& s) { s.fill_byte = 0; }, [](RunSettings& s) { s.fill_byte = 7; }},
    {{"/Z05"}, [](RunSettings& s) { s.fill_byte = 5; }},
    {{"/Z5A"}, [](RunSettings& s) { s.fill_byte = 0x5A; }},
    {{"/Z05XYZ"}, [](RunSettings& s) { s.fill_byte = 5; }},

    // Later words override earlier ones; a later job keeps the side settings
    // of an earlier one.
    {{"/KR1", "/RB"}, [](RunSettings& s) {
         s.job_type = state::job_disk_read; s.binary_input = 1; s.fast_mode = 1; s.binary_output = 0;
         s.write_header = 1; s.skip_below_vector = 1; s.step_size = 512;
     }},
    {{"/RB", "/KR1"}, [](RunSettings& s) {
         s.job_type = state::job_disk_read; s.binary_input = 1; s.fast_mode = 1; s.binary_output = 1;
         s.write_header = 1; s.skip_below_vector = 1; s.step_size = 512;
     }},
    {{"/D", "/TD"}, [](RunSettings& s) { s.job_type = state::job_download; s.binary_input = 1; s.fast_mode = 0; s.trace_data = 1; }},
    {{"/TD", "/D"}, [](RunSettings& s) { s.job_type = state::job_download; s.binary_input = 1; s.fast_mode = 1; s.trace_data = 1; }},
    {{"/D", "/IT"}, [](RunSettings& s) { s.job_type = state::job_download; s.binary_input = 0; s.fast_mode = 1; }},
    {{"/IT", "/D"}, [](RunSettings& s) { s.job_type = state::job_download; s.binary_input = 1; s.fast_mode = 1; }},
    {{"/U", "/D"}, [](RunSettings& s) {
         s.job_type = state::job_download; s.binary_input = 1; s.fast_mode = 1; s.write_header = 1; s.skip_below_vector = 1;
     }},
    {{"/STEP=10", "/S1M"}, [](RunSettings& s) { s.step_size = 4096; s.rom_size = 131072; }},
    {{"/D", "/V"}, [](RunSettings& s) { s.job_type = state::job_vector_load; s.binary_input = 0; s.fast_mode = 1; }},
    {{"file.bin", "/D", "/ID=4"}, [](RunSettings& s) {
         s.job_type = state::job_download; s.binary_input = 1; s.fast_mode = 1; s.scsi_id = 4;
     }},
};

TEST_F(OptionTest, EverySwitchFormSetsExactlyItsSettings) {
    for (const Accepted& c : accepted_cases) {
        SCOPED_TRACE("words: " + joined(c.words));
        fresh();
        if (c.before) c.before(settings);
        RunSettings want = settings;
        c.change(want);
        EXPECT_EQ(parse(c.words), std::nullopt) << grid().dump();
        EXPECT_PRED_FORMAT2(test::same_settings, settings, want);
    }
}

// Every size text of /S names bits; rom_size holds the bytes.
TEST_F(OptionTest, SizeTextsGiveTheirSizeInBytes) {
    const std::vector<std::string> texts = {
        "128", "256", "512", "1K",   "2K",   "4K",   "8K",   "16K",  "32K",  "64K",
        "128K", "256K", "512K", "1M", "2M", "4M", "8M", "16M", "32M", "64M",
        "128M", "256M", "512M", "1G", "2G", "4G", "8G", "16G"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Worked out independently of the parser's own table.
        unsigned long long bits = std::stoull(text);
        switch (text.back()) {
        case 'K': bits *= 1024ull; break;
        case 'M': bits *= 1024ull * 1024; break;
        case 'G': bits *= 1024ull * 1024 * 1024; break;
        default: break;
        }
        fresh();
        settings.rom_size = 1;
        EXPECT_EQ(parse({"/S" + text}), std::nullopt);
        EXPECT_EQ(settings.rom_size, bits / 8);
    }
}

// The parser knows a job's switch from the job table alone: each row's
// word, in any case and with more after it, chooses that job; a word that
// only shares a row's first letter chooses none.
TEST_F(OptionTest, EveryJobTableSwitchChoosesItsJob) {
    for (const state::JobRow& row : state::job_rows) {
        for (const std::string& tail : {std::string(), std::string("x"), std::string("1")}) {
            std::string word(row.switch_word);
            for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
            word += tail;
            SCOPED_TRACE(word);
            fresh();
            const std::optional<int> ended = parse({word});
            if (row.type == state::job_disk_read && !tail.empty() && tail != "1") continue;   // refused area
            EXPECT_FALSE(ended.has_value());
            EXPECT_EQ(settings.job_type, row.type);
        }
    }
    for (const std::string word : {"/K", "/KA", "/VECT=10"}) {
        SCOPED_TRACE(word);
        fresh();
        EXPECT_FALSE(parse({word}).has_value());
        EXPECT_EQ(settings.job_type, state::job_usage);
    }
}

TEST_F(OptionTest, SwitchWordsAreUpperCasedInPlaceOtherWordsAreNot) {
    struct Case {
        std::string word, after;
    };
    const Case cases[] = {
        {"/fast", "/FAST"}, {"/kr2", "/KR2"}, {"/nab", "/NAB"}, {"/VECT=1g2", "/VECT=1G2"},
        {"-d", "-d"}, {"file.bin", "file.bin"}, {"ORV7x.b01", "ORV7x.b01"},
        {"/srv/fw/orv7x.b01", "/srv/fw/orv7x.b01"},
    };
    for (const Case& c : cases) {
        std::string word = c.word;
        fresh();
        driver::option(settings, word);
        EXPECT_EQ(word, c.after);
    }
}

// How a refused word ends the run: the end line's code, and the tag and
// message it shows.
struct Refusal {
    console::MessageCode code;
    std::string tag;
    std::string message;
};

const Refusal bad_switch{console::msg_option_abnormal, "[option]", "Option switch is abnormal. "};
const Refusal bad_data{console::msg_abnormal_data_input, "[option]", "Abnormal data input. "};
const Refusal bad_id{console::msg_scsi_id_abnormal, "[option]", "SCSI ID is abnormal. "};
const Refusal bad_hex{console::msg_asc_to_hex_abnormal, "[to_hex]", "ASC -> HEX exchange is abnormal. "};

struct Refused {
    std::vector<std::string> words;
    Refusal end;
};

const std::vector<Refused> refused_cases = {
    // Letters outside the table, a lone "/", two switches run together.
    {{"/E"}, bad_switch}, {{"/e"}, bad_switch},
    {{"/G"}, bad_switch}, {{"/L"}, bad_switch},
    {{"/P"}, bad_switch}, {{"/Q"}, bad_switch},
    {{"/W"}, bad_switch}, {{"/Y"}, bad_switch},
    {{"/1"}, bad_switch}, {{"/-"}, bad_switch},
    {{"/"}, bad_switch}, {{"/D/ID=4"}, bad_switch},
    {{"//"}, bad_switch}, {{"/D", "/E"}, bad_switch},
    // Step sizes outside the seven.
    {{"/STEP=03"}, bad_data}, {{"/STEP=00"}, bad_data},
    {{"/STEP=80"}, bad_data}, {{"/STEP=FF"}, bad_data},
    // Size words that name none of the sizes, compared whole: a typo must
    // not leave the default size in force.
    {{"/S"}, bad_data}, {{"/S3M"}, bad_data},
    {{"/SX"}, bad_data}, {{"/S5M"}, bad_data},
    {{"/S4M0"}, bad_data}, {{"/S04M"}, bad_data},
    {{"/S512KB"}, bad_data}, {{"/s4m "}, bad_data},
    {{"/STEP"}, bad_data}, {{"/STEP:10"}, bad_data},
    // Revisions.
    {{"/N"}, bad_data}, {{"/NABCDE"}, bad_data},
    {{"/NA1"}, bad_data}, {{"/N-"}, bad_data},
    // Model texts.
    {{"/M123"}, bad_data}, {{"/M12X4"}, bad_data},
    {{"/M"}, bad_data}, {{"/M12345"}, bad_data},
    {{"/M1234A1"}, bad_data}, {{"/M1234AB-"}, bad_data},
    // Target ids above 7, and /ID without its "=" (once target 0 without a word).
    {{"/ID=8"}, bad_id}, {{"/ID=A"}, bad_id},
    {{"/id=f"}, bad_id}, {{"/ID4"}, bad_id},
    {{"/id4"}, bad_id}, {{"/ID"}, bad_id},
    {{"/ID:4"}, bad_id}, {{"/D", "/ID 4"}, bad_id},
    // A digit with anything after it: the old parser read the first digit
    // and sent the firmware to that target.
    {{"/ID=10"}, bad_id}, {{"/ID=45"}, bad_id},
    {{"/ID=4x"}, bad_id}, {{"/ID=4 "}, bad_id},
    {{"/ID=7G"}, bad_id}, {{"/ID=00"}, bad_id},
    // Disk areas outside 1-4 (once area 1 without a word).
    {{"/KR5"}, bad_switch}, {{"/KR0"}, bad_switch},
    {{"/krx"}, bad_switch}, {{"/KR12"}, bad_switch},
    {{"/KR1X"}, bad_switch}, {{"/KR="}, bad_switch},
    // A "/" as the third character stays two switches run together.
    {{"/A/BCDEF"}, bad_switch},
    // Hex digits that are not, or are missing.
    {{"/ID="}, bad_hex}, {{"/ID=G"}, bad_hex},
    {{"/ID=G4"}, bad_hex},
    {{"/ZXY"}, bad_hex}, {{"/Z0G"}, bad_hex},
    {{"/CODE=G0"}, bad_hex}, {{"/CODE=4"}, bad_hex},
    {{"/MODE="}, bad_hex}, {{"/OEM=Z1"}, bad_hex},
    {{"/ODC=1"}, bad_hex}, {{"/STEP=4"}, bad_hex},
    {{"/BA"}, bad_hex}, {{"/BA1"}, bad_hex},
    {{"/B"}, bad_hex}, {{"/STEP=\x82\xA0"}, bad_hex},
};

TEST_F(OptionTest, RefusedWordsEndTheRunWithTheirMessage) {
    for (const Refused& c : refused_cases) {
        SCOPED_TRACE("words: " + joined(c.words));
        fresh();
        take_shown();
        const test::Ended end = end_of([&] {
            for (std::string word : c.words) driver::option(settings, word);
        });
        EXPECT_EQ(end.exit_status(), std::optional<int>(platform::exit_failure));
        EXPECT_EQ(end.message, c.end.code);
        const test::ScreenGrid grid = this->grid();
        const std::string line = "(\x81\x7E) " + c.end.tag + " " + c.end.message;
        EXPECT_EQ(grid.text_at(20, 20, line.size()), line) << grid.dump();
        EXPECT_EQ(grid.colour_at(20, 20), test::Colour::red);
        EXPECT_EQ(grid.bells(), 6);
    }
}

// An /ID= above 7 must not leave an invalid target behind: the end routine
// asks that target for its sense data.
TEST_F(OptionTest, RefusedIdKeepsThePreviousTarget) {
    for (const char* bad : {"/ID=8", "/ID=F", "/ID=G", "/ID=10", "/ID=4x", "/ID="}) {
        SCOPED_TRACE(bad);
        fresh();
        EXPECT_EQ(parse({"/ID=3", bad}), std::optional<int>(platform::exit_failure));
        EXPECT_EQ(settings.scsi_id, 3);
    }
    fresh();
    EXPECT_EQ(parse({"/ID=9"}), std::optional<int>(platform::exit_failure));
    EXPECT_EQ(settings.scsi_id, 0);
}

// The old parser copied the word into a fixed work text; any length must be
// safe here (the sanitizer build watches the reads).
TEST_F(OptionTest, VeryLongSwitchWordsParseSafely) {
    const std::string long_tail(100000, 'k');
    struct Case {
        std::string word;
        std::optional<int> status;
        Change change;
    };
    const Case cases[] = {
        {"/S" + long_tail, platform::exit_failure, nothing},
        {"/s4m" + long_tail, platform::exit_failure, nothing},
        {"/A" + long_tail, std::nullopt, nothing},
        {"/M1234" + long_tail, std::nullopt, nothing},
        {"/VECT=" + std::string(5000, '1') + "2", std::nullopt,
         [](RunSettings& s) { s.vector_address = 0x11111112; }},
        {"/Z05" + long_tail, std::nullopt, [](RunSettings& s) { s.fill_byte = 5; }},
        {"/N" + long_tail, platform::exit_failure, nothing},
        {"/E" + long_tail, platform::exit_failure, nothing},
        {"/STEP=10" + long_tail, std::nullopt, [](RunSettings& s) { s.step_size = 4096; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word.substr(0, 12));
        fresh();
        RunSettings want = settings;
        c.change(want);
        std::string word = c.word;
        EXPECT_EQ(end_of([&] { driver::option(settings, word); }).exit_status(), c.status);
        if (!c.status) {
            EXPECT_PRED_FORMAT2(test::same_settings, settings, want);
        }
        EXPECT_EQ(word.size(), c.word.size());
    }
}

}  // namespace
}  // namespace orv7
