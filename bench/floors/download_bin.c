/* Binary download floor: the least work a download of a binary image into
 * the emulated device's memory file can do, with the same file work as the
 * program and its device (as strace shows them): the input read in 64 KiB
 * pieces, its 64-byte header left out, the image written in 64 KiB pieces
 * at their offsets into an unnamed file in OUT's folder; the 50 ms pause
 * before the commit; then the device's all-or-nothing save: the file set
 * to its length, mode 0644, fsync, linked beside OUT, renamed over it, the
 * folder fsync'ed.  Memory stays small: 64 KiB.
 *
 *   floor-download-bin IN.bin OUT
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { piece = 1 << 16, header = 64 };

static uint8_t in[piece];
static uint8_t out[piece];

static void die(const char *what) {
    fprintf(stderr, "floor-download-bin: %s: %s\n", what, strerror(errno));
    exit(1);
}

static size_t read_some(int fd, uint8_t *p, size_t n) {
    for (;;) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) die("read");
        return (size_t)r;
    }
}

static void write_at(int fd, const uint8_t *p, size_t n, off_t at) {
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("write");
        p += w;
        n -= (size_t)w;
        at += w;
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: floor-download-bin IN.bin OUT\n");
        return 2;
    }
    char folder_name[4096], base_name[4096];
    snprintf(folder_name, sizeof folder_name, "%s", argv[2]);
    snprintf(base_name, sizeof base_name, "%s", argv[2]);
    const int folder = open(dirname(folder_name), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) die("folder");
    const char *name = basename(base_name);
    const int input = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (input < 0) die(argv[1]);
    const int memory = openat(folder, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (memory < 0) die("O_TMPFILE");

    /* The image follows the header: out gathers it in 64 KiB pieces of the
     * memory file. */
    uint64_t position = 0; /* in the input */
    size_t held = 0;
    off_t at = 0;
    for (;;) {
        const size_t got = read_some(input, in, sizeof in);
        if (got == 0) break;
        size_t from = 0;
        if (position < header) from = header - position < got ? (size_t)(header - position) : got;
        position += got;
        while (from < got) {
            size_t n = got - from;
            if (n > sizeof out - held) n = sizeof out - held;
            memcpy(out + held, in + from, n);
            held += n;
            from += n;
            if (held == sizeof out) {
                write_at(memory, out, held, at);
                at += (off_t)held;
                held = 0;
            }
        }
    }
    if (held > 0) write_at(memory, out, held, at);
    at += (off_t)held;
    close(input);

    const struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, NULL);

    if (ftruncate(memory, at) != 0) die("ftruncate");
    if (fchmod(memory, 0644) != 0) die("fchmod");
    if (fsync(memory) != 0) die("fsync");
    char self[64], temp[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", memory);
    snprintf(temp, sizeof temp, ".floor-%d.new", (int)getpid());
    if (linkat(AT_FDCWD, self, folder, temp, AT_SYMLINK_FOLLOW) != 0) die("linkat");
    if (renameat(folder, temp, folder, name) != 0) die("renameat");
    if (fsync(folder) != 0) die("fsync folder");
    close(memory);
    close(folder);
    return 0;
}
