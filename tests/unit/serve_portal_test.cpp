// The address --iscsi exports at: loopback only, port 3260 unless given.
#include <gtest/gtest.h>

#include "serve/portal.h"

namespace orv7::serve {
namespace {

// Checks parse_portal from both sides: an accepted word must come back through text() as address
// and port, with 3260 filled in where none was given, and a refused one must give no value and a
// fitting reason.
TEST(ServePortal, LoopbackAddressesAreTaken) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1:3260"},
        {"127.0.0.1:3261", "127.0.0.1:3261"},
        {"127.4.5.6:1", "127.4.5.6:1"},
        {"[::1]", "[::1]:3260"},
        {"[::1]:65535", "[::1]:65535"},
    };
    for (const auto& [word, text] : cases) {
        std::string reason;
        const auto p = parse_portal(word, reason);
        // Must be an ASSERT, because p is dereferenced on the next line.
        ASSERT_TRUE(p) << word << ": " << reason;
        EXPECT_EQ(p->text(), text);
    }
}

TEST(ServePortal, AnythingElseIsRefusedWithAReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.5", "loopback address only"},
        {"0.0.0.0", "loopback address only"},
        {"10.0.0.1:3260", "loopback address only"},
        {"128.0.0.1", "loopback address only"},
        {"[fe80::1]", "loopback address only"},
        {"[::]", "loopback address only"},
        {"localhost", "is not an IPv4 address"},
        {"", "is not an IPv4 address"},
        {"::1", "goes in brackets"},
        {"[::1", "no ']'"},
        {"[::1]3260", "must be [ADDRESS]"},
        {"127.0.0.1:0", "from 1 to 65535"},
        {"127.0.0.1:65536", "from 1 to 65535"},
        {"127.0.0.1:", "from 1 to 65535"},
        {"127.0.0.1:32x", "from 1 to 65535"},
    };
    for (const auto& [word, why] : cases) {
        std::string reason;
        EXPECT_FALSE(parse_portal(word, reason)) << word;
        // Looks for a phrase within the reason, so the words around it may change freely.
        EXPECT_NE(reason.find(why), std::string::npos) << word << ": " << reason;
    }
}

}  // namespace
}  // namespace orv7::serve
