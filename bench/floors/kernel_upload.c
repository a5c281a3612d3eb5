/* Upload floor through the kernel: the least work an upload (/U /F3 /FB)
 * of an ORV7 device's memory on an sg node can do, with the program's
 * command sequence (the identity: INQUIRY and the VPD pages it lists; TEST
 * UNIT READY three times, REQUEST SENSE (255), the 16-byte 0xF1 read 16
 * bytes below ODC, then 0xF1 reads of STEP bytes from 0 to LENGTH), its
 * changes to the image (the block that ends the ODC part gets the upload's
 * stamp at 0xF0 (date and time, buffer 0x20, OEM code 0, "UP A") and the
 * word at 0xFE that makes the ODC part sum to 0; the last block a word
 * there that makes the whole image sum to 0) and its file work: two
 * unnamed files (O_TMPFILE) in their folder, the S3 rows of each read (16
 * data bytes, CR LF, addresses from ADDRESS) gathered into writes of up to
 * 256 KiB (written before a read's rows would not fit), the binary (a
 * 64-byte header, then the image) in 64 KiB writes, each file's
 * write-back started after every MiB; at the end the S7 record, then each
 * file, S-records first: mode 0644, fsync, linked beside its name, renamed
 * over it, the folder fsync'ed.
 *
 *   floor-kernel-upload /dev/sgN OUT.s3 OUT.bin ADDRESS LENGTH STEP ODC
 *
 * ADDRESS is the image's first address (memory offset 0), ODC the end of
 * its ODC part.
 */
#include "kernel_sg.h"
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { piece = 1 << 16, rows_piece = 4 << 16, row_bytes = 16, row_length = 4 + 8 + 2 * row_bytes + 2 + 2 };

static char pairs[512];

