/* iSCSI disk-read floor: the least work reading an area of an iSCSI LUN
 * into a file can do.  One login, then READ(10) commands of BLOCKS_PER
 * blocks each (the last one shorter), every block read once, written in
 * order behind a 64-byte header into a file beside OUT, flushed with
 * fsync() and renamed over OUT, as the program does (which also starts the
 * file's write-back after every MiB written).
 *
 *   floor-iscsi-read URL LBA BLOCKS BLOCKS_PER OUT
 *   (URL: iscsi://host:port/iqn/lun; the block length comes from READ CAPACITY(10))
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

static void die(const char *what, const char *why) {
    fprintf(stderr, "floor-iscsi-read: %s: %s\n", what, why);
    exit(1);
}

static off_t written, written_back;

static void write_all(int fd, const void *data, size_t n) {
    const char *p = data;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("write", strerror(errno));
        p += w;
        n -= (size_t)w;
        written += w;
    }
    if (written - written_back >= (1 << 20)) {
        sync_file_range(fd, written_back, written - written_back, SYNC_FILE_RANGE_WRITE);
        written_back = written;
    }
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: floor-iscsi-read URL LBA BLOCKS BLOCKS_PER OUT\n");
        return 2;
    }
    uint32_t lba = (uint32_t)strtoul(argv[2], NULL, 0);
    uint32_t left = (uint32_t)strtoul(argv[3], NULL, 0);
    const uint32_t per = (uint32_t)strtoul(argv[4], NULL, 0);
    if (per == 0 || per > 0xFFFF) die(argv[4], "blocks per command out of range");

    struct iscsi_context *ctx = iscsi_create_context("iqn.2026-01.bench.orv7dl:floor");
    if (!ctx) die("iscsi", "no context");
    struct iscsi_url *url = iscsi_parse_full_url(ctx, argv[1]);
    if (!url) die(argv[1], iscsi_get_error(ctx));
    iscsi_set_targetname(ctx, url->target);
    iscsi_set_session_type(ctx, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    if (iscsi_full_connect_sync(ctx, url->portal, url->lun) != 0) die("login", iscsi_get_error(ctx));
    const int lun = url->lun;

    struct scsi_task *task = iscsi_readcapacity10_sync(ctx, lun, 0, 0);
    if (!task || task->status != SCSI_STATUS_GOOD) die("READ CAPACITY", iscsi_get_error(ctx));
    struct scsi_readcapacity10 *cap = scsi_datain_unmarshall(task);
    if (!cap) die("READ CAPACITY", "cannot unmarshall");
    const uint32_t block_length = cap->block_size;
    scsi_free_scsi_task(task);

    char temp[4096];
    snprintf(temp, sizeof temp, "%s.tmp-XXXXXX", argv[5]);
    const int out = mkostemp(temp, O_CLOEXEC);
    if (out < 0) die(temp, strerror(errno));
    char header[64];
    memset(header, ' ', sizeof header);
    memcpy(header, "DOWNLOAD", 8);
    write_all(out, header, sizeof header);

    while (left > 0) {
        const uint32_t n = left < per ? left : per;
        task = iscsi_read10_sync(ctx, lun, lba, n * block_length, (int)block_length, 0, 0, 0, 0, 0);
        if (!task || task->status != SCSI_STATUS_GOOD) die("READ(10)", iscsi_get_error(ctx));
        if (task->datain.size != (int)(n * block_length)) die("READ(10)", "short data");
        write_all(out, task->datain.data, (size_t)task->datain.size);
        scsi_free_scsi_task(task);
        lba += n;
        left -= n;
    }
    if (fsync(out) != 0) die("fsync", strerror(errno));
    if (close(out) != 0) die("close", strerror(errno));
    if (rename(temp, argv[5]) != 0) die("rename", strerror(errno));

    iscsi_logout_sync(ctx);
    iscsi_destroy_url(url);
    iscsi_destroy_context(ctx);
    return 0;
}
