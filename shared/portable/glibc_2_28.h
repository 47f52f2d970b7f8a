// Forced into the one translation unit of every module (`-include`) in a portable build
// (SORVANE_PORTABLE=ON, the wheels): modules built on a newer glibc must load on glibc 2.28
// (manylinux_2_28).
//
// libstdc++ is linked statically, so besides libgcc_s's unwinder only glibc's symbols are looked
// up at load time, and each must exist in 2.28 under the version the module asks for. A reference
// binds to the newest version of the build's glibc, so:
// - the timed waits of std::condition_variable would use pthread_cond_clockwait (glibc 2.30):
//   without it the headers wait with pthread_cond_timedwait on the system clock, as libstdc++
//   does on older glibc;
// - functions that moved or gained a version since 2.28 (the pthread functions moved into libc
//   in 2.34; pow, exp and log got faster versions with the same results in 2.29) are bound to
//   their first version: calls from this file directly, and calls from the static libstdc++
//   through the linker's --wrap=<name> (listed in CMakeLists.txt), which sends them to
//   __wrap_<name> here;
// - glibc 2.32's __libc_single_threaded, which libstdc++ reads to skip atomic operations, is
//   defined here as 0 ("maybe threaded": atomic operations always, correct everywhere);
// - std::random_device's arc4random (glibc 2.36, never called by the modules) reads getrandom
//   (2.25) instead.
#pragma once

#if !__has_include(<bits/c++config.h>)
#error "a portable build links libstdc++ statically: build with GCC's C++ library"
#endif
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK

#include <cerrno>
#include <cstdint>
#include <pthread.h>
#include <sys/random.h>

#if defined(__x86_64__)
#define SORVANE_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define SORVANE_GLIBC_BASE "GLIBC_2.17"
#else
#error "a portable build knows the first glibc symbol version of x86_64 and aarch64 only"
#endif

__asm__(".symver pow,pow@" SORVANE_GLIBC_BASE);
__asm__(".symver exp,exp@" SORVANE_GLIBC_BASE);
__asm__(".symver log,log@" SORVANE_GLIBC_BASE);

// __wrap_<name>: <name> at its first version (the declared sorvane_first_<name> is bound to it).
#define SORVANE_FIRST_VERSION(result, name, params, args)                                  \
    extern "C" result sorvane_first_##name params;                                         \
    __asm__(".symver sorvane_first_" #name "," #name "@" SORVANE_GLIBC_BASE);              \
    extern "C" result __wrap_##name params { return sorvane_first_##name args; }

SORVANE_FIRST_VERSION(int, pthread_create,
                      (pthread_t * thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument),
                      (thread, attributes, start, argument))
SORVANE_FIRST_VERSION(int, pthread_join, (pthread_t thread, void** result), (thread, result))
SORVANE_FIRST_VERSION(int, pthread_detach, (pthread_t thread), (thread))
SORVANE_FIRST_VERSION(int, pthread_once, (pthread_once_t * once, void (*run)()), (once, run))
SORVANE_FIRST_VERSION(int, pthread_key_create, (pthread_key_t * key, void (*destroy)(void*)), (key, destroy))
SORVANE_FIRST_VERSION(int, __pthread_key_create, (pthread_key_t * key, void (*destroy)(void*)), (key, destroy))
SORVANE_FIRST_VERSION(int, pthread_key_delete, (pthread_key_t key), (key))
SORVANE_FIRST_VERSION(void*, pthread_getspecific, (pthread_key_t key), (key))
SORVANE_FIRST_VERSION(int, pthread_setspecific, (pthread_key_t key, const void* value), (key, value))
#undef SORVANE_FIRST_VERSION

extern "C" {
char __libc_single_threaded = 0;

std::uint32_t __wrap_arc4random() {
    std::uint32_t value = 0;
    while (getrandom(&value, sizeof value, 0) < 0 && errno == EINTR) {
    }
    return value;
}
}
