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

static void sg_command(const uint8_t *cdb, int cdb_length, uint8_t *in, int in_length,
                       const uint8_t *out, int out_length);

/* The program asks a node it opens who answers (INQUIRY, 36 bytes) before
 * the job's first command. */
static void inquiry(void) {
    static const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    static uint8_t answer[36];
    sg_command(cdb, 6, answer, (int)sizeof answer, NULL, 0);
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
