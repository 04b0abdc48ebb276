/* A request's work runs on a stack the host keeps for it, which is cleared
 * before the reply is handed back. Calls that have returned leave what they
 * held below the caller's frame: the dynamic linker's first call of a
 * function saves every vector register there (a deciphered text a copy had
 * just moved among them), and a compiler may spill a secret to its frame.
 * Nothing else writes there until the next call that goes as deep. The
 * registers are cleared too, on the way in and before the caller's stack is
 * back, for that resolver saves them wherever it runs.
 *
 * The caller's stack is never cleared: how much of it below the entry's
 * frame is free is not known. On a coroutine's stack carved from the
 * thread's, the caller's live frames lie right below. */
#include <stdint.h>
#include <sys/mman.h>

#include <atomic>

#include "host_internal.h"
#include "ko/fork.h"
#include "wiped.h"

#if defined(__SANITIZE_ADDRESS__)
#define KO_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KO_ASAN_FIBERS 1
#endif
#endif
#ifdef KO_ASAN_FIBERS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

/* Calls fn(arg) with the stack pointer at top (16-byte aligned), and returns
 * on the caller's stack. The frame pointer chain and the unwind table lead
 * from fn's frames back to the caller's. */
extern "C" __attribute__((visibility("hidden"))) void
ko_host_CallOnStack(void *top, void (*fn)(void *), void *arg);
asm(R"(
    .text
    .p2align 4
    .globl ko_host_CallOnStack
    .hidden ko_host_CallOnStack
    .type ko_host_CallOnStack, @function
ko_host_CallOnStack:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdi, %rsp
    movq %rdx, %rdi
    callq *%rsi
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size ko_host_CallOnStack, .-ko_host_CallOnStack
)");

/* Zeroes every vector register the processor has (level 0: xmm0-15; 1:
 * ymm0-15; 2: zmm0-31 and the mask registers k0-7) and the general
 * registers a call may change. */
extern "C" __attribute__((visibility("hidden"))) void ko_host_ClearRegisters(int level);
asm(R"(
    .text
    .p2align 4
    .globl ko_host_ClearRegisters
    .hidden ko_host_ClearRegisters
    .type ko_host_ClearRegisters, @function
ko_host_ClearRegisters:
    .cfi_startproc
    cmpl $1, %edi
    jb 1f
    vzeroall
    je 2f
    vpxord %zmm16, %zmm16, %zmm16
    vpxord %zmm17, %zmm17, %zmm17
    vpxord %zmm18, %zmm18, %zmm18
    vpxord %zmm19, %zmm19, %zmm19
    vpxord %zmm20, %zmm20, %zmm20
    vpxord %zmm21, %zmm21, %zmm21
    vpxord %zmm22, %zmm22, %zmm22
    vpxord %zmm23, %zmm23, %zmm23
    vpxord %zmm24, %zmm24, %zmm24
    vpxord %zmm25, %zmm25, %zmm25
    vpxord %zmm26, %zmm26, %zmm26
    vpxord %zmm27, %zmm27, %zmm27
    vpxord %zmm28, %zmm28, %zmm28
    vpxord %zmm29, %zmm29, %zmm29
    vpxord %zmm30, %zmm30, %zmm30
    vpxord %zmm31, %zmm31, %zmm31
    kxorw %k0, %k0, %k0
    kxorw %k1, %k1, %k1
    kxorw %k2, %k2, %k2
    kxorw %k3, %k3, %k3
    kxorw %k4, %k4, %k4
    kxorw %k5, %k5, %k5
    kxorw %k6, %k6, %k6
    kxorw %k7, %k7, %k7
    jmp 2f
1:
    pxor %xmm0, %xmm0
    pxor %xmm1, %xmm1
    pxor %xmm2, %xmm2
    pxor %xmm3, %xmm3
    pxor %xmm4, %xmm4
    pxor %xmm5, %xmm5
    pxor %xmm6, %xmm6
    pxor %xmm7, %xmm7
    pxor %xmm8, %xmm8
    pxor %xmm9, %xmm9
    pxor %xmm10, %xmm10
    pxor %xmm11, %xmm11
    pxor %xmm12, %xmm12
    pxor %xmm13, %xmm13
    pxor %xmm14, %xmm14
    pxor %xmm15, %xmm15
2:
    xorl %eax, %eax
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %esi, %esi
    xorl %edi, %edi
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    ret
    .cfi_endproc
    .size ko_host_ClearRegisters, .-ko_host_ClearRegisters
)");

