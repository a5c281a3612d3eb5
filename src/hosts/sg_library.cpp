#include "hosts/sg_library.h"

#include <dlfcn.h>

namespace orv7::hosts {

namespace {

struct Loaded {
    SgLibrary api;
    std::string problem;   // empty once every routine was found
};

const Loaded& loaded() {
    static const Loaded library = [] {
        Loaded l;
        void* handle = ::dlopen(ORV7_SGUTILS2_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            l.problem = std::string(ORV7_SGUTILS2_SONAME " cannot be loaded: ") + (why ? why : "no reason given");
            return l;
        }
#define ORV7_SGUTILS2_LOAD(name)                                                  \
    l.api.name = reinterpret_cast<decltype(l.api.name)>(::dlsym(handle, #name)); \
    if (!l.api.name && l.problem.empty()) l.problem = ORV7_SGUTILS2_SONAME " lacks " #name;
        ORV7_SGUTILS2_FUNCTIONS(ORV7_SGUTILS2_LOAD)
#undef ORV7_SGUTILS2_LOAD
        return l;
    }();
    return library;
}

}  // namespace

const SgLibrary* sg_library() {
    const Loaded& l = loaded();
    return l.problem.empty() ? &l.api : nullptr;
}

std::string sg_library_problem() { return loaded().problem; }

}  // namespace orv7::hosts
