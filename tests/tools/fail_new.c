/* Preloaded into the program by the tests: the first allocation after the
 * file named by ORV7_FAIL_NEW_AFTER appears fails, as a memory limit would
 * strike at an unforeseen point; the rest succeed.  It takes the place of
 * malloc, which `new` calls whether the C++ runtime is linked in or shared
 * (a preloaded `operator new` would not reach a program that carries its
 * own), so `new` throws std::bad_alloc there as it does when memory runs
 * out.  C, with nothing of the C++ runtime in it. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);

void *malloc(size_t size) {
    static const char *trigger;
    static int looked, fired;
    if (!looked) {
        trigger = getenv("ORV7_FAIL_NEW_AFTER");
        looked = 1;
    }
    if (trigger && !fired && access(trigger, F_OK) == 0) {
        fired = 1;
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
