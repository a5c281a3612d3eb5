/*
 * Reads, checks and, where none exists yet, makes the user name and secret of the iSCSI export.
 * Both ways in, a path given by the caller and the kept folder, open the file first and then share
 * one route: the open descriptor is judged for type, owner, mode and size, its text is read whole,
 * and the parser takes it line by line. Failures come back as nullopt with a reason, except that a
 * lack of random bytes throws.
 */
#include "serve/chap.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/paths.h"

namespace orv7::serve {

namespace {

// The limit is inclusive: a file of exactly 4096 bytes is accepted.
constexpr std::size_t most_chap_file = 4096;
constexpr std::size_t least_secret = 12;
constexpr std::size_t most_secret = 255;

// The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
// control characters. An empty word is refused.
bool plain_word(std::string_view w) {
    for (const char c : w)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
    return !w.empty();
}

// Dropping '\r' as well lets a file with CRLF line ends parse like any other.
std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// Judges what was opened: the file, its owner and its mode.
bool file_is_private(int fd, const std::string& path, std::string& reason) {
    // Asks the descriptor, not the path, so the answers are about the very file that is read
    // afterwards, even if the name is changed meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        reason = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = path + " is not a regular file";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        reason = path + " must belong to " + std::string(::geteuid() == 0 ? "root" : "this user") +
                 " (it belongs to user " + std::to_string(st.st_uid) + ")";
        return false;
    }
    // Any bit for group or others refuses the file: 0640 & 077 leaves 040, and the three shifts
    // print the mode as 640.
    if (st.st_mode & 077) {
        reason = path + " may be read or written by others (mode " + std::to_string((st.st_mode >> 6) & 7) +
                 std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + "; make it 600)";
        return false;
    }
    if (st.st_size > off_t(most_chap_file)) {
        reason = path + " is longer than " + std::to_string(most_chap_file) + " bytes";
        return false;
    }
    return true;
}

// The descriptor stays the caller's to close.
std::optional<ChapLogin> read_opened(int fd, const std::string& path, std::string& reason) {
    if (!file_is_private(fd, path, reason)) return std::nullopt;
    // One byte more than the largest accepted file, so after 4096 bytes there is still room for
    // the read that returns 0 at the end.
    std::string text(most_chap_file + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = "cannot read " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // The count grows inside the condition: a short read goes round again, appending after
        // what is already there.
        if (n == 0 || (have += std::size_t(n)) == text.size()) break;
    }
    text.resize(have);
    std::string why;
    auto login = parse_chap(text, why);
    if (!login) reason = path + ": " + why;
    return login;
}

}  // namespace

// Line numbers in the reasons start at 1 and count blank and comment lines too. A repeated "user"
// or "secret" line replaces the earlier one, but each must be valid by itself.
std::optional<ChapLogin> parse_chap(std::string_view text, std::string& reason) {
    std::optional<std::string> user, secret;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // On a last line without '\n', end is npos and substr takes all that remains.
        const std::string line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first blank: "user  bob" gives the key "user" and the rest "bob". A key
        // standing alone gets an empty rest, which plain_word refuses.
        const auto blank = line.find_first_of(" \t");
        const std::string key = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : trimmed(line.substr(blank));
        const std::string at = "line " + std::to_string(number) + ": ";
        if (key == "user") {
            if (!plain_word(rest) || rest.find_first_of("%@:/") != std::string::npos) {
                reason = at + "the user name must be one word without '%', '@', ':' or '/'";
                return std::nullopt;
            }
            user = rest;
        } else if (key == "secret") {
            if (!plain_word(rest) || rest.size() < least_secret || rest.size() > most_secret) {
                reason = at + "the secret must be one word of " + std::to_string(least_secret) + " to " +
                         std::to_string(most_secret) + " characters";
                return std::nullopt;
            }
            secret = rest;
        } else {
            // Does not quote the line, since a mistyped key may stand before the secret.
            reason = at + "expected \"user NAME\" or \"secret SECRET\"";
            return std::nullopt;
        }
    }
    if (!user || !secret) {
        reason = !user ? "no \"user NAME\" line" : "no \"secret SECRET\" line";
        return std::nullopt;
    }
    return ChapLogin{*user, *secret};
}

