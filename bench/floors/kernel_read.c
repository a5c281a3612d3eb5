/* Disk read floor through the kernel: the least work a /KR of an area of
 * an MO drive on an sg node into a file can do, with the program's command
 * sequence (the identity: INQUIRY and the VPD pages it lists; TEST UNIT
 * READY three times, REQUEST SENSE (255), READ CAPACITY into 256 bytes,
 * then READ(10) of BLOCKS blocks of 2048 bytes at a time from FIRST on)
 * and its file work: an unnamed file in OUT's folder (O_TMPFILE), a
 * 64-byte header, the data in 64 KiB writes, mode 0644, fsync, linked
 * beside OUT, renamed over it, the folder fsync'ed.
 *
 *   floor-kernel-read /dev/sgN OUT FIRST COUNT BLOCKS
 */
#include "kernel_sg.h"
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

enum { block = 2048, piece = 1 << 16 };

static void write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("write");
        p += w;
        n -= (size_t)w;
    }
}

int main(int argc, char **argv) {
    floor_name = "floor-kernel-read";
    if (argc != 6) {
        fprintf(stderr, "usage: floor-kernel-read /dev/sgN OUT FIRST COUNT BLOCKS\n");
        return 2;
    }
    const uint32_t first = (uint32_t)strtoul(argv[3], NULL, 0);
    const uint32_t count = (uint32_t)strtoul(argv[4], NULL, 0);
    const uint32_t per_read = (uint32_t)strtoul(argv[5], NULL, 0);
    if (per_read == 0 || per_read > piece / block || piece % (per_read * block) != 0) die("BLOCKS");

    sg_open(argv[1]);
    identity();
    test_unit_ready();
    test_unit_ready();
    test_unit_ready();
    request_sense();
    static const uint8_t capacity_cdb[10] = {0x25};
    static uint8_t capacity[256];
    sg_command(capacity_cdb, 10, capacity, (int)sizeof capacity, NULL, 0);

    char folder_name[4096];
    snprintf(folder_name, sizeof folder_name, "%s", argv[2]);
    const char *base = strrchr(argv[2], '/') ? strrchr(argv[2], '/') + 1 : argv[2];
    int folder = open(dirname(folder_name), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) die("folder");
    int out = openat(folder, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (out < 0) die("O_TMPFILE");
    uint8_t header[64];
    memset(header, ' ', sizeof header);
    write_all(out, header, sizeof header);

    static uint8_t data[piece];
    size_t held = 0;
    for (uint32_t at = 0; at < count;) {
        const uint32_t n = count - at < per_read ? count - at : per_read;
        uint8_t cdb[10] = {0x28};
        put_be(cdb + 2, first + at, 4);
        put_be(cdb + 7, n, 2);
        sg_command(cdb, 10, data + held, (int)(n * block), NULL, 0);
        held += (size_t)n * block;
        at += n;
        if (held == piece) {
            write_all(out, data, held);
            held = 0;
        }
    }
    write_all(out, data, held);
    if (fchmod(out, 0644) != 0) die("fchmod");
    if (fsync(out) != 0) die("fsync");
    char self[64], temp[4200];
    snprintf(self, sizeof self, "/proc/self/fd/%d", out);
    snprintf(temp, sizeof temp, ".floor-%d", (int)getpid());
    if (linkat(AT_FDCWD, self, folder, temp, AT_SYMLINK_FOLLOW) != 0) die("linkat");
    close(out);
    if (renameat(folder, temp, folder, base) != 0) die("renameat");
    if (fsync(folder) != 0) die("fsync folder");
    close(folder);
    return 0;
}
