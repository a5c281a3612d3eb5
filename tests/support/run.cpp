#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

extern char** environ;

namespace orv7::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// With ORV7_TEST_VALGRIND set (to anything but empty or 0) every run of the
// program goes through valgrind's memcheck; whatever it reports fails the
// test that made the run.
class Valgrind {
public:
    // `program`: false for a run that is not the program's own (a script).
    explicit Valgrind(bool program = true) {
        if (!program) return;
        const char* wanted = std::getenv("ORV7_TEST_VALGRIND");
        if (!wanted || !*wanted || std::string_view(wanted) == "0") return;
        tool_ = find_in_path("valgrind");
        if (tool_.empty()) {
            ADD_FAILURE() << "ORV7_TEST_VALGRIND is set but valgrind is not on the PATH";
            return;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv7dl-valgrind-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) {
            ADD_FAILURE() << "cannot create valgrind's report file: " << std::strerror(errno);
            // With no tool, on() is false, so the run still goes ahead without valgrind in a test
            // already marked as failed.
            tool_.clear();
            return;
        }
        // Only the name is needed from here on: valgrind opens the report by its path, and the
        // destructor reads and removes it.
        close(fd);
        report_ = pattern;
    }
    // With -q valgrind writes nothing about a run without errors, so any text in the report is a
    // failure. An empty report_ means that valgrind was not used.
    ~Valgrind() {
        if (report_.empty()) return;
        std::ifstream in(report_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!text.str().empty()) ADD_FAILURE() << "valgrind found errors in orv7dl:\n" << text.str();
        unlink(report_.c_str());
    }
    Valgrind(const Valgrind&) = delete;
    Valgrind& operator=(const Valgrind&) = delete;

    bool on() const { return !tool_.empty(); }
    const std::string& tool() const { return tool_; }
    // The words in front of the program's path.
    std::vector<std::string> words() const {
        // The first word is only argv[0]; the file executed is tool(). A run in which memcheck
        // finds errors ends with status 99 in place of the program's own.
        return {"valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full", "-q",
                "--log-file=" + report_};
    }

private:
    static std::string find_in_path(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::string_view dirs(path ? path : "/usr/bin:/bin");
        while (!dirs.empty()) {
            const std::size_t colon = dirs.find(':');
            // At the last entry colon is npos, so substr takes all that is left and the break
            // below ends the search.
            const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            if (colon == std::string_view::npos) break;
            dirs.remove_prefix(colon + 1);
        }
        return {};
    }

    std::string tool_;
    std::string report_;
};

// argv and envp prepared before fork, so that the child only calls
// async-signal-safe functions.
struct ExecArgs {
    // Owns the characters that argv and envp point into, so it must not change once those pointers
    // are taken, and a copied ExecArgs would still point into the original.
    std::vector<std::string> storage;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string program = ORV7DL_PATH;

    // The program with `args`, or with `script` set, bash running it.
    // `terminal`: in a pseudo-terminal, whose TERM replaces the environment's.
    ExecArgs(const std::vector<std::string>& args, const std::string& locale, const Valgrind& valgrind,
             const std::string* script = nullptr, const TerminalSize* terminal = nullptr) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view var(*e);
            // The locale comes from LC_ALL alone.
            if (var.starts_with("LC_") || var.starts_with("LANG=") || var.starts_with("LANGUAGE="))
                continue;
            if (terminal && var.starts_with("TERM=")) continue;
            env.emplace_back(var);
        }
        env.push_back("LC_ALL=" + locale);
        if (terminal && terminal->term) env.push_back(std::string("TERM=") + terminal->term);
        if (script) {
            program = "/bin/bash";
            storage = {"bash", "-c", *script};
            env.push_back(std::string("ORV7DL=") + ORV7DL_PATH);
        } else if (valgrind.on()) {
            program = valgrind.tool();
            storage = valgrind.words();
            storage.push_back(ORV7DL_PATH);
        } else {
            storage.push_back("orv7dl");
        }
        storage.insert(storage.end(), args.begin(), args.end());
        const std::size_t argc = storage.size();
        storage.insert(storage.end(), env.begin(), env.end());
        for (std::size_t i = 0; i < storage.size(); ++i)
            (i < argc ? argv : envp).push_back(storage[i].data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
    }
};

// Runs in the forked child and never returns. A folder that cannot be entered shows up as status
// 126 and a program that cannot be started as 127. _exit keeps the child from running the test's
// exit handlers or flushing its copied stdio buffers.
[[noreturn]] void exec_child(const std::filesystem::path& dir, const ExecArgs& exec) {
    // Signal dispositions and the mask survive exec; give the program clean ones.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(exec.program.c_str(), exec.argv.data(), exec.envp.data());
    _exit(127);
}

