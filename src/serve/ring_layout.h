// Where the fields of the TCMU mailbox and command entries lie, taken from
// the kernel's own header (linux/target_core_user.h) by a C file: the
// header's inline functions are C only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct orv7_ring_layout {
    size_t mailbox_size;
    size_t mailbox_version;
    size_t mailbox_flags;
    size_t mailbox_cmdr_off;
    size_t mailbox_cmdr_size;
    size_t mailbox_cmd_head;
    size_t mailbox_cmd_tail;
    size_t header_size;
    size_t header_len_op;
    size_t header_cmd_id;
    size_t header_uflags;
    size_t entry_size;        /* a command entry without its data pieces */
    size_t entry_iov_cnt;
    size_t entry_cdb_off;
    size_t entry_iov;
    size_t entry_scsi_status;
    size_t entry_read_len;
    size_t entry_sense;
    size_t sense_size;
    size_t iovec_size;
    size_t iovec_base;
    size_t iovec_len;
    uint32_t op_mask;
    uint32_t op_pad;
    uint32_t op_cmd;
    uint32_t op_tmr;
    uint8_t uflag_unknown_op;
    uint8_t uflag_read_len;
    uint16_t mailbox_cap_read_len;
    uint16_t mailbox_version_value;
};

extern const struct orv7_ring_layout orv7_ring_layout;

#ifdef __cplusplus
}
#endif
