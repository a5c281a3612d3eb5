// Preloaded into the program by the tests: the first allocation by `new`
// after the file named by ORV7_FAIL_NEW_AFTER appears throws std::bad_alloc,
// as a memory limit would strike at an unforeseen point; the rest succeed.
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {

void* allocate(std::size_t size) {
    static const char* const trigger = std::getenv("ORV7_FAIL_NEW_AFTER");
    static bool fired = false;
    if (trigger && !fired && ::access(trigger, F_OK) == 0) {
        fired = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