void ignore_sigpipe_once() {
    // A program that ends before reading its input must not kill the test.
    static const bool done = [] {
        // A write to a pipe nobody reads then fails with EPIPE, which the run loop takes as the
        // end of the input.
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is waiting; false at the end of the stream (EOF or EIO on a pty).
bool read_available(int fd, std::string& into) {
    // The descriptor must be non-blocking: the loop reads until EAGAIN says that nothing more is
    // waiting, and would otherwise hang there, past any deadline.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// A death by signal is given as the shell gives it: SIGKILL, 9, sets signal to 9 and status to
// 137.
void record_status(RunResult& result, int wait_status) {
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
        result.status = 128 + result.signal;
    }
}

// Reaps the child if it has ended; true then.
bool reaped(pid_t pid, RunResult& result) {
    int wait_status = 0;
    pid_t r;
    do {
        // WNOHANG gives 0 while the child still runs, which falls through to false below, so the
        // caller's loop goes on.
        r = waitpid(pid, &wait_status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
        record_status(result, wait_status);
        return true;
    }
    return r < 0;   // no such child any more: nothing left to wait for
}

void kill_and_reap(pid_t pid, RunResult& result) {
    result.timed_out = true;
    // The negative pid reaches the whole process group, including what a script has started. The
    // second kill covers a child that does not lead its group yet.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int wait_status = 0;
    // This wait may block, since SIGKILL cannot be caught; only an interrupted call is repeated.
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    record_status(result, wait_status);
}

// The wait is capped at 20 ms because the child's end need not wake poll, and the loop has to come
// round to check for it. With 5000 ms left it gives 20, with 7 left 7, and past the deadline 0,
// never a negative value, which would wait without limit.
int poll_timeout(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 20));
}

}  // namespace

Sandbox::Sandbox() {
    // Folders and files made as an administrator's usual umask makes them:
    // the program trusts a bus or log folder only when no one but its
    // owner may write it.
    ::umask(022);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orv7dl-test-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "cannot create a temporary folder: " << std::strerror(errno);
        // dir_ stays empty, which tells the destructor that there is nothing to remove.
        return;
    }
    dir_ = pattern;
}

