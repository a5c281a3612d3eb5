/*
 * Forks bash onto a new pseudo-terminal and lets a test act as the person at the keyboard. Keys go
 * in through the master descriptor and what the terminal shows comes back through it, gathered in
 * output_ by drain(). No thread reads in the background, so output moves on when type(), output()
 * or wait_for() drains it. A failed fork leaves shell_ and master_ negative, which the other
 * methods check.
 */
#include "support/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace orv7::test {

using namespace std::chrono;

InteractiveShell::InteractiveShell(const Sandbox& box) {
    // Prepared before the fork: the child only calls async-signal-safe functions.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view var(*e);
        // Inherited values of these would change the prompt or messages or run startup code, so
        // they are dropped before the fixed ones are added.
        if (var.starts_with("LC_") || var.starts_with("LANG=") || var.starts_with("LANGUAGE=") ||
            var.starts_with("PS1=") || var.starts_with("PROMPT_COMMAND=") || var.starts_with("TERM=") ||
            var.starts_with("BASH_ENV=") || var.starts_with("ENV="))
            continue;
        env.emplace_back(var);
    }
    for (const char* var : {"LC_ALL=C", "TERM=xterm", "PS1=$ ", "HISTFILE=/dev/null"}) env.emplace_back(var);
    env.push_back(std::string("ORV7DL=") + ORV7DL_PATH);
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so env must not change from here to execve.
    for (std::string& var : env) envp.push_back(var.data());
    envp.push_back(nullptr);
    const char* const argv[] = {"bash", "--norc", "--noprofile", "--noediting", "-i", nullptr};
    const std::string dir = box.dir().string();

    struct winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    const pid_t pid = forkpty(&master_, nullptr, nullptr, &size);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return;
    }
    if (pid == 0) {
        // Ignored signals and the signal mask survive execve, so both are reset or the shell and
        // its jobs would inherit the test runner's.
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD})
            sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execve("/bin/bash", const_cast<char* const*>(argv), envp.data());
        _exit(127);
    }
    shell_ = pid;
    // Without O_NONBLOCK the read in drain() would block once the terminal falls quiet.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

InteractiveShell::~InteractiveShell() {
    if (master_ >= 0) close(master_);
    if (shell_ <= 0) return;
    int status = 0;
    // waitpid gives 0 while the shell still runs; after three seconds it is killed and reaped,
    // leaving no zombie.
    const auto until = steady_clock::now() + 3s;
    while (waitpid(shell_, &status, WNOHANG) == 0) {
        if (steady_clock::now() >= until) {
            kill(shell_, SIGKILL);
            waitpid(shell_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
}

void InteractiveShell::drain() {
    if (master_ < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

void InteractiveShell::type(std::string_view keys) {
    while (!keys.empty() && master_ >= 0) {
        const ssize_t n = write(master_, keys.data(), keys.size());
        if (n > 0) {
            keys.remove_prefix(std::size_t(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "typing into the terminal: " << std::strerror(errno);
            return;
        } else {
            // A full terminal may be waiting for its output to be read, so reading here lets the
            // write go on.
            drain();
            std::this_thread::sleep_for(1ms);
        }
    }
}

const std::string& InteractiveShell::output() {
    drain();
    return output_;
}

bool InteractiveShell::wait_for(std::string_view text, std::size_t from, milliseconds limit) {
    const auto until = steady_clock::now() + limit;
    for (;;) {
        drain();
        // The text is looked for before the clock, so even a zero limit finds what has already
        // arrived.
        if (output_.size() >= from && output_.find(text, from) != std::string::npos) return true;
        if (steady_clock::now() >= until) return false;
        pollfd fd{master_, POLLIN, 0};
        poll(&fd, 1, 10);
    }
}

pid_t InteractiveShell::foreground_group() const { return master_ >= 0 ? tcgetpgrp(master_) : -1; }

}  // namespace orv7::test

namespace orv7::test {

bool InteractiveShell::in_key_mode() const {
    struct termios modes{};
    // The mask test holds when both flags are clear; one of them still set gives false.
    return master_ >= 0 && tcgetattr(master_, &modes) == 0 && !(modes.c_lflag & (ICANON | ECHO));
}

}  // namespace orv7::test
