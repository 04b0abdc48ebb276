// Searches the writable memory of a process (the test's own or a child's)
// for a secret, for tests that check a program wiped what held it.
//
// The secret is given masked (each byte XOR a mask byte, see MaskedSecret),
// so that neither the test's source nor the search keeps a plain copy: every
// copy found is one the process still holds. Writable mappings are read
// through /proc/<pid>/mem (stacks, heap, data, anonymous and shared
// mappings), only their pages that exist (from /proc/<pid>/pagemap: pages
// never touched are not read and so not made), and never the shadow memory
// of AddressSanitizer, which holds no data. Reading another process needs
// the right to trace it (a child of the test has it).
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kotest {

// A secret as the test's source and memory hold it: masked. Made at compile
// time from a literal: static constexpr kotest::MaskedSecret<9> kPin("...").
template <size_t N>
struct MaskedSecret {
    static constexpr uint8_t kMask = 0x5A;
    uint8_t masked[N - 1] = {};
    constexpr explicit MaskedSecret(const char (&plain)[N])
    {
        for (size_t i = 0; i + 1 < N; ++i)
            masked[i] = static_cast<uint8_t>(static_cast<uint8_t>(plain[i]) ^ kMask);
    }
    static constexpr size_t size() { return N - 1; }
    // Writes the plain secret at out (size() bytes, no NUL): the caller's
    // copy, which it wipes once it is handed over.
    void WriteTo(char *out) const
    {
        for (size_t i = 0; i < size(); ++i)
            out[i] = static_cast<char>(masked[i] ^ kMask);
    }
};

namespace memscan {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsanShadow = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsanShadow = true;
#else
constexpr bool kAsanShadow = false;
#endif
#else
constexpr bool kAsanShadow = false;
#endif
// AddressSanitizer's shadow and its gap on x86-64: no program data lies here.
constexpr uint64_t kShadowBegin = 0x00007fff8000ull;
constexpr uint64_t kShadowEnd = 0x10007fff8000ull;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPagemapBatch = 512; // pages per pagemap read
constexpr uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62;

// Clears the vector registers. They still hold what the last copies moved
// (a reply, a request), and the dynamic linker's first call of a function
// saves them all on the stack: a search that did not clear them first would
// leave copies of its own there and find them.
inline void ClearVectorRegisters()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx"))
        __asm__ volatile("vzeroall" ::
                             : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
                               "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                               "xmm15");
    if (__builtin_cpu_supports("avx512f"))
        __asm__ volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n vpxord %%zmm17, %%zmm17, %%zmm17\n"
                         "vpxord %%zmm18, %%zmm18, %%zmm18\n vpxord %%zmm19, %%zmm19, %%zmm19\n"
                         "vpxord %%zmm20, %%zmm20, %%zmm20\n vpxord %%zmm21, %%zmm21, %%zmm21\n"
                         "vpxord %%zmm22, %%zmm22, %%zmm22\n vpxord %%zmm23, %%zmm23, %%zmm23\n"
                         "vpxord %%zmm24, %%zmm24, %%zmm24\n vpxord %%zmm25, %%zmm25, %%zmm25\n"
                         "vpxord %%zmm26, %%zmm26, %%zmm26\n vpxord %%zmm27, %%zmm27, %%zmm27\n"
                         "vpxord %%zmm28, %%zmm28, %%zmm28\n vpxord %%zmm29, %%zmm29, %%zmm29\n"
                         "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31" ::
                             : "memory");
    else if (!__builtin_cpu_supports("avx"))
        __asm__ volatile("pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n"
                         "pxor %%xmm3, %%xmm3\n pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n"
                         "pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7" ::
                             : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
                               "xmm7");
#endif
}

// Appends where the masked string occurs in data (at address base).
inline void Match(const uint8_t *data, size_t n, uint64_t base, const uint8_t *masked,
                  size_t length, uint8_t mask, std::vector<uint64_t> &found)
{
    if (length == 0 || n < length)
        return;
    const int first = masked[0] ^ mask;
    const uint8_t *p = data;
    const uint8_t *last = data + (n - length);
    while (p <= last) {
        p = static_cast<const uint8_t *>(memchr(p, first, static_cast<size_t>(last - p) + 1));
        if (!p)
            return;
        size_t k = 1;
        while (k < length && (p[k] ^ mask) == masked[k])
            ++k;
        if (k == length)
            found.push_back(base + static_cast<uint64_t>(p - data));
        ++p;
    }
}

} // namespace memscan