Sandbox::~Sandbox() {
    if (dir_.empty()) return;
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void Sandbox::write(const std::string& name, std::string_view bytes) const {
    const std::filesystem::path path = dir_ / name;
    std::error_code ec;
    // Lets a name contain folders, as in "bus/x". An error here is not looked at, because opening
    // the file then fails and is reported below.
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing first flushes the stream, so the check also catches an error that shows only when
    // the last bytes are written.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string Sandbox::read(const std::string& name) const {
    const std::filesystem::path path = dir_ / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "missing file " << name << " in " << dir_;
        return {};
    }
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

bool Sandbox::exists(const std::string& name) const {
    std::error_code ec;
    // The link itself is looked at, so a symbolic link whose target is gone still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(dir_ / name, ec));
}

void Sandbox::write_table(std::string_view table_text) const {
    write_table_file(dir_ / "scsimgr.conf", table_text);
}

struct Sandbox::Command {
    std::vector<std::string> args;
    std::string locale = "C";
    std::optional<std::string> script;
};

RunResult Sandbox::run(const std::vector<std::string>& args, std::string_view input,
                       const std::string& locale, milliseconds timeout) const {
    std::vector<std::string> words = args;
    // Has the output and the keys go through the pipes; run_as_is leaves out these two options for
    // tests that choose their own.
    words.insert(words.end(), {"--output=screen", "--keys=stdin"});
    return run_on_pipes({words, locale, std::nullopt}, input, timeout);
}

RunResult Sandbox::run_as_is(const std::vector<std::string>& args, std::string_view input,
                             const std::string& locale, milliseconds timeout) const {
    return run_on_pipes({args, locale, std::nullopt}, input, timeout);
}

RunResult Sandbox::run_script(const std::string& script, std::string_view input, milliseconds timeout) const {
    return run_on_pipes({{}, "C", script}, input, timeout);
}

RunResult Sandbox::run_on_pipes(const Command& command, std::string_view input, milliseconds timeout) const {
    RunResult result;
    ignore_sigpipe_once();
    // A script run is not put under valgrind, since that would check bash and not the program.
    const Valgrind valgrind(!command.script);
    const ExecArgs exec(command.args, command.locale, valgrind, command.script ? &*command.script : nullptr);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // The child's dup2 copies lose the close-on-exec flag and the originals close at exec. If the
    // child kept the write end of its own input, it would never see the end of that input.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    // Input that fits the pipe is all there before the program starts, so
    // that what it reads at each poll does not depend on timing.
    std::size_t written = 0;
    // 65536 bytes is the usual capacity of a Linux pipe. The descriptor still blocks and nobody
    // reads yet, so a longer input would hang here; it is left whole to the loop below.
    if (!input.empty() && input.size() <= 65536) {
        const ssize_t w = ::write(in_pipe[1], input.data(), input.size());
        if (w > 0) written = std::size_t(w);
    }
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        exec_child(dir_, exec);
    }
    setpgid(pid, pid);   // also here, so that a kill cannot come before the child's own call
    // The parent drops the child's ends. While it held the write ends, the output pipes would
    // never reach their end, and while it held the read end, a write to a program that is gone
    // would not fail.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int in_fd = in_pipe[1];
    const int out_fd = out_pipe[0], err_fd = err_pipe[0];
    set_nonblocking(in_fd);
    set_nonblocking(out_fd);
    set_nonblocking(err_fd);

    const auto deadline = Clock::now() + timeout;
    bool out_open = true, err_open = true, ended = false;
    // Also true for empty input, 0 against 0. Closing at once gives the program the end of its
    // input.
    if (written == input.size()) {
        close(in_fd);
        in_fd = -1;
    }
    while (!ended) {
        if (Clock::now() >= deadline) {
            // What was read before the deadline stays in the result; output still in the pipes is
            // dropped.
            kill_and_reap(pid, result);
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out_fd, POLLIN, 0};
        if (err_open) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (n > 0) poll(fds, n, poll_timeout(deadline));
        else poll(nullptr, 0, poll_timeout(deadline));
        // Output is drained on every turn, so a program that writes more than a pipe holds does
        // not block before it has read its input.
        if (out_open) out_open = read_available(out_fd, result.out);
        if (err_open) err_open = read_available(err_fd, result.err);
        if (in_fd >= 0) {
            const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
            if (w > 0) written += std::size_t(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close(in_fd);   // written whole, or the program stopped reading
                in_fd = -1;
            }
        }
        // Once the program has ended its output is all in the pipes.
        if (reaped(pid, result)) {
            // Does not wait for the end of the stream: a process left behind by a script may still
            // hold the pipe open, and the non-blocking read then stops at what is there.
            if (out_open) read_available(out_fd, result.out);
            if (err_open) read_available(err_fd, result.err);
            ended = true;
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_fd);
    close(err_fd);
    return result;
}

RunResult Sandbox::run_in_pty(const std::vector<std::string>& args, const std::vector<Key>& keys,
                              const std::string& locale, milliseconds timeout, TerminalSize size) const {
    RunResult result;
    ignore_sigpipe_once();
    const Valgrind valgrind;
    const ExecArgs exec(args, locale, valgrind, nullptr, &size);
    struct winsize window{};
    window.ws_row = size.rows;
    window.ws_col = size.columns;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &window);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) exec_child(dir_, exec);   // forkpty made it a session (and group) leader

    // A slave descriptor of our own keeps the terminal's modes readable after
    // the program has gone.
    int slave = -1;
    if (const char* name = ptsname(master)) slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    set_nonblocking(master);

    std::vector<Key> pending(keys);
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Key& a, const Key& b) { return a.at < b.at; });
    std::size_t next_key = 0;
    std::size_t key_written = 0;
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    bool open_master = true;
    for (;;) {
        if (Clock::now() >= deadline) {
            kill_and_reap(pid, result);
            break;
        }
        pollfd fd{master, POLLIN, 0};
        if (open_master) poll(&fd, 1, poll_timeout(deadline));
        else poll(nullptr, 0, poll_timeout(deadline));
        if (open_master) open_master = read_available(master, result.out);
        while (next_key < pending.size() && Clock::now() - start >= pending[next_key].at) {
            const std::string& bytes = pending[next_key].bytes;
            const ssize_t w = ::write(master, bytes.data() + key_written, bytes.size() - key_written);
            if (w > 0) key_written += std::size_t(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) key_written = bytes.size();
            if (key_written < bytes.size()) break;   // the terminal is full; go on later
            ++next_key;
            key_written = 0;
        }
        if (reaped(pid, result)) {
            if (open_master) read_available(master, result.out);
            break;
        }
    }
    struct termios modes{};
    const int modes_fd = slave >= 0 ? slave : master;
    if (tcgetattr(modes_fd, &modes) == 0)
        result.terminal_restored = (modes.c_lflag & ICANON) && (modes.c_lflag & ECHO);
    else
        result.terminal_restored = false;
    if (slave >= 0) close(slave);
    close(master);
    return result;
}

}  // namespace orv7::test
