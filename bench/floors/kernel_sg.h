/* Shared by the kernel floors: one SCSI command through an sg node with
 * libsgutils2's pass-through, one object for the whole run (cleared
 * between commands), a good status or the floor ends. */
#ifndef KERNEL_SG_H
#define KERNEL_SG_H
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <scsi/sg_pt.h>

static struct sg_pt_base *sg_pt;
static const char *floor_name = "floor";

static void die(const char *what) {
    fprintf(stderr, "%s: %s: %s\n", floor_name, what, errno ? strerror(errno) : "bad input");
    exit(1);
}

static void sg_open(const char *device) {
    int fd = scsi_pt_open_device(device, false, 0);
    if (fd < 0) {
        errno = -fd;
        die(device);
    }
    sg_pt = construct_scsi_pt_obj_with_fd(fd, 0);
    if (!sg_pt) die("construct_scsi_pt_obj_with_fd");
}

/* IN > 0: data in; OUT > 0: data out (at most one of them). */
static void sg_command(const uint8_t *cdb, int cdb_length, uint8_t *in, int in_length,
                       const uint8_t *out, int out_length) {
    uint8_t sense[32];
    clear_scsi_pt_obj(sg_pt);
    set_scsi_pt_cdb(sg_pt, cdb, cdb_length);
    set_scsi_pt_sense(sg_pt, sense, (int)sizeof sense);
    if (in_length > 0) set_scsi_pt_data_in(sg_pt, in, in_length);
    if (out_length > 0) set_scsi_pt_data_out(sg_pt, out, out_length);
    int rc = do_scsi_pt(sg_pt, -1, 60, 0);
    if (rc != 0 || get_scsi_pt_result_category(sg_pt) != SCSI_PT_RESULT_GOOD) {
        fprintf(stderr, "%s: command %02X: pass-through %d, category %d, status %d\n", floor_name,
                cdb[0], rc, get_scsi_pt_result_category(sg_pt), get_scsi_pt_status_response(sg_pt));
        exit(1);
    }
}

/* The identity the program asks a node for before the job's first command:
 * the standard INQUIRY (36 bytes), the list of VPD pages (252 bytes), then
 * the unit serial number (0x80) and device identification (0x83) pages
 * when the list names them. */
static void identity(void) {
    static const uint8_t standard[6] = {0x12, 0, 0, 0, 36, 0};
    static uint8_t answer[252];
    sg_command(standard, 6, answer, 36, NULL, 0);
    uint8_t cdb[6] = {0x12, 0x01, 0x00, 0, 252, 0};
    sg_command(cdb, 6, answer, (int)sizeof answer, NULL, 0);
    const int moved = (int)sizeof answer - get_scsi_pt_resid(sg_pt);
    int listed_serial = 0, listed_id = 0;
    if (moved >= 4 && answer[1] == 0x00) {
        const int length = answer[2] << 8 | answer[3];
        for (int i = 4; i < 4 + length && i < moved; ++i) {
            listed_serial |= answer[i] == 0x80;
            listed_id |= answer[i] == 0x83;
        }
    }
    if (listed_serial) {
        cdb[2] = 0x80;
        sg_command(cdb, 6, answer, (int)sizeof answer, NULL, 0);
    }
    if (listed_id) {
        cdb[2] = 0x83;
        sg_command(cdb, 6, answer, (int)sizeof answer, NULL, 0);
    }
}

static void test_unit_ready(void) {
    static const uint8_t cdb[6] = {0x00};
    sg_command(cdb, 6, NULL, 0, NULL, 0);
}

static void request_sense(void) {
    static const uint8_t cdb[6] = {0x03, 0, 0, 0, 0xFF, 0};
    static uint8_t answer[255];
    sg_command(cdb, 6, answer, (int)sizeof answer, NULL, 0);
}

static void put_be(uint8_t *at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = (uint8_t)(value >> (8 * (bytes - 1 - i)));
}
#endif
