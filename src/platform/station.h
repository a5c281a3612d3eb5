// Who runs the program and where: the run record names the station and the
// user, so that a line's records gathered from many stations say which one
// did what.
#pragma once

#include <optional>
#include <string>

namespace orv7::platform {

// The station's name as uname -n gives it; nullopt when the system gives none.
std::optional<std::string> station_name();
// The name of the real user id (the one who started the program, as
// opposed to the user a set-user-ID program would run as); nullopt when
// the user database knows no name for it.
std::optional<std::string> real_user_name();

}  // namespace orv7::platform
