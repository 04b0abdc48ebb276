// Requests that carry secrets, built and answered without the test keeping
// a copy of its own, and the search for what a process still holds of them:
// for the tests that show the host bridge wipes what it made of a request.
// A secret exists only masked; the request block and the fetched reply are
// wiped once used.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ko/host_bridge.h"
#include "ko/wipe.h"
#include "process_memory_scan.h"

namespace secrettest {

using kotest::MaskedSecret;

template <size_t N>
bool Equals(const char *text, size_t n, const MaskedSecret<N> &secret)
{
    if (!text || n != secret.size())
        return false;
    for (size_t i = 0; i < n; ++i)
        if ((static_cast<uint8_t>(text[i]) ^ MaskedSecret<N>::kMask) != secret.masked[i])
            return false;
    return true;
}
template <size_t N>
bool Equals(const char *text, const MaskedSecret<N> &secret)
{
    return text && Equals(text, strlen(text), secret);
}

// A request text made of plain pieces and secrets, in one block that the
// test wipes once the host has it.
class SecretRequest {
public:
    SecretRequest &Text(const char *plain)
    {
        text_.insert(text_.end() - 1, plain, plain + strlen(plain));
        return *this;
    }
    template <size_t N>
    SecretRequest &Secret(const MaskedSecret<N> &secret)
    {
        const size_t at = text_.size() - 1;
        text_.insert(text_.end() - 1, N - 1, '#');
        secret.WriteTo(&text_[at]);
        return *this;
    }
    const char *c_str() const { return text_.data(); }
    void Wipe() { ko::Wipe(text_.data(), text_.size()); }

private:
    // Room for every request of the tests: the block never moves, so no
    // copy is left in one given back.
    static constexpr size_t kRoom = 4096;
    std::vector<char> text_ = [] {
        std::vector<char> v;
        v.reserve(kRoom);
        v.push_back('\0');
        return v;
    }();
};

// The host's entry points: those linked in, or a deliverable's.
struct Host {
    u32 (*in)(const char *, u32, u32 *) = KoStdDataStreamIn;
    u32 (*out)(void *, u32) = KoStdDataStreamOut;
};

// The host's reply to a request, fetched or not.
class ReplyOf {
public:
    explicit ReplyOf(SecretRequest &request, bool fetch = true, Host host = Host())
    {
        u32 size = 0;
        built_ = host.in(request.c_str(), 0, &size) == 0;
        request.Wipe();
        if (built_ && fetch) {
            text_.assign(size, '\0');
            host.out(text_.data(), size);
        }
    }
    ~ReplyOf() { Wipe(); }
    bool Built() const { return built_; }
    bool Has(const char *plain) const
    {
        return !text_.empty() && strstr(text_.data(), plain) != nullptr;
    }
    template <size_t N>
    bool Has(const MaskedSecret<N> &secret) const
    {
        for (size_t i = 0; i + secret.size() <= text_.size(); ++i)
            if (Equals(text_.data() + i, secret.size(), secret))
                return true;
        return false;
    }
    void Wipe()
    {
        if (!text_.empty())
            ko::Wipe(text_.data(), text_.size());
    }

private:
    bool built_ = false;
    std::vector<char> text_;
};

// Where this process still holds the secret, as a list of addresses. A
// block freed unwiped keeps all but its first 8 bytes (AddressSanitizer's
// allocator takes those): the search is for the rest of the secret.
constexpr size_t kHeld = 8;
template <size_t N>
std::string CopiesOf(const MaskedSecret<N> &secret)
{
    static_assert(N - 1 >= kHeld + 8, "a tail long enough to be this secret's alone");
    std::string error;
    const std::vector<uint64_t> at = kotest::FindInWritableMemory(
        getpid(), secret.masked + kHeld, secret.size() - kHeld, MaskedSecret<N>::kMask, &error);
    if (!error.empty())
        return error;
    std::string where;
    char text[32];
    for (uint64_t a : at) {
        snprintf(text, sizeof text, " 0x%llx", static_cast<unsigned long long>(a));
        where += text;
    }
    return where;
}

#define EXPECT_NO_COPY(secret)                                                                     \
    EXPECT_EQ(secrettest::CopiesOf(secret), "") << #secret " is still held at"

} // namespace secrettest
