/* Upload floor: the least work an upload of a memory image into S3 records
 * and a binary file can do.  The image is read in 64 KiB pieces; each piece
 * goes to the binary file (behind a 64-byte header) and, as rows of 16 data
 * bytes ("S315", address, data, checksum, CR LF), to the S-record file,
 * which ends with an S7 record.  Both are written as the program writes them
 * (as strace shows it): each an unnamed file in its folder, its write-back
 * started after every MiB written, so that the flush at the end has less
 * left to do; then mode 0644 and fsync for each, each linked beside its
 * final name, both renamed over them, and the folders fsync'ed.
 *
 *   floor-upload IMAGE OUT.s3 OUT.bin ADDRESS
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

enum { piece = 1 << 16, row_bytes = 16, row_length = 4 + 8 + 2 * row_bytes + 2 + 2 };

static uint8_t image[piece];
static char rows[piece / row_bytes * row_length];
static char pairs[512];

static void die(const char *what) {
    fprintf(stderr, "floor-upload: %s: %s\n", what, errno ? strerror(errno) : "bad input");
    exit(1);
}

struct output {
    int fd, folder;
    off_t written, written_back;
    char name[4096], temp[64];
};

static void write_all(struct output *o, const void *data, size_t n) {
    const char *p = data;
    while (n > 0) {
        ssize_t w = write(o->fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("write");
        p += w;
        n -= (size_t)w;
        o->written += w;
    }
    if (o->written - o->written_back >= (1 << 20)) {
        sync_file_range(o->fd, o->written_back, o->written - o->written_back, SYNC_FILE_RANGE_WRITE);
        o->written_back = o->written;
    }
}

static char *put_hex(char *out, uint8_t b) {
    memcpy(out, pairs + 2 * b, 2);
    return out + 2;
}

static void create_beside(struct output *o, const char *name) {
    char folder_name[4096];
    snprintf(folder_name, sizeof folder_name, "%s", name);
    snprintf(o->name, sizeof o->name, "%s", name);
    o->folder = open(dirname(folder_name), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (o->folder < 0) die("folder");
    o->fd = openat(o->folder, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (o->fd < 0) die("O_TMPFILE");
    o->written = o->written_back = 0;
}

/* Flushed and linked under a hidden name beside the final one. */
static void link_beside(struct output *o, int k) {
    if (fchmod(o->fd, 0644) != 0) die("fchmod");
    if (fsync(o->fd) != 0) die("fsync");
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", o->fd);
    snprintf(o->temp, sizeof o->temp, ".floor-%d-%d.new", (int)getpid(), k);
    if (linkat(AT_FDCWD, self, o->folder, o->temp, AT_SYMLINK_FOLLOW) != 0) die("linkat");
}

static void rename_over(struct output *o) {
    char base_name[4096];
    snprintf(base_name, sizeof base_name, "%s", o->name);
    if (renameat(o->folder, o->temp, o->folder, basename(base_name)) != 0) die("renameat");
}

static void finish(struct output *o) {
    if (fsync(o->folder) != 0) die("fsync folder");
    if (close(o->fd) != 0) die("close");
    close(o->folder);
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: floor-upload IMAGE OUT.s3 OUT.bin ADDRESS\n");
        return 2;
    }
    uint32_t address = (uint32_t)strtoul(argv[4], NULL, 0);
    static const char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        pairs[2 * b] = digits[b >> 4];
        pairs[2 * b + 1] = digits[b & 15];
    }

    const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) die(argv[1]);
    static struct output srec, bin;
    create_beside(&srec, argv[2]);
    create_beside(&bin, argv[3]);

    char header[64];
    memset(header, ' ', sizeof header);
    memcpy(header, "DOWNLOAD", 8);
    write_all(&bin, header, sizeof header);

    for (;;) {
        size_t got = 0;
        while (got < sizeof image) {
            ssize_t r = read(in, image + got, sizeof image - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) die("read");
            if (r == 0) break;
            got += (size_t)r;
        }
        if (got == 0) break;
        if (got % row_bytes != 0) { errno = 0; die("image is not whole rows"); }
        write_all(&bin, image, got);
        char *out = rows;
        for (size_t off = 0; off < got; off += row_bytes, address += row_bytes) {
            memcpy(out, "S315", 4);
            out += 4;
            unsigned sum = 0x15;
            for (int k = 3; k >= 0; --k) {
                const uint8_t b = (uint8_t)(address >> (8 * k));
                out = put_hex(out, b);
                sum += b;
            }
            for (int k = 0; k < row_bytes; ++k) {
                out = put_hex(out, image[off + (size_t)k]);
                sum += image[off + (size_t)k];
            }
            out = put_hex(out, (uint8_t)~sum);
            *out++ = '\r';
            *out++ = '\n';
        }
        write_all(&srec, rows, (size_t)(out - rows));
        if (got < sizeof image) break;
    }
    static const char closing[] = "S70500000000FA\r\n";
    write_all(&srec, closing, sizeof closing - 1);
    link_beside(&srec, 0);
    link_beside(&bin, 1);
    rename_over(&srec);
    rename_over(&bin);
    finish(&srec);
    finish(&bin);
    close(in);
    return 0;
}
