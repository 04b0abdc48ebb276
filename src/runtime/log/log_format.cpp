// Most records are a literal with a few integers and strings ("u4Result =
// %08X"): the general printf costs more than the rest of the record. The
// directives handled here are d i u x X s with the flags 0 and -, a width and
// the length modifiers h hh l ll z j t; on any other, the whole text is
// formatted again by vsnprintf from a copy of the arguments.
#include "log_format.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

namespace {

class Out {
public:
    Out(char *buffer, size_t size) : m_at(buffer), m_room(size - 1) {}
    void Put(char c)
    {
        if (m_room != 0) {
            *m_at++ = c;
            --m_room;
        }
    }
    void Put(const char *text, size_t n)
    {
        if (n > m_room)
            n = m_room;
        memcpy(m_at, text, n);
        m_at += n;
        m_room -= n;
    }
    void Pad(char c, size_t n)
    {
        if (n > m_room)
            n = m_room;
        memset(m_at, c, n);
        m_at += n;
        m_room -= n;
    }
    char *End() const { return m_at; }

private:
    char *m_at;
    size_t m_room;
};

enum class Length { kInt, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrDiff };

// The digits of value in base 10 or 16, written backwards from end. The
// base is a constant of each call: a division by a variable is a hardware
// divide per digit, nearly half the time "u4Result = %08X" took.
template <unsigned kBase>
char *Digits(char *end, unsigned long long value, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        *--end = digits[value % kBase];
        value /= kBase;
    } while (value != 0);
    return end;
}

unsigned long long UnsignedArg(va_list *args, Length length)
{
    switch (length) {
    case Length::kChar:
        return static_cast<unsigned char>(va_arg(*args, unsigned));
    case Length::kShort:
        return static_cast<unsigned short>(va_arg(*args, unsigned));
    case Length::kLong:
        return va_arg(*args, unsigned long);
    case Length::kLongLong:
        return va_arg(*args, unsigned long long);
    case Length::kSize:
        return va_arg(*args, size_t);
    case Length::kMax:
        return va_arg(*args, uintmax_t);
    case Length::kPtrDiff:
        return static_cast<unsigned long long>(va_arg(*args, ptrdiff_t));
    default:
        return va_arg(*args, unsigned);
    }
}

long long SignedArg(va_list *args, Length length)
{
    switch (length) {
    case Length::kChar:
        return static_cast<signed char>(va_arg(*args, int));
    case Length::kShort:
        return static_cast<short>(va_arg(*args, int));
    case Length::kLong:
        return va_arg(*args, long);
    case Length::kLongLong:
        return va_arg(*args, long long);
    case Length::kSize:
        return va_arg(*args, ssize_t);
    case Length::kMax:
        return va_arg(*args, intmax_t);
    case Length::kPtrDiff:
        return va_arg(*args, ptrdiff_t);
    default:
        return va_arg(*args, int);
    }
}

// Parses the length modifier at *p, advancing past it.
Length ParseLength(const char **p)
{
    switch (**p) {
    case 'h':
        if ((*p)[1] == 'h') {
            *p += 2;
            return Length::kChar;
        }
        ++*p;
        return Length::kShort;
    case 'l':
        if ((*p)[1] == 'l') {
            *p += 2;
            return Length::kLongLong;
        }
        ++*p;
        return Length::kLong;
    case 'z':
        ++*p;
        return Length::kSize;
    case 'j':
        ++*p;
        return Length::kMax;
    case 't':
        ++*p;
        return Length::kPtrDiff;
    default:
        return Length::kInt;
    }
}

// A field: sign (or none), then the body, padded to width.
void Field(Out &out, const char *sign, const char *body, size_t n, size_t width, bool left,
           bool zero)
{
    const size_t signLen = sign ? 1 : 0;
    const size_t pad = width > n + signLen ? width - n - signLen : 0;
    if (!left && !zero)
        out.Pad(' ', pad);
    if (sign)
        out.Put(*sign);
    if (!left && zero)
        out.Pad('0', pad);
    out.Put(body, n);
    if (left)
        out.Pad(' ', pad);
}

// false: a directive this formatter leaves to vsnprintf.
bool FormatFast(Out &out, const char *format, va_list *args)
{
    for (const char *p = format; *p;) {
        if (*p != '%') {
            const char *next = strchrnul(p, '%');
            out.Put(p, static_cast<size_t>(next - p));
            p = next;
            continue;
        }
        ++p;
        if (*p == '%') {
            out.Put('%');
            ++p;
            continue;
        }
        bool left = false, zero = false;
        for (;; ++p) {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                zero = true;
            else
                break;
        }
        size_t width = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            width = width * 10 + static_cast<size_t>(*p - '0');
            if (width > 4096)
                return false;
        }
        const Length length = ParseLength(&p);
        char digits[24];
        char *const end = digits + sizeof digits;
        switch (*p++) {
        case 'd':
        case 'i': {
            const long long v = SignedArg(args, length);
            const unsigned long long magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                                       : static_cast<unsigned long long>(v);
            const char *first = Digits<10>(end, magnitude, false);
            Field(out, v < 0 ? "-" : nullptr, first, static_cast<size_t>(end - first), width, left,
                  zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            const char c = p[-1];
            const unsigned long long v = UnsignedArg(args, length);
            const char *first = c == 'u' ? Digits<10>(end, v, false) : Digits<16>(end, v, c == 'X');
            Field(out, nullptr, first, static_cast<size_t>(end - first), width, left, zero);
            break;
        }
        case 's': {
            if (length != Length::kInt || zero)
                return false; // wide strings, or a flag whose effect is undefined
            const char *s = va_arg(*args, const char *);
            if (!s)
                return false; // the C library's own spelling of a null string
            Field(out, nullptr, s, strlen(s), width, left, false);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

} // namespace

size_t KoLogFormat(char *buffer, size_t size, const char *format, va_list args)
{
    // A va_list parameter is an array turned pointer on some ABIs: the fast
    // pass walks a copy of its own.
    va_list fast;
    va_copy(fast, args);
    Out out(buffer, size);
    const bool done = FormatFast(out, format, &fast);
    va_end(fast);
    if (done) {
        *out.End() = '\0';
        return static_cast<size_t>(out.End() - buffer);
    }
    buffer[0] = '\0';
    if (vsnprintf(buffer, size, format, args) >= 0)
        return strlen(buffer);
    // A bad directive: what was written before it stays, terminated.
    const size_t n = strnlen(buffer, size - 1);
    buffer[n] = '\0';
    return n;
}
