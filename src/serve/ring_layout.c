/*
 * Fills one constant table at compile time with the sizes, byte offsets and operation codes that
 * the C++ ring code needs to find fields in raw mapped memory, so process_ring() depends on this
 * table and not on the kernel's struct types.
 */
#include "serve/ring_layout.h"

#include <linux/target_core_user.h>

/* The req and rsp members share the same bytes of a command entry, so the request offsets here
   overlap those of the status and sense. Code that uses both must finish reading the request
   before it writes a response. */
const struct orv7_ring_layout orv7_ring_layout = {
    .mailbox_size = sizeof(struct tcmu_mailbox),
    .mailbox_version = offsetof(struct tcmu_mailbox, version),
    .mailbox_flags = offsetof(struct tcmu_mailbox, flags),
    .mailbox_cmdr_off = offsetof(struct tcmu_mailbox, cmdr_off),
    .mailbox_cmdr_size = offsetof(struct tcmu_mailbox, cmdr_size),
    .mailbox_cmd_head = offsetof(struct tcmu_mailbox, cmd_head),
    .mailbox_cmd_tail = offsetof(struct tcmu_mailbox, cmd_tail),
    .header_size = sizeof(struct tcmu_cmd_entry_hdr),
    .header_len_op = offsetof(struct tcmu_cmd_entry_hdr, len_op),
    .header_cmd_id = offsetof(struct tcmu_cmd_entry_hdr, cmd_id),
    .header_uflags = offsetof(struct tcmu_cmd_entry_hdr, uflags),
    .entry_size = sizeof(struct tcmu_cmd_entry),
    .entry_iov_cnt = offsetof(struct tcmu_cmd_entry, req.iov_cnt),
    .entry_cdb_off = offsetof(struct tcmu_cmd_entry, req.cdb_off),
    .entry_iov = offsetof(struct tcmu_cmd_entry, req.iov),
    .entry_scsi_status = offsetof(struct tcmu_cmd_entry, rsp.scsi_status),
    .entry_sense = offsetof(struct tcmu_cmd_entry, rsp.sense_buffer),
    .sense_size = TCMU_SENSE_BUFFERSIZE,
    .iovec_size = sizeof(struct iovec),
    .iovec_base = offsetof(struct iovec, iov_base),
    .iovec_len = offsetof(struct iovec, iov_len),
    .op_mask = TCMU_OP_MASK,
    .op_pad = TCMU_OP_PAD,
    .op_cmd = TCMU_OP_CMD,
    .op_tmr = TCMU_OP_TMR,
    .uflag_unknown_op = TCMU_UFLAG_UNKNOWN_OP,
    .mailbox_version_value = TCMU_MAILBOX_VERSION,
};
