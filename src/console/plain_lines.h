// Plain output: one line per event, for logs and scripts.  In screen mode
// (and json mode) every routine here writes nothing, so the screen's bytes
// stay as they are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv7::console {

bool plain_mode();

// One event line of program text (code page 932), in the locale's
// character set.
void plain_line(std::string_view cp932);
// Program text for a plain line: UTF-8 in a UTF-8 locale, the code page 932
// bytes in a code page 932 locale, and in any other locale (C, ISO-8859-x)
// ASCII, its marks and arrows given as ascii_stand_ins gives them, so that
// a log holds no byte that locale reads as a control character.  Names
// and lines read from files are added to it as they are.
std::string plain_text(std::string_view cp932);
// Code page 932 text with the double-byte characters of the program's
// texts as ASCII: "o" and "x" for the marks' circle and cross (so "(o)"
// and "(x)"), "->" and "v" for the arrows.  Other bytes stay as they are.
std::string ascii_stand_ins(std::string_view cp932);
// A line already in the locale's character set.
void plain_bytes_line(std::string_view bytes);

// The progress lines of a job's transfer are the status panel's
// (StatusPanel::plain_progress).
// The progress line for `done` of `total` bytes after `elapsed_ms`.
std::string progress_line(uint64_t done, uint64_t total, long long elapsed_ms);

// The revision report's lines: kept (the latest replaces the last), and
// written once, by the end routine before the end line.
void keep_revision_report(std::vector<std::string> lines);
void write_revision_report();
// A new run: no report kept.
void forget_revision_report();

// The sense line after the end line of a SCSI failure: the first 18 bytes
// of the image buffer, where the sense request put them.
void plain_sense_line(std::span<const uint8_t> image_buffer);

}  // namespace orv7::console