struct output {
    const char *name;
    int folder, fd;
    off_t written, written_back;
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

static void create(struct output *o, const char *name) {
    static char folder_name[4096];
    snprintf(folder_name, sizeof folder_name, "%s", name);
    o->name = strrchr(name, '/') ? strrchr(name, '/') + 1 : name;
    o->folder = open(dirname(folder_name), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (o->folder < 0) die("folder");
    o->fd = openat(o->folder, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (o->fd < 0) die("O_TMPFILE");
    o->written = o->written_back = 0;
}

static void commit(struct output *o) {
    if (fchmod(o->fd, 0644) != 0) die("fchmod");
    if (fsync(o->fd) != 0) die("fsync");
    char self[64], temp[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", o->fd);
    snprintf(temp, sizeof temp, ".floor-%d-%d", (int)getpid(), o->fd);
    if (linkat(AT_FDCWD, self, o->folder, temp, AT_SYMLINK_FOLLOW) != 0) die("linkat");
    close(o->fd);
    if (renameat(o->folder, temp, o->folder, o->name) != 0) die("renameat");
    if (fsync(o->folder) != 0) die("fsync folder");
    close(o->folder);
}

static char *put_hex(char *out, uint8_t b) {
    memcpy(out, pairs + 2 * b, 2);
    return out + 2;
}

static uint8_t bcd(int v) { return (uint8_t)((v / 10) << 4 | (v % 10)); }

static uint32_t word_sum(const uint8_t *p, uint32_t n) {
    uint32_t s = 0;
    for (uint32_t i = 0; i + 1 < n; i += 2) s += (uint32_t)p[i] << 8 | p[i + 1];
    return s;
}

/* The word at 0xFE of the block that makes SUM_BEFORE and the block sum to 0. */
static void fix_word(uint8_t *block, uint32_t n, uint32_t sum_before) {
    block[0xFE] = block[0xFF] = 0;
    const uint16_t fix = (uint16_t)(0u - (word_sum(block, n) + sum_before));
    block[0xFE] = (uint8_t)(fix >> 8);
    block[0xFF] = (uint8_t)fix;
}

static void read_memory(uint32_t at, uint8_t *into, uint32_t length) {
    uint8_t cdb[10] = {0xF1, 0};
    put_be(cdb + 2, at, 4);
    put_be(cdb + 6, length, 3);
    sg_command(cdb, 10, into, (int)length, NULL, 0);
}

int main(int argc, char **argv) {
    floor_name = "floor-kernel-upload";
    if (argc != 8) {
        fprintf(stderr, "usage: floor-kernel-upload /dev/sgN OUT.s3 OUT.bin ADDRESS LENGTH STEP ODC\n");
        return 2;
    }
    uint32_t address = (uint32_t)strtoul(argv[4], NULL, 0);
    const uint32_t length = (uint32_t)strtoul(argv[5], NULL, 0);
    const uint32_t step = (uint32_t)strtoul(argv[6], NULL, 0);
    const uint32_t odc = (uint32_t)strtoul(argv[7], NULL, 0);
    const uint32_t first = address;
    if (step == 0 || step % row_bytes != 0 || piece % step != 0 || length % row_bytes != 0) die("STEP or LENGTH");
    static const char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        pairs[2 * b] = digits[b >> 4];
        pairs[2 * b + 1] = digits[b & 15];
    }

    sg_open(argv[1]);
    identity();
    test_unit_ready();
    test_unit_ready();
    test_unit_ready();
    request_sense();
    uint8_t stamp[16];
    read_memory(odc - first - 16, stamp, sizeof stamp);
    const time_t now = time(NULL);
    struct tm clock;
    localtime_r(&now, &clock);
    const int year = clock.tm_year + 1900;
    const uint8_t stamp_bytes[14] = {bcd(year / 100), bcd(year % 100), bcd(clock.tm_mon + 1), bcd(clock.tm_mday),
                                     bcd(clock.tm_hour), bcd(clock.tm_min), bcd(clock.tm_sec), 0x20, 0, 0,
                                     'U', 'P', ' ', 'A'};
    uint32_t odc_sum = 0, image_sum = 0;

    static struct output srec, bin;
    create(&srec, argv[2]);
    create(&bin, argv[3]);
    char header[64];
    memset(header, ' ', sizeof header);
    memcpy(header, "DOWNLOAD", 8);
    write_all(&bin, header, sizeof header);

    static uint8_t image[piece];
    static char rows[rows_piece + piece / row_bytes * row_length + 16];
    size_t rows_held = 0;   /* gathered in rows[] */
    size_t held = 0;
    for (uint32_t at = 0; at < length;) {
        const uint32_t n = length - at < step ? length - at : step;
        uint8_t *data = image + held;
        read_memory(at, data, n);
        const uint32_t block_address = first + at;
        if (block_address == odc - n) {
            memcpy(data + 0xF0, stamp_bytes, sizeof stamp_bytes);
            fix_word(data, n, odc_sum);
        }
        if (at + n == length) fix_word(data, n, image_sum);
        const uint32_t s = word_sum(data, n);
        if (block_address < odc) odc_sum += s;
        image_sum += s;
        const size_t most = n / row_bytes * row_length + 16;
        if (rows_held + most > rows_piece) {
            write_all(&srec, rows, rows_held);
            rows_held = 0;
        }
        char *out = rows + rows_held;
        for (uint32_t off = 0; off < n; off += row_bytes, address += row_bytes) {
            memcpy(out, "S315", 4);
            out += 4;
            unsigned sum = 0x15;
            for (int k = 3; k >= 0; --k) {
                const uint8_t b = (uint8_t)(address >> (8 * k));
                out = put_hex(out, b);
                sum += b;
            }
            for (int k = 0; k < row_bytes; ++k) {
                out = put_hex(out, data[off + (uint32_t)k]);
                sum += data[off + (uint32_t)k];
            }
            out = put_hex(out, (uint8_t)~sum);
            *out++ = '\r';
            *out++ = '\n';
        }
        at += n;
        if (at == length) {
            /* The closing record goes out with the last rows. */
            static const char closing[] = "S70500000000FA\r\n";
            memcpy(out, closing, sizeof closing - 1);
            out += sizeof closing - 1;
        }
        rows_held = (size_t)(out - rows);
        if (rows_held >= rows_piece) {
            write_all(&srec, rows, rows_held);
            rows_held = 0;
        }
        held += n;
        if (held == piece || at == length) {
            write_all(&bin, image, held);
            held = 0;
        }
    }
    if (rows_held > 0) write_all(&srec, rows, rows_held);
    commit(&srec);
    commit(&bin);
    return 0;
}
