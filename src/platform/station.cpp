/*
 * Asks the system for the host name and the real user's name, with nullopt when a lookup fails.
 */
#include "platform/station.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orv7::platform {

std::optional<std::string> station_name() {
    struct utsname names {};
    if (::uname(&names) != 0 || names.nodename[0] == '\0') return std::nullopt;
    return std::string(names.nodename);
}

std::optional<std::string> real_user_name() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion; 4096 is then the starting size.
    std::vector<char> room(suggested > 0 ? std::size_t(suggested) : 4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int error;
    // A database entry longer than the system suggests: more room.
    while ((error = ::getpwuid_r(::getuid(), &entry, room.data(), room.size(), &found)) == ERANGE &&
           room.size() < (1u << 20))
        room.resize(room.size() * 2);
    // An unknown user id can come back with error 0 and a null result, so both are checked.
    if (error != 0 || !found || !found->pw_name) return std::nullopt;
    return std::string(found->pw_name);
}

}  // namespace orv7::platform
