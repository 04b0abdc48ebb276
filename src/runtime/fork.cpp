// The count of forks that every module's per-process state is stamped with.
#include <atomic>

#include "ko/fork.h"

namespace {
std::atomic<u64> g_forkGeneration{0};
[[maybe_unused]] const bool g_forkGenerationCounted =
    ko::AtForkChild([] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); });
} // namespace

namespace ko {

u64 ForkGeneration() { return g_forkGeneration.load(std::memory_order_relaxed); }

} // namespace ko
