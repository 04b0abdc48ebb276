// What a call leaves in the registers and, through the caller's next first
// call of a lazily bound function, on the caller's stack: the whole
// register state as XSAVE writes it right after the call returns, the
// general registers a call may change, and the stack below the caller once
// the dynamic linker's resolver has saved every register there.
#pragma once

#include <cpuid.h>
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ko/wipe.h"
#include "process_memory_scan.h"

namespace regcapture {

// Read and written by the thunk below at these offsets.
struct Capture {
    uint64_t gpr[8];    // rcx rdx rsi rdi r8 r9 r10 r11 after the call
    uint8_t *xsave;     // 64-byte aligned; the state after the call
    uint64_t xsaveMask; // edx:eax for XSAVE; 0: FXSAVE (no XSAVE)
    int (*firstCall)(); // a lazily bound call made after the capture
    uint8_t *below;     // what lies below the caller after firstCall
    uint64_t belowSize;
    const uint8_t *preload; // null, or 64 bytes put in every vector register
    uint64_t level;         // 0 xmm0-15, 1 ymm0-15, 2 zmm0-31
};
static_assert(offsetof(Capture, xsave) == 64 && offsetof(Capture, xsaveMask) == 72 &&
                  offsetof(Capture, firstCall) == 80 && offsetof(Capture, below) == 88 &&
                  offsetof(Capture, belowSize) == 96 && offsetof(Capture, preload) == 104 &&
                  offsetof(Capture, level) == 112 && sizeof(Capture) == 120,
              "the thunk's offsets");

// Puts the 64 bytes at block in every vector register of the level (0
// xmm0-15, 1 ymm0-15, 2 zmm0-31), as far as each holds; changes nothing else.
extern "C" void kotest_FillVectors(const uint8_t *block, uint64_t level);
// fn(a, b, c), with the preload (when given) in every vector register
// first; then the capture, the first call and the copy of the stack below.
// Returns fn's result.
extern "C" uint32_t kotest_CallThenCapture(const void *fn, const void *a, uint64_t b, void *c,
                                           Capture *capture);
asm(R"(
    .text
    .p2align 4
    .type kotest_FillVectors, @function
kotest_FillVectors:
    .cfi_startproc
    cmpq $1, %rsi
    jb 1f
    je 2f
    vmovdqu64 (%rdi), %zmm0
    vmovdqa64 %zmm0, %zmm1
    vmovdqa64 %zmm0, %zmm2
    vmovdqa64 %zmm0, %zmm3
    vmovdqa64 %zmm0, %zmm4
    vmovdqa64 %zmm0, %zmm5
    vmovdqa64 %zmm0, %zmm6
    vmovdqa64 %zmm0, %zmm7
    vmovdqa64 %zmm0, %zmm8
    vmovdqa64 %zmm0, %zmm9
    vmovdqa64 %zmm0, %zmm10
    vmovdqa64 %zmm0, %zmm11
    vmovdqa64 %zmm0, %zmm12
    vmovdqa64 %zmm0, %zmm13
    vmovdqa64 %zmm0, %zmm14
    vmovdqa64 %zmm0, %zmm15
    vmovdqa64 %zmm0, %zmm16
    vmovdqa64 %zmm0, %zmm17
    vmovdqa64 %zmm0, %zmm18
    vmovdqa64 %zmm0, %zmm19
    vmovdqa64 %zmm0, %zmm20
    vmovdqa64 %zmm0, %zmm21
    vmovdqa64 %zmm0, %zmm22
    vmovdqa64 %zmm0, %zmm23
    vmovdqa64 %zmm0, %zmm24
    vmovdqa64 %zmm0, %zmm25
    vmovdqa64 %zmm0, %zmm26
    vmovdqa64 %zmm0, %zmm27
    vmovdqa64 %zmm0, %zmm28
    vmovdqa64 %zmm0, %zmm29
    vmovdqa64 %zmm0, %zmm30
    vmovdqa64 %zmm0, %zmm31
    ret
2:
    vmovdqu (%rdi), %ymm0
    vmovdqa %ymm0, %ymm1
    vmovdqa %ymm0, %ymm2
    vmovdqa %ymm0, %ymm3
    vmovdqa %ymm0, %ymm4
    vmovdqa %ymm0, %ymm5
    vmovdqa %ymm0, %ymm6
    vmovdqa %ymm0, %ymm7
    vmovdqa %ymm0, %ymm8
    vmovdqa %ymm0, %ymm9
    vmovdqa %ymm0, %ymm10
    vmovdqa %ymm0, %ymm11
    vmovdqa %ymm0, %ymm12
    vmovdqa %ymm0, %ymm13
    vmovdqa %ymm0, %ymm14
    vmovdqa %ymm0, %ymm15
    ret
1:
    movdqu (%rdi), %xmm0
    movdqa %xmm0, %xmm1
    movdqa %xmm0, %xmm2
    movdqa %xmm0, %xmm3
    movdqa %xmm0, %xmm4
    movdqa %xmm0, %xmm5
    movdqa %xmm0, %xmm6
    movdqa %xmm0, %xmm7
    movdqa %xmm0, %xmm8
    movdqa %xmm0, %xmm9
    movdqa %xmm0, %xmm10
    movdqa %xmm0, %xmm11
    movdqa %xmm0, %xmm12
    movdqa %xmm0, %xmm13
    movdqa %xmm0, %xmm14
    movdqa %xmm0, %xmm15
    ret
    .cfi_endproc
    .size kotest_FillVectors, .-kotest_FillVectors

    .p2align 4
    .type kotest_CallThenCapture, @function
kotest_CallThenCapture:
    .cfi_startproc
    pushq %rbx
    .cfi_def_cfa_offset 16
    pushq %r12
    .cfi_def_cfa_offset 24
    pushq %r13
    .cfi_def_cfa_offset 32
    movq %r8, %rbx
    movq %rdi, %r13
    movq 104(%rbx), %rdi
    testq %rdi, %rdi
    jz 1f
    movq 112(%rbx), %r8
    xchgq %rsi, %r8
    callq kotest_FillVectors
    movq %r8, %rsi
1:
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    callq *%r13
    movq %rcx, 0(%rbx)
    movq %rdx, 8(%rbx)
    movq %rsi, 16(%rbx)
    movq %rdi, 24(%rbx)
    movq %r8, 32(%rbx)
    movq %r9, 40(%rbx)
    movq %r10, 48(%rbx)
    movq %r11, 56(%rbx)
    movl %eax, %r12d
    movq 64(%rbx), %r13
    movq 72(%rbx), %rax
    testq %rax, %rax
    jz 2f
    movq %rax, %rdx
    shrq $32, %rdx
    xsave64 (%r13)
    jmp 3f
2:
    fxsave64 (%r13)
3:
    callq *80(%rbx)
    movq 88(%rbx), %rdi
    movq 96(%rbx), %rcx
    movq %rsp, %rsi
    subq %rcx, %rsi
    cld
    rep movsb
    movl %r12d, %eax
    popq %r13
    .cfi_def_cfa_offset 24
    popq %r12
    .cfi_def_cfa_offset 16
    popq %rbx
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size kotest_CallThenCapture, .-kotest_CallThenCapture
)");

// The widest vector registers the processor has and the system saves.
inline uint64_t VectorLevel()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return 2;
    return __builtin_cpu_supports("avx") ? 1 : 0;
}

