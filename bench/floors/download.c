/* Download floor: the least work a download of S-record text into the
 * emulated device's memory file can do.  One pass over the text, each
 * record decoded (count, address, data) and its checksum checked, the data
 * written at (address - BASE) into an unnamed file in OUT's folder, which
 * is then saved as the device saves its memory (as strace shows it): set
 * to its length, mode 0644, fsync, linked beside OUT, renamed over it, the
 * folder fsync'ed.  The first line (the 64-byte download header and its
 * line end) is skipped.  Memory stays small: 64 KiB in, 64 KiB out.
 *
 *   floor-download IN.s3 OUT BASE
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
#include <unistd.h>

enum { piece = 1 << 16, longest_line = 600 };

static signed char hex[256];
static char in[piece + longest_line];
static uint8_t out[piece];
static size_t out_len;
static uint64_t out_at; /* file offset of out[0] */
static int out_fd;
static uint64_t highest; /* the memory file's length: the end of the data written */

static void die(const char *what) {
    fprintf(stderr, "floor-download: %s: %s\n", what, errno ? strerror(errno) : "bad input");
    exit(1);
}

static void flush_out(void) {
    const uint8_t *p = out;
    size_t n = out_len;
    while (n > 0) {
        ssize_t w = pwrite(out_fd, p, n, (off_t)(out_at + (uint64_t)(p - out)));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("write");
        p += w;
        n -= (size_t)w;
    }
    out_at += out_len;
    out_len = 0;
}

/* Data for file offset `at`: appended to the pending piece when it follows it. */
static void put(uint64_t at, const uint8_t *data, size_t n) {
    if (out_len > 0 && (at != out_at + out_len || out_len + n > sizeof out)) flush_out();
    if (out_len == 0) out_at = at;
    memcpy(out + out_len, data, n);
    out_len += n;
    if (at + n > highest) highest = at + n;
}

static void record(const char *line, size_t length, uint32_t base) {
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) --length;
    if (length == 0) return;
    if (line[0] != 'S' || length < 4) { errno = 0; die("not an S-record"); }
    const char kind = line[1];
    if (kind < '1' || kind > '3') return; /* header, count and closing records */
    const size_t address_bytes = (size_t)(kind - '0') + 1;
    uint8_t bytes[256];
    const int hi = hex[(uint8_t)line[2]], lo = hex[(uint8_t)line[3]];
    if (hi < 0 || lo < 0) { errno = 0; die("bad count"); }
    const size_t count = (size_t)(hi << 4 | lo);
    if (count < address_bytes + 1 || length != 4 + 2 * count) { errno = 0; die("bad record length"); }
    unsigned sum = (unsigned)count;
    for (size_t i = 0; i < count; ++i) {
        const int h = hex[(uint8_t)line[4 + 2 * i]], l = hex[(uint8_t)line[5 + 2 * i]];
        if (h < 0 || l < 0) { errno = 0; die("bad hex digit"); }
        bytes[i] = (uint8_t)(h << 4 | l);
        sum += bytes[i];
    }
    if ((sum & 0xFF) != 0xFF) { errno = 0; die("bad checksum"); }
    uint32_t address = 0;
    for (size_t i = 0; i < address_bytes; ++i) address = address << 8 | bytes[i];
    if (address < base) return;
    put(address - base, bytes + address_bytes, count - address_bytes - 1);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: floor-download IN.s3 OUT BASE\n");
        return 2;
    }
    const uint32_t base = (uint32_t)strtoul(argv[3], NULL, 0);
    memset(hex, -1, sizeof hex);
    for (int i = 0; i < 10; ++i) hex['0' + i] = (signed char)i;
    for (int i = 0; i < 6; ++i) hex['A' + i] = hex['a' + i] = (signed char)(10 + i);

    const int in_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) die(argv[1]);
    char folder_name[4096], base_name[4096];
    snprintf(folder_name, sizeof folder_name, "%s", argv[2]);
    snprintf(base_name, sizeof base_name, "%s", argv[2]);
    const int folder = open(dirname(folder_name), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) die("folder");
    const char *name = basename(base_name);
    out_fd = openat(folder, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (out_fd < 0) die("O_TMPFILE");

    size_t have = 0, at = 0;
    int header = 1;
    for (;;) {
        /* Keep the unfinished line, read more behind it. */
        memmove(in, in + at, have - at);
        have -= at;
        at = 0;
        ssize_t r = read(in_fd, in + have, piece);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) die("read");
        have += (size_t)r;
        if (header) {
            const char *nl = have > 64 ? memchr(in + 64, '\n', have - 64) : NULL;
            if (!nl) {
                if (r == 0 || have > longest_line) { errno = 0; die("no header line"); }
                continue;
            }
            at = (size_t)(nl - in) + 1;
            header = 0;
        }
        for (;;) {
            const char *nl = memchr(in + at, '\n', have - at);
            if (!nl) break;
            record(in + at, (size_t)(nl - (in + at)), base);
            at = (size_t)(nl - in) + 1;
        }
        if (r == 0) {
            record(in + at, have - at, base); /* a last line without its end */
            break;
        }
        if (have - at > longest_line) { errno = 0; die("line too long"); }
    }
    flush_out();
    close(in_fd);
    if (ftruncate(out_fd, (off_t)highest) != 0) die("ftruncate");
    if (fchmod(out_fd, 0644) != 0) die("fchmod");
    if (fsync(out_fd) != 0) die("fsync");
    char self[64], temp[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", out_fd);
    snprintf(temp, sizeof temp, ".floor-%d.new", (int)getpid());
    if (linkat(AT_FDCWD, self, folder, temp, AT_SYMLINK_FOLLOW) != 0) die("linkat");
    if (renameat(folder, temp, folder, name) != 0) die("renameat");
    if (fsync(folder) != 0) die("fsync folder");
    close(out_fd);
    close(folder);
    return 0;
}
