#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/plain_lines.h"
#include "state/records.h"
#include "platform/screen.h"
#include "platform/terminal.h"
#include "scsi/manager.h"

namespace orv7::fuzz {

namespace fs = std::filesystem;

namespace {

fs::path folder;
std::string screen_sink;
std::optional<hosts::ManagerTable> table;

void remove_folder() {
    if (folder.empty()) return;
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(folder, ec);
}

fs::path temporary_base() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
    std::error_code ec;
    // The emulated devices keep their state in files; memory is quickest.
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return "/tmp";
}

// The fuzz build leaves out the program's real pauses (the definition at the
// end of this file): a pause of 50 ms per committed image would make the
// search crawl.  Checked here too, in case a build links the library's
// definition after all (the library made shared, say).
void check_pauses_are_skipped() {
    const auto begin = std::chrono::steady_clock::now();
    platform::pause_for(std::chrono::milliseconds(500));
    if (std::chrono::steady_clock::now() - begin > std::chrono::milliseconds(250))
        violated("platform::pause_for is not replaced in the fuzz build (see fuzz/harness.cpp)");
}

// The fuzzer reads its arguments after this process has changed folder.
void absolute_arguments(int* argc, char*** argv) {
    static std::vector<std::string> words;
    static std::vector<char*> pointers;
    static const char* const path_flags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                             "-merge_control_file=", "-features_dir=", "-seed_inputs="};
    const fs::path here = fs::current_path();
    bool artifact_prefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string word = (*argv)[i];
        if (i > 0 && !word.empty() && word[0] != '-') {
            word = (here / word).string();
        } else if (i > 0) {
            for (const char* flag : path_flags) {
                const std::string_view f(flag);
                if (word.starts_with(f) && word.size() > f.size() && word[f.size()] != '/')
                    word = std::string(f) + (here / word.substr(f.size())).string();
            }
            artifact_prefix = artifact_prefix || word.starts_with("-artifact_prefix=") ||
                              word.starts_with("-exact_artifact_path=");
        }
        words.push_back(word);
    }
    if (!artifact_prefix) words.insert(words.begin() + 1, "-artifact_prefix=" + here.string() + "/");
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    *argc = int(words.size());
    *argv = pointers.data();
}

void start(int* argc, char*** argv) {
    if (!folder.empty()) return;
    absolute_arguments(argc, argv);
    // No key is ever pressed: the jobs poll the keyboard, which must not
    // read the terminal that started the fuzzer.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) violated("cannot put /dev/null on standard input");
    ::close(null_fd);

    std::string pattern = (temporary_base() / "orv7-fuzz-XXXXXX").string();
    // Tables and bus folders as the program trusts them: writable by their
    // owner alone, whatever the umask the fuzzer was started with.
    ::umask(022);
    if (!::mkdtemp(pattern.data())) violated("cannot create a working folder");
    folder = pattern;
    std::atexit(remove_folder);
    // File names are relative: a name that begins with "/" is a switch.
    fs::current_path(folder);

    platform::screen().set_utf8(false);
    platform::screen().capture(&screen_sink);
    check_pauses_are_skipped();
}

}  // namespace

void violated(const char* what) {
    std::fprintf(stderr, "orv7 fuzz: invariant broken: %s\n", what);
    std::fflush(stderr);
    remove_folder();   // abort() skips the exit handlers
    std::abort();
}

const fs::path& work_dir() { return folder; }

test::TestRun& program() {
    static test::TestRun run;
    return run;
}

void fresh_program() {
    program().reset_run();
    platform::screen().reset();
    platform::reset_keys();
    console::forget_revision_report();
    platform::screen().set_utf8(false);
    platform::screen().capture(&screen_sink);
    screen_sink.clear();
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

void write_file(const std::string& name, std::string_view bytes) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) violated("cannot write a file into the working folder");
}

const hosts::ManagerTable& table_once(std::string_view text) {
    if (!table) {
        write_file("scsimgr.conf", text);
        table = hosts::read_manager_table(folder / "scsimgr.conf");
    }
    return *table;
}

void use_manager(const hosts::ManagerTable& t) { program().aspi.manager = std::make_unique<scsi::Manager>(t); }

}  // namespace orv7::fuzz

// Every target starts the same way.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orv7::fuzz::start(argc, argv);
    return 0;
}

// platform::pause_for as the fuzz targets link it: no pause at all.  The
// harness's objects come before the library on the link line, so the
// library's pause.o (which holds this one function) is never pulled in.  A
// qualified definition must match the declaration in platform/terminal.h:
// a changed signature does not compile.
void orv7::platform::pause_for(std::chrono::milliseconds) {}