// The capture's areas, wiped and freed when it goes.
class Areas {
public:
    static constexpr size_t kBelow = 16 * 1024; // the resolver takes a few KiB

    explicit Areas(int (*firstCall)())
    {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        __cpuid(1, eax, ebx, ecx, edx);
        const bool hasXsave = (ecx & bit_OSXSAVE) != 0;
        size_t size = 512; // FXSAVE's
        if (hasXsave) {
            __cpuid_count(0xD, 0, eax, ebx, ecx, edx);
            size = ebx; // for what the system enabled
        }
        size_ = (size + 63) / 64 * 64;
        state_ = static_cast<uint8_t *>(aligned_alloc(64, size_));
        below_ = static_cast<uint8_t *>(malloc(kBelow));
        memset(state_, 0, size_); // XSAVE leaves a component at rest unwritten
        memset(below_, 0, kBelow);
        capture.xsave = state_;
        capture.xsaveMask = hasXsave ? ~0ull : 0;
        capture.firstCall = firstCall;
        capture.below = below_;
        capture.belowSize = kBelow;
        capture.level = VectorLevel();
    }
    ~Areas()
    {
        ko::Wipe(state_, size_);
        ko::Wipe(below_, kBelow);
        ko::Wipe(capture.gpr, sizeof capture.gpr);
        free(state_);
        free(below_);
    }
    Areas(const Areas &) = delete;
    Areas &operator=(const Areas &) = delete;

    // Where an 8-byte piece of the secret is held: "registers+N",
    // "general register N" or "stack below the caller-N", or "".
    template <size_t N>
    std::string PiecesOf(const kotest::MaskedSecret<N> &secret) const
    {
        std::string where = Find(state_, size_, secret, "registers+");
        where += Find(reinterpret_cast<const uint8_t *>(capture.gpr), sizeof capture.gpr, secret,
                      "general register byte ");
        where += Find(below_, kBelow, secret, "stack below the caller, byte ");
        return where;
    }

    Capture capture{};

private:
    static constexpr size_t kPiece = 8;

    template <size_t N>
    static std::string Find(const uint8_t *area, size_t n, const kotest::MaskedSecret<N> &secret,
                            const char *name)
    {
        const uint8_t mask = kotest::MaskedSecret<N>::kMask;
        std::string where;
        for (size_t at = 0; at + kPiece <= n; ++at) {
            for (size_t from = 0; from + kPiece <= secret.size(); ++from) {
                size_t i = 0;
                while (i < kPiece && (area[at + i] ^ mask) == secret.masked[from + i])
                    ++i;
                if (i == kPiece) {
                    where += std::string(" ") + name + std::to_string(at);
                    break;
                }
            }
        }
        return where;
    }

    uint8_t *state_ = nullptr;
    uint8_t *below_ = nullptr;
    size_t size_ = 0;
};

// A library loaded lazily whose one function's first call goes through the
// dynamic linker's resolver.
class FirstCall {
public:
    explicit FirstCall(const char *path)
    {
        lib_ = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
        if (lib_)
            fn_ = reinterpret_cast<int (*)()>(dlsym(lib_, "kotest_FirstCall"));
    }
    ~FirstCall()
    {
        if (lib_)
            dlclose(lib_);
    }
    FirstCall(const FirstCall &) = delete;
    FirstCall &operator=(const FirstCall &) = delete;
    int (*fn() const)() { return fn_; }

private:
    void *lib_ = nullptr;
    int (*fn_)() = nullptr;
};

} // namespace regcapture