namespace {

/* As deep as a thread's stack usually may go (the main thread's limit), so a
 * request may do here whatever it could on the caller's stack. Only the
 * pages a request touches take memory. */
constexpr size_t kStackSize = 8 << 20;
/* Unmapped below the stack: a request that overruns it faults there. */
constexpr size_t kGuard = 64 << 10;

/* A stack as [low, top). */
struct Stack {
    char *low = nullptr, *top = nullptr;

    bool Map()
    {
        void *at = mmap(nullptr, kGuard + kStackSize, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (at == MAP_FAILED)
            return false;
        char *base = static_cast<char *>(at);
        if (mprotect(base + kGuard, kStackSize, PROT_READ | PROT_WRITE) != 0) {
            munmap(at, kGuard + kStackSize);
            return false;
        }
        top = base + kGuard + kStackSize;
        // Set last: a child forked in between sees no stack, not half of one.
        __atomic_store_n(&low, base + kGuard, __ATOMIC_RELEASE);
        return true;
    }
};

/* The stack every request runs on, made at the first one and kept; held by
 * one request at a time. */
Stack gs_stack;
/* Who holds it: 0 nobody, else the number of the thread whose request runs
 * on it (ko::host::ThisThread), or kReleasing while it is given back. */
std::atomic<u64> gs_stackHolder{0};
constexpr u64 kReleasing = ~u64{0};

/* Only the forking thread runs in a child. When another thread's request
 * held the stack at the fork, that request is not the child's: the stack is
 * free, and the child's copy of that request's frames is dropped. When the
 * forking thread's own request holds it, it stays that request's until it
 * returns, however the fork was reached: from the request's frames, or
 * from a signal handler on another stack that returns into them. */
[[maybe_unused]] const bool gs_forkHandled = ko::AtForkChild([] {
    const u64 holder = gs_stackHolder.load(std::memory_order_acquire);
    if (holder == 0 || ko::host::IsThisThread(holder))
        return;
    if (gs_stack.low) {
        madvise(gs_stack.low, kStackSize, MADV_DONTNEED);
#ifdef KO_ASAN_FIBERS
        ASAN_UNPOISON_MEMORY_REGION(gs_stack.low, kStackSize); // the frames' redzones
#endif
    }
    gs_stackHolder.store(0, std::memory_order_release);
});

/* Takes the stack for holder; false when it is held. */
bool TakeStack(u64 holder)
{
    u64 none = 0;
    return gs_stackHolder.compare_exchange_strong(none, holder, std::memory_order_acquire,
                                                  std::memory_order_relaxed);
}

void LetStackGo() { gs_stackHolder.store(0, std::memory_order_release); }

/* A register's width of bytes. */
typedef long long Xmm __attribute__((vector_size(16)));
typedef long long Ymm __attribute__((vector_size(32), aligned(16)));

/* Each zeroes the n bytes at area (both a multiple of 256) with volatile
 * stores: the compiler may neither drop them nor turn them into a memset
 * call. */
__attribute__((noinline)) void ClearWithSse2(void *area, size_t n)
{
    volatile Xmm *at = static_cast<volatile Xmm *>(area);
#pragma GCC unroll 16
    for (size_t i = 0; i < n / sizeof(Xmm); ++i)
        at[i] = Xmm{};
}

__attribute__((noinline, target("avx2"))) void ClearWithAvx2(void *area, size_t n)
{
    volatile Ymm *at = static_cast<volatile Ymm *>(area);
#pragma GCC unroll 8
    for (size_t i = 0; i < n / sizeof(Ymm); ++i)
        at[i] = Ymm{};
}

void (*ChooseClear())(void *, size_t)
{
    __builtin_cpu_init(); // may run before the library's other constructors
    return __builtin_cpu_supports("avx2") ? ClearWithAvx2 : ClearWithSse2;
}

void (*const gs_clear)(void *, size_t) = ChooseClear();

int ChooseRegisterLevel()
{
    __builtin_cpu_init();
    // Each tells the processor has the registers and the system saves them.
    if (__builtin_cpu_supports("avx512f"))
        return 2;
    return __builtin_cpu_supports("avx") ? 1 : 0;
}

const int gs_registerLevel = ChooseRegisterLevel();

} // namespace

namespace ko::host {

void ClearRegisters() { ko_host_ClearRegisters(gs_registerLevel); }

} // namespace ko::host

namespace {

/* A request's run on a stack of the host's. */
struct Run {
    ko::host::StackWork work;
    void *context;
    uintptr_t top;
    size_t used = 0;
#ifdef KO_ASAN_FIBERS
    void *callerFakeStack = nullptr;
    const void *callerStack = nullptr;
    size_t callerStackSize = 0;
#endif
};

/* The first frame on the host's stack. AddressSanitizer is told of the
 * switches; this frame is its own to leave, never one of its fake stack.
 * No exception leaves it for the caller's stack. */
__attribute__((no_sanitize("address"))) void RunWork(void *p) noexcept
{
    Run &run = *static_cast<Run *>(p);
#ifdef KO_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, &run.callerStack, &run.callerStackSize);
#endif
    run.used = run.work(run.context, run.top);
#ifdef KO_ASAN_FIBERS
    // The request's frames have all returned: its fake stack goes.
    __sanitizer_start_switch_fiber(nullptr, run.callerStack, run.callerStackSize);
#endif
    // Before the caller's stack is back: a call made there next may be a
    // first one, whose resolution saves every register on that stack.
    ko::host::ClearRegisters();
}

} // namespace

namespace {

void RunOnStackAndClearIt(ko::host::StackWork work, void *context)
{
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // Calls never overlap (the host refuses one that would): the stack is
    // held otherwise only while it is given back, by an unload during the
    // call. Such a call is answered on its caller's stack, which is not
    // cleared, as is a call when no stack can be had.
    if (!TakeStack(ko::host::ThisThread())) {
        work(context, here);
        ko::host::ClearRegisters();
        return;
    }
    if (!gs_stack.low && !gs_stack.Map()) {
        KO_FAIL(KO_R_NO_MEMORY);
        LetStackGo();
        work(context, here);
        ko::host::ClearRegisters();
        return;
    }
    Run run{work, context, reinterpret_cast<uintptr_t>(gs_stack.top)};
#ifdef KO_ASAN_FIBERS
    __sanitizer_start_switch_fiber(&run.callerFakeStack, gs_stack.low, kStackSize);
#endif
    ko_host_CallOnStack(gs_stack.top, RunWork, &run);
#ifdef KO_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(run.callerFakeStack, nullptr, nullptr);
#endif
    // Whole 256-byte blocks from the top, never past the stack's low end.
    size_t n = (run.used + 255) / 256 * 256;
    if (n > kStackSize)
        n = kStackSize;
#ifdef KO_ASAN_FIBERS
    ASAN_UNPOISON_MEMORY_REGION(gs_stack.top - n, n);
#endif
    gs_clear(gs_stack.top - n, n);
    LetStackGo();
}

} // namespace

namespace ko::host {

void ReleaseOwnStack()
{
    if (gs_stack.low && TakeStack(kReleasing)) {
        char *const low = gs_stack.low;
        // Forgotten first: a child forked in between keeps its copy unused.
        __atomic_store_n(&gs_stack.low, nullptr, __ATOMIC_RELEASE);
        gs_stack.top = nullptr;
        munmap(low - kGuard, kGuard + kStackSize);
        LetStackGo();
    }
}

void RunOnOwnStack(StackWork work, void *context) { RunOnStackAndClearIt(work, context); }

} // namespace ko::host