// The folder is resolved first and the file opened relative to its descriptor, by its last name
// alone.
std::optional<ChapLogin> read_chap_file(const std::string& path, std::string& reason) {
    platform::NamePlace place;
    if (!platform::find_name(path, false, place, reason)) {
        reason = "cannot read " + path + ": " + reason;
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the regular
    // file check then refuses it.
    platform::Fd fd(::openat(place.folder.fd.get(), place.base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        reason = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return read_opened(fd.get(), path, reason);
}

// Sixteen random bytes become 32 digits, which fits the parser's 12 to 255 characters and its
// one-word rule.
std::string make_chap_secret() {
    uint8_t bytes[16];
    std::size_t have = 0;
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on until the
    // array is full.
    while (have < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("the system gives no random bytes: ") + std::strerror(errno));
        have += std::size_t(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (const uint8_t b : bytes) {
        // High half first: 0xA7 becomes "a7".
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

std::optional<ChapLogin> kept_chap(const std::string& folder, std::string& file, std::string& reason) {
    file = folder + "/" + default_chap_name;
    const auto slash = folder.find_last_of('/');
    // "/var/lib/orv7emu" splits into "/var/lib" and "orv7emu", "/x" into "/" and "x", and a bare
    // "x" into "." and "x".
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? folder : folder.substr(slash + 1);
    platform::Folder above;
    if (!platform::open_folder(parent, true, above, reason)) {
        reason = "cannot make " + folder + ": " + reason;
        return std::nullopt;
    }
    // An existing entry is fine here; whether it is a fit folder is decided on the opened
    // descriptor below.
    if (::mkdirat(above.fd.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
        reason = "cannot make " + folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Everything after this goes through the descriptor, so the folder that was checked is the one
    // used, whatever its path names later.
    platform::Fd dir(::openat(above.fd.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0) {
        reason = "cannot open " + folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077)) {
        reason = folder + " must be root's alone (owner root, mode 700): it would keep the iSCSI secret";
        return std::nullopt;
    }
    // The first round reads the file or makes it; the second reads what is there by then, so a
    // fresh login passes the same checks as an old one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        platform::Fd fd(::openat(dir.get(), default_chap_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.valid()) return read_opened(fd.get(), file, reason);
        // Only a missing file leads to making one; any other error ends here, leaving what exists
        // untouched.
        if (errno != ENOENT) {
            reason = "cannot read " + file + ": " + std::strerror(errno);
            return std::nullopt;
        }
        // Made whole and then linked in, never over a file: a start that
        // dies half way leaves no file to refuse, and of two starts at once
        // the second reads the first's.
        const std::string text = "# orv7emu's iSCSI login, made once; a table names it as\n"
                                 "# iscsi://USER%SECRET@ADDRESS:PORT/TARGET/LUN\n"
                                 "user " + std::string(default_chap_user) + "\nsecret " + make_chap_secret() + "\n";
        const std::string staging = std::string(".") + default_chap_name + ".new";
        // An O_TMPFILE file has no name and vanishes on close unless it is linked. Where that open
        // fails, a named staging file takes its place.
        platform::Fd out(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        const bool unnamed = out.valid();
        // O_EXCL would fail on a staging file left by an earlier start, so that name is cleared
        // first.
        if (!unnamed) {
            ::unlinkat(dir.get(), staging.c_str(), 0);
            out = platform::Fd(::openat(dir.get(), staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        }
        // fchmod sets the mode whatever the umask took away, and fsync puts the contents on disk
        // before the name appears.
        bool made = out.valid() && ::fchmod(out.get(), 0600) == 0 &&
                    ::write(out.get(), text.data(), text.size()) == ssize_t(text.size()) && ::fsync(out.get()) == 0;
        if (made) {
            // linkat does not replace an existing name: it fails with EEXIST.
            made = unnamed ? ::linkat(out.get(), "", dir.get(), default_chap_name, AT_EMPTY_PATH) == 0
                           : ::linkat(dir.get(), staging.c_str(), dir.get(), default_chap_name, 0) == 0;
        }
        // Saved now, because the unlinkat below may change errno.
        const int error = errno;
        if (!unnamed) ::unlinkat(dir.get(), staging.c_str(), 0);
        // EEXIST means another start made the file first; the next round reads that one.
        if (!made && error != EEXIST) {
            reason = "cannot make " + file + ": " + std::strerror(error);
            return std::nullopt;
        }
        // Syncs the folder too, so that the new name lasts through a crash.
        if (made) ::fsync(dir.get());
    }
    reason = "cannot make " + file;
    return std::nullopt;
}

}  // namespace orv7::serve
