// The manual tells every end-line message by its code: a message added to
// the table, or a code renumbered, without its entry fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "console/messages.h"

namespace orv7::console {
namespace {

std::string manual_section(const std::string& title) {
    std::ifstream in(std::string(ORV7_SOURCE_DIR) + "/docs/orv7dl.1");
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // roff's minus sign is the text's hyphen.
    for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.erase(at, 1);
    const std::size_t from = text.find(".SH " + title + "\n");
    if (from == std::string::npos) return {};
    return text.substr(from, text.find("\n.SH ", from + 1) - from);
}

std::string trimmed(const char* message) {
    std::string text = message;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

TEST(ManualMessages, EveryCodeWithItsText) {
    const std::string messages = manual_section("MESSAGES");
    ASSERT_FALSE(messages.empty()) << "no MESSAGES section in docs/orv7dl.1";
    for (std::size_t code = 0; code < message_count; ++code) {
        const std::string text = trimmed(message_table[code]);
        SCOPED_TRACE(std::to_string(code) + " " + text);
        // The code, then its text: "28  SCSI command error." or "1  name" " don't open.".
        std::string opening = "\"";
        opening += std::to_string(code);
        opening += ' ';
        const std::size_t at = messages.find(opening);
        ASSERT_NE(at, std::string::npos);
        const std::size_t said = messages.find(text, at);
        ASSERT_NE(said, std::string::npos);
        EXPECT_LT(said - at, 40u) << "the text stands far from its code";
    }
}

}  // namespace
}  // namespace orv7::console
