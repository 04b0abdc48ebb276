/* Memory that held a secret (a private key, a session key, a decrypted
 * block, a PIN, a request or reply text) is wiped before the heap gets it
 * back or it is used again. */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <utility>

#include <openssl/crypto.h>

#include "ko/runtime.h"
#include "ko/wipe.h"

namespace ko::host {

/* A record that holds a secret: zeroed when made, wiped on every path out. */
template <class T>
struct Wiped {
    T value;
    Wiped() { memset(&value, 0, sizeof value); }
    ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;
};

/* Text on the heap (never inside the object, unlike a short std::string)
 * whose block is wiped when it grows, is emptied or goes. Always
 * NUL-terminated once it holds a block. */
class WipedText {
public:
    WipedText() = default;
    ~WipedText() { Release(); }
    WipedText(WipedText &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          room_(std::exchange(other.room_, 0))
    {}
    WipedText &operator=(WipedText &&other) noexcept
    {
        if (this != &other) {
            Release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            room_ = std::exchange(other.room_, 0);
        }
        return *this;
    }
    WipedText(const WipedText &) = delete;
    WipedText &operator=(const WipedText &) = delete;

    const char *c_str() const { return data_ ? data_ : ""; }
    const char *data() const { return c_str(); }
    char *data() { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /* Characters there is room for, besides the NUL. */
    size_t capacity() const { return room_ != 0 ? room_ - 1 : 0; }

    /* Room for n characters and the NUL. */
    void reserve(size_t n)
    {
        if (n < room_)
            return;
        size_t room = room_ * 2;
        if (room <= n)
            room = n + 1;
        char *bigger = static_cast<char *>(::operator new(room));
        if (data_)
            memcpy(bigger, data_, size_ + 1);
        else
            bigger[0] = '\0';
        Free();
        data_ = bigger;
        room_ = room;
    }
    void append(const char *text, size_t n)
    {
        reserve(size_ + n);
        memcpy(data_ + size_, text, n);
        size_ += n;
        data_[size_] = '\0';
    }
    void append(const char *text) { append(text, strlen(text)); }
    void push_back(char c)
    {
        reserve(size_ + 1);
        data_[size_++] = c;
        data_[size_] = '\0';
    }
    /* Sets the length after the caller wrote up to n characters into
     * data() (n below the room reserved). */
    void resize_written(size_t n)
    {
        size_ = n;
        data_[n] = '\0';
    }
    /* Empties the text and wipes it; the block stays for the next use. */
    void clear()
    {
        if (data_)
            ko::Wipe(data_, size_ + 1);
        size_ = 0;
    }
    /* Wipes and frees the block. */
    void Release()
    {
        Free();
        data_ = nullptr;
        size_ = room_ = 0;
    }

private:
    void Free()
    {
        if (!data_)
            return;
        ko::Wipe(data_, room_);
        ::operator delete(data_);
    }

    char *data_ = nullptr;
    size_t size_ = 0;
    size_t room_ = 0;
};

/* A request's work, given the top of the stack it runs on (above all its
 * frames): returns how many bytes below the top its frames may have used. */
typedef size_t (*StackWork)(void *context, uintptr_t top);
/* Runs work on a stack the host keeps for requests, not on the caller's,
 * and then zeroes the registers and as much of that stack as work said it
 * may have used (what the calls it made left there). A call while that
 * stack is held (callers never overlap) or when it cannot be made runs on
 * the caller's stack and clears only the registers. The caller clears the
 * registers before it, and before any call of its own that the dynamic
 * linker may resolve. */
void RunOnOwnStack(StackWork work, void *context);
/* Gives the requests' stack back, unless a request still runs on it. */
void ReleaseOwnStack();

/* Zeroes the vector registers and the general registers a call may change:
 * string and copy functions leave the bytes they moved there, and the
 * caller's next first call of a lazily bound function has the dynamic
 * linker save them all below the caller's frame. A request begins with
 * it, and RunOnOwnStack clears them again before the caller's stack is
 * back. */
void ClearRegisters();

/* Frees a block of the runtime's allocator after wiping its first n bytes. */
template <class T>
void FreeWiped(T **block, size_t n)
{
    if (block && *block)
        ko::Wipe(*block, n);
    KoMemFree(block);
}

/* Frees a NUL-terminated text of the runtime's allocator after wiping it
 * (the rest of such a block is never written: it stays as allocated). */
inline void FreeWipedText(char **text)
{
    if (text && *text)
        ko::Wipe(*text, strlen(*text));
    KoMemFree(text);
}

} // namespace ko::host
