// Replaces the global operator new of the test binary that includes this
// (one translation unit per binary) so that the n-th allocation of a call can
// fail: set g_allocsLeft to n, run the call, read g_failed.
#pragma once

#include <stdlib.h>

#include <new>

namespace {

thread_local long g_allocsLeft = -1; // -1: no allocation fails
thread_local bool g_failed;

} // namespace

void *operator new(size_t n)
{
    if (g_allocsLeft >= 0 && g_allocsLeft-- == 0) {
        g_failed = true;
        throw std::bad_alloc();
    }
    if (void *p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
