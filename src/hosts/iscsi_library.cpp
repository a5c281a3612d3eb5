/*
 * Binds libiscsi's functions at run time into one pointer table, which callers reach through
 * libiscsi() after a successful load.
 */
#include "hosts/iscsi_library.h"

#include <dlfcn.h>

namespace orv7::hosts::iscsi {

namespace {

// Stays null unless every symbol was found; libiscsi() dereferences it unchecked.
const IscsiApi* lib = nullptr;

}  // namespace

std::string load_libiscsi() {
    // Static initialisation runs this once, even with concurrent callers; a failure is remembered,
    // not retried.
    static std::string problem = [] {
        void* handle = ::dlopen(ORV7_LIBISCSI_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            return std::string(why ? why : "cannot be loaded");
        }
        static IscsiApi api;
// Returns from the enclosing lambda at the first missing symbol, before lib is set.
#define ORV7_ISCSI_LOAD(name)                                                         \
    api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle, #name));          \
    if (!api.name) return std::string(ORV7_LIBISCSI_SONAME " lacks " #name);
        ORV7_ISCSI_FUNCTIONS(ORV7_ISCSI_LOAD)
#undef ORV7_ISCSI_LOAD
        lib = &api;
        return std::string();
    }();
    return problem;
}

const IscsiApi& libiscsi() { return *lib; }

const char* libiscsi_soname() { return ORV7_LIBISCSI_SONAME; }

}  // namespace orv7::hosts::iscsi
