// libiscsi, loaded only when a table names an iscsi adapter.
#pragma once

#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <string>

namespace orv7::hosts::iscsi {

// libiscsi brings libibverbs, librdmacm and libnl with it: it is loaded
// only for a table that names an iscsi adapter, never at start-up.
#define ORV7_ISCSI_FUNCTIONS(X) \
    X(iscsi_create_context) \
    X(iscsi_destroy_context) \
    X(iscsi_destroy_url) \
    X(iscsi_full_connect_async) \
    X(iscsi_get_error) \
    X(iscsi_get_fd) \
    X(iscsi_parse_full_url) \
    X(iscsi_scsi_cancel_task) \
    X(iscsi_scsi_command_async) \
    X(iscsi_service) \
    X(iscsi_set_header_digest) \
    X(iscsi_set_initiator_username_pwd) \
    X(iscsi_set_isid_random) \
    X(iscsi_set_noautoreconnect) \
    X(iscsi_set_reconnect_max_retries) \
    X(iscsi_set_session_type) \
    X(iscsi_set_targetname) \
    X(iscsi_set_timeout) \
    X(iscsi_which_events) \
    X(scsi_create_task) \
    X(scsi_free_scsi_task) \
    X(scsi_task_add_data_in_buffer) \

struct IscsiApi {
#define ORV7_ISCSI_POINTER(name) decltype(&::name) name = nullptr;
    ORV7_ISCSI_FUNCTIONS(ORV7_ISCSI_POINTER)
#undef ORV7_ISCSI_POINTER
};

// Loads the library once; an empty string when it is there, else why not.
std::string load_libiscsi();
// Its entry points, once load_libiscsi has found them all.
const IscsiApi& libiscsi();
// The library's file name, as a refusal names it.
const char* libiscsi_soname();

}  // namespace orv7::hosts::iscsi
