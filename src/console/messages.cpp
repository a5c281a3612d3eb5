#include "console/messages.h"

#include <cstdio>
#include <string>

#include "console/plain_lines.h"
#include "console/screen_control.h"
#include "platform/screen.h"

namespace orv7::console {

// Indexed by MessageCode, so the order must follow the enum. A missing entry at the end would
// still compile and leave a null pointer; one missing in the middle would shift every later
// message.
const std::array<const char*, message_count> message_table = {
    "Normal end. \n",
    " don't open. \n",
    " don't save. \n",
    "File format is different. \n",
    "Address data is abnormal. \n",
    "Abnormal data input. \n",
    "Option switch is abnormal. \n",
    "Error occurred in data read. \n",
    "Error occurred in data write. \n",
    "This file name don't use. \n",
    "Bakup file don't delete. \n",
    "Backup file don't save. \n",
    " don't close. \n",
    " don't delete. \n",
    " don't treat. \n",
    "Drive definition is abnormal. \n",
    "ASC -> HEX exchange is abnormal. \n",
    "HEX -> ASC exchange is abnormal. \n",
    "One line check sum is abnormal. \n",
    "Source file definition is abnormal. \n",
    "Escape process. \n",
    "total check sum is abnormal. \n",
    "Message is abnormal. \n",
    "SCSI ID is abnormal. \n",
    "SCSI phase error occurred. \n",
    "Device don't connect. \n",
    "Device information is abnormal. \n",
    "SCSI definition is abnormal. \n",
    "SCSI command error. \n",
    "Abnormal data is picked up. \n",
    "Firmwere revision is over flow. \n",
    "is exist. Check this file. \n",
    "Input firmware revision is not exist. \n",
    "Check sum of ODC firmware is abnormal. \n",
    "Check sum of transfer data is abnormal. \n",
    "ASPI manager not found. \n",
    "This file is not Download file. \n",
    "Firmware revision don't define. \n",
    "This media don't support. \n",
};

void beep(int n) {
    // The bound is inclusive: beep(5) rings six times, beep(0) once.
    for (int i = 0; i <= n; ++i) platform::screen().control("\a");
}

namespace {

// The end line as the screen shows it, for plain output: mark, tag or name,
// text, without the trailing blanks.
void plain_end_line(uint16_t code, std::string_view text_given) {
    // The kept report has to go out now, ahead of the end line, because the run ends right after
    // it.
    write_revision_report();
    std::string line;
    if (code == msg_normal_end) {
        line = plain_text(std::string(circle_mark) + " " + message_table[msg_normal_end]);
    } else {
        line = plain_text(std::string(cross_mark) + " ");
        // The name goes through shown_name and not through plain_text, which takes code page 932
        // text such as the marks and messages.
        line += shown_name(text_given);
        line += plain_text(std::string(" ") + message_table[code]);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    // Each piece has been converted already, so the line is written as bytes; plain_line would
    // convert it a second time.
    plain_bytes_line(line);
}

}  // namespace

void draw_end_line(uint16_t code, std::string_view text_given) {
    if (code >= message_count) code = msg_message_abnormal;
    if (plain_mode()) plain_end_line(code, text_given);
    const uint16_t colour = code == msg_normal_end ? yellow : red;
    locate(1, 20);
    text("\t\t\t\t\t\t\t\t\t");
    locate(20, 20);
    set_color(colour);
    if (code == msg_normal_end) {
        text(circle_mark);
        text(" ");
        text(message_table[msg_normal_end]);
    } else {
        text(cross_mark);
        text(" ");
        raw(shown_name(text_given));
        text(" ");
        text(message_table[code]);
        beep(5);
    }
    set_color(normal);
}

}  // namespace orv7::console
