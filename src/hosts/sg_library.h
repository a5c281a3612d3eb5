// libsgutils2 (the SCSI pass-through and its sense and identity words),
// loaded when a run first needs it: a run on the emulated bus or over
// iSCSI that meets no failure never maps it, and so starts without its
// relocations.
#pragma once

#include <scsi/sg_lib.h>
#include <scsi/sg_pt.h>

#include <string>

namespace orv7::hosts {

#define ORV7_SGUTILS2_FUNCTIONS(X) \
    X(clear_scsi_pt_obj)            \
    X(construct_scsi_pt_obj_with_fd) \
    X(destruct_scsi_pt_obj)         \
    X(do_scsi_pt)                   \
    X(get_scsi_pt_os_err)           \
    X(get_scsi_pt_resid)            \
    X(get_scsi_pt_result_category)  \
    X(get_scsi_pt_sense_len)        \
    X(get_scsi_pt_status_response)  \
    X(get_scsi_pt_transport_err)    \
    X(scsi_pt_open_flags)           \
    X(set_scsi_pt_cdb)              \
    X(set_scsi_pt_data_in)          \
    X(set_scsi_pt_data_out)         \
    X(set_scsi_pt_sense)            \
    X(sg_err_category_sense)        \
    X(sg_get_asc_ascq_str)          \
    X(sg_get_pdt_str)               \
    X(sg_get_scsi_status_str)       \
    X(sg_get_sense_key_str)         \
    X(sg_scsi_normalize_sense)      \
    X(sg_vpd_dev_id_iter)

// The library's routines that the program calls, by their own names.
struct SgLibrary {
#define ORV7_SGUTILS2_POINTER(name) decltype(&::name) name = nullptr;
    ORV7_SGUTILS2_FUNCTIONS(ORV7_SGUTILS2_POINTER)
#undef ORV7_SGUTILS2_POINTER
};

// Loaded on the first call; null when it cannot be (sg_library_problem()
// then says why, in the loader's words).
const SgLibrary* sg_library();
std::string sg_library_problem();

}  // namespace orv7::hosts
