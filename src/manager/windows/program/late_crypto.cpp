/* libcrypto loaded when the program first needs it instead of at its start.
 *
 * libcrypto is the largest library the program would load before main (the
 * most relocations of all), yet the windows need it only for certificate
 * details and random numbers, and the middleware's start loads it anyway on
 * its own thread, beside GTK's start. So the program defines the libcrypto
 * functions it calls itself, each a jump through a slot; a slot first points
 * at a stub that opens libcrypto (already loaded by then, normally), fills
 * every slot from it and jumps on. The link then needs libcrypto no more
 * and drops it (--as-needed). x86-64 System V only. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

extern "C" void KoLateCryptoBind();

// The jump, the first-call stub and the slot of one function. The stub keeps
// the argument registers (the integer ones, the vector ones and the
// vector-count register of variadic calls) across the binding.
#define KO_LATE_CRYPTO(name)                                                                       \
    asm(".text\n"                                                                                  \
        ".globl " #name "\n"                                                                       \
        ".hidden " #name "\n"                                                                      \
        ".type " #name ",@function\n" #name ":\n"                                                  \
        "  jmp *ko_late_slot_" #name "(%rip)\n"                                                    \
        ".size " #name ",.-" #name "\n"                                                            \
        "ko_late_stub_" #name ":\n"                                                                \
        "  push %rdi\n  push %rsi\n  push %rdx\n  push %rcx\n"                                     \
        "  push %r8\n  push %r9\n  push %rax\n"                                                    \
        "  sub $128,%rsp\n"                                                                        \
        "  movdqu %xmm0,0(%rsp)\n  movdqu %xmm1,16(%rsp)\n  movdqu %xmm2,32(%rsp)\n"               \
        "  movdqu %xmm3,48(%rsp)\n  movdqu %xmm4,64(%rsp)\n  movdqu %xmm5,80(%rsp)\n"              \
        "  movdqu %xmm6,96(%rsp)\n  movdqu %xmm7,112(%rsp)\n"                                      \
        "  call KoLateCryptoBind\n"                                                                \
        "  movdqu 0(%rsp),%xmm0\n  movdqu 16(%rsp),%xmm1\n  movdqu 32(%rsp),%xmm2\n"               \
        "  movdqu 48(%rsp),%xmm3\n  movdqu 64(%rsp),%xmm4\n  movdqu 80(%rsp),%xmm5\n"              \
        "  movdqu 96(%rsp),%xmm6\n  movdqu 112(%rsp),%xmm7\n"                                      \
        "  add $128,%rsp\n"                                                                        \
        "  pop %rax\n  pop %r9\n  pop %r8\n  pop %rcx\n  pop %rdx\n  pop %rsi\n  pop %rdi\n"       \
        "  jmp *ko_late_slot_" #name "(%rip)\n"                                                    \
        ".data\n"                                                                                  \
        ".balign 8\n"                                                                              \
        "ko_late_slot_" #name ":\n"                                                                \
        "  .quad ko_late_stub_" #name "\n"                                                         \
        ".text\n");
#include "late_crypto_functions.inc"
#undef KO_LATE_CRYPTO

namespace {

struct LateSlot {
    const char *name;
    void **slot;
};

#define KO_LATE_CRYPTO(name) extern "C" void *ko_late_slot_##name;
#include "late_crypto_functions.inc"
#undef KO_LATE_CRYPTO

const LateSlot kSlots[] = {
#define KO_LATE_CRYPTO(name) {#name, &ko_late_slot_##name},
#include "late_crypto_functions.inc"
#undef KO_LATE_CRYPTO
};

} // namespace

extern "C" void KoLateCryptoBind()
{
    static std::once_flag once;
    std::call_once(once, [] {
        void *lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL);
        if (!lib) {
            dprintf(2, "KoKeyManager: cannot load libcrypto.so.3: %s\n", dlerror());
            abort();
        }
        for (const LateSlot &s : kSlots) {
            void *f = dlsym(lib, s.name);
            if (!f) {
                dprintf(2, "KoKeyManager: libcrypto.so.3 has no %s\n", s.name);
                abort();
            }
            *s.slot = f;
        }
    });
}
