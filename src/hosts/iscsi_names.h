// The names of an iSCSI device: its URL taken apart (never shown whole: it
// may hold a password), the device it names, and its lock file's name.
#pragma once

#include <optional>
#include <string>

namespace orv7::hosts::iscsi {

// What names a device behind an iSCSI URL: its portal (with the port, so
// that "host" and "host:3260" are one), its target name and its LUN.  Host
// names and target names are compared without regard to case.
struct DeviceName {
    std::string portal;
    std::string target;
    int lun = 0;
};

// A URL taken apart: the credentials before the host are kept out of what
// libiscsi is given, which splits them at the first "@" and the first "/"
// (a password holding either would end up in the portal or the target).
// Host, target name and LUN hold neither "@" nor "/", so the credentials
// end at the first "@" after which the rest has that form.
struct UrlParts {
    std::string user, password;
    std::string bare;   // iscsi://HOST[:PORT]/IQN/LUN[?ARGUMENTS]
};

// nullopt when it is no URL of that form.
// nullopt when it is no URL of that form.
std::optional<UrlParts> split_url(const std::string& url);

// Reads a URL the way the connection will; nullopt when it cannot.
std::optional<DeviceName> device_name(const std::string& url);

// The portal in the one form a lock is named by: its host as a numeric
// address ("127.1" and "127.0.0.1" are one; a host name resolved to its
// first address), with its port.  A host that cannot be resolved stays as
// it is written.
std::string canonical_portal(const std::string& portal);

// What is wrong with a URL that cannot be read, in words that never quote
// it: what it holds before the host may be a password.
std::string unreadable_url(const std::string& url);

// The lock file's name in the lock folder: "orv7dl-PORTAL-TARGET-LUN.lock", every
// byte of portal and target name but letters, digits, '.' and '-' written as
// %XX; a name too long for the file system keeps its start and a digest.
std::string lock_file_name(const DeviceName& name);

}  // namespace orv7::hosts::iscsi