// The addresses in pid's writable memory where the masked string occurs;
// error (when given) gets why the search could not run, and then nothing
// is found. A copy that straddles two mappings is not found.
inline std::vector<uint64_t> FindInWritableMemory(pid_t pid, const uint8_t *masked, size_t length,
                                                  uint8_t mask, std::string *error = nullptr)
{
    using namespace memscan;
    ClearVectorRegisters();
    std::vector<uint64_t> found;
    const std::string dir = "/proc/" + std::to_string(pid);
    FILE *maps = fopen((dir + "/maps").c_str(), "re");
    const int mem = open((dir + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    const int pagemap = open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0 || pagemap < 0) {
        if (error)
            *error = "cannot open the maps, mem or pagemap of " + dir;
    } else {
        // Read whole first: the search allocates, which may change the list.
        std::vector<std::pair<uint64_t, uint64_t>> regions;
        char line[4096];
        while (fgets(line, sizeof line, maps)) {
            unsigned long long begin = 0, end = 0;
            char perms[5] = {};
            if (sscanf(line, "%llx-%llx %4s", &begin, &end, perms) != 3 || perms[1] != 'w')
                continue;
            if (kAsanShadow && begin >= kShadowBegin && end <= kShadowEnd)
                continue;
            regions.emplace_back(begin, end);
        }
        // One buffer for every read, mapped apart from the heap so that
        // nothing it read is left in a block the allocator keeps, wiped
        // before it goes, and never read itself.
        const size_t room = static_cast<size_t>(kPagemapBatch * kPage + kPage);
        void *mapped = length < kPage ? mmap(nullptr, room, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                      : MAP_FAILED;
        if (mapped == MAP_FAILED) {
            if (error)
                *error = "no buffer for the search";
            regions.clear();
        }
        uint8_t *buffer = static_cast<uint8_t *>(mapped);
        const uint64_t own = reinterpret_cast<uint64_t>(mapped);
        std::vector<uint64_t> entries(kPagemapBatch);
        for (const auto &region : regions) {
            for (uint64_t at = region.first; at < region.second;) {
                const uint64_t pages =
                    std::min<uint64_t>(kPagemapBatch, (region.second - at) / kPage);
                const ssize_t got =
                    pread(pagemap, entries.data(), pages * 8, static_cast<off_t>(at / kPage * 8));
                if (got <= 0)
                    break;
                const uint64_t listed = static_cast<uint64_t>(got) / 8;
                // Runs of pages that exist, each read at once.
                for (uint64_t i = 0; i < listed;) {
                    const uint64_t page = at + i * kPage;
                    if (!(entries[i] & (kPresent | kSwapped)) ||
                        (page >= own && page < own + room)) {
                        ++i;
                        continue;
                    }
                    uint64_t j = i;
                    while (j < listed && (entries[j] & (kPresent | kSwapped)) &&
                           !(at + j * kPage >= own && at + j * kPage < own + room))
                        ++j;
                    const uint64_t from = page;
                    uint64_t to = at + j * kPage;
                    // A run that reaches the batch's end takes the start of
                    // the next batch too, for a copy across the two.
                    if (j == listed)
                        to = std::min<uint64_t>(to + length - 1, region.second);
                    const size_t bytes = static_cast<size_t>(to - from);
                    const ssize_t read = pread(mem, buffer, bytes, static_cast<off_t>(from));
                    if (read > 0)
                        Match(buffer, static_cast<size_t>(read), from, masked, length, mask, found);
                    i = j;
                }
                at += listed * kPage;
            }
        }
        if (mapped != MAP_FAILED) {
            explicit_bzero(buffer, room);
            munmap(mapped, room);
        }
    }
    if (maps)
        fclose(maps);
    if (mem >= 0)
        close(mem);
    if (pagemap >= 0)
        close(pagemap);
    return found;
}

template <size_t N>
std::vector<uint64_t> FindInWritableMemory(pid_t pid, const MaskedSecret<N> &secret,
                                           std::string *error = nullptr)
{
    return FindInWritableMemory(pid, secret.masked, secret.size(), MaskedSecret<N>::kMask, error);
}

} // namespace kotest
