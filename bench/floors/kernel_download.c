/* Download floor through the kernel: the least work a binary download (/D
 * of a download file) into an ORV7 device on an sg node can do, the
 * program's command sequence and nothing else.  The file is read whole (64
 * KiB reads) and its 16-bit word sum checked, as the program does; then
 * the identity (INQUIRY and the VPD pages it lists), TEST UNIT READY twice
 * and REQUEST SENSE (255), WRITE BUFFER mode 5 buffer 0x20 of the 64-byte
 * header at offset 0, the image in blocks of STEP bytes at offsets 64, 64
 * + STEP, ..., a 50 ms pause and the closing zero-length WRITE BUFFER
 * (buffer 0) that commits.
 *
 *   floor-kernel-download /dev/sgN FILE STEP
 */
#include "kernel_sg.h"
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

enum { header_length = 64, most = 64 << 20 };

static void write_buffer(uint8_t id, uint32_t offset, const uint8_t *data, uint32_t length) {
    uint8_t cdb[10] = {0x3B, 0x05, id};
    put_be(cdb + 3, offset, 3);
    put_be(cdb + 6, length, 3);
    sg_command(cdb, 10, NULL, 0, data, (int)length);
}

int main(int argc, char **argv) {
    floor_name = "floor-kernel-download";
    if (argc != 4) {
        fprintf(stderr, "usage: floor-kernel-download /dev/sgN FILE STEP\n");
        return 2;
    }
    const uint32_t step = (uint32_t)strtoul(argv[3], NULL, 0);
    if (step == 0) die("STEP");

    int in = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (in < 0) die(argv[2]);
    static uint8_t file[most];
    size_t size = 0;
    for (;;) {
        ssize_t r = read(in, file + size, size + 65536 <= most ? 65536 : most - size);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) die("read");
        if (r == 0) break;
        size += (size_t)r;
        if (size == most) { errno = 0; die("file too large"); }
    }
    close(in);
    if (size <= header_length || size % 2 != 0) { errno = 0; die("not a download file"); }
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i += 2) sum += (uint32_t)file[i] << 8 | file[i + 1];
    if ((sum & 0xFFFF) != 0) { errno = 0; die("the header and image do not sum to 0"); }

    sg_open(argv[1]);
    identity();
    test_unit_ready();
    test_unit_ready();
    request_sense();
    /* ---- reservation ---------------------------------------------------
     * The identity above is what the program asks today.  The reservation
     * it is to take before a job on sg (issue 29: RESERVE, and its release
     * after the commit) goes here and after the commit once it sends
     * them, in its order. */
    write_buffer(0x20, 0, file, header_length);
    for (size_t at = header_length; at < size; at += step) {
        const uint32_t n = (uint32_t)(size - at < step ? size - at : step);
        write_buffer(0x20, (uint32_t)at, file + at, n);
    }
    const struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, NULL);
    write_buffer(0x00, 0, NULL, 0);
    return 0;
}
