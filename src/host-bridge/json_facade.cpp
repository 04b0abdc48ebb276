/* The JSON facade: a reader and a compact writer of the host's own whose
 * texts live in wiped blocks. Requests and replies carry PINs, data to sign
 * or decipher and deciphered data, and a general JSON library keeps copies
 * of them (its strings, its temporaries) that it frees without wiping.
 *
 * The reader takes what the JSON library the web pages were written against
 * takes (jsoncpp 1.9.5 with comments allowed, trailing commas, a byte-order
 * mark, any root value, text after the value ignored, nesting to 1000
 * levels, the last of duplicate members winning) and reads values the same
 * way (numbers, escapes, surrogates); the writer writes what its compact
 * writer writes (members in byte order of their names, non-ASCII escaped). */
#include "json_facade.h"

#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <new>
#include <vector>

#include "ko/runtime.h"

namespace {

using ko::WipingAllocator;
using ko::host::WipedText;

/* The JSON types, numbered as KoJsonGetAttrNumeric takes them. */
enum Kind : u32 {
    kNull = 0,
    kInt = KO_JSON_INT,
    kUint = KO_JSON_UINT,
    kReal = KO_JSON_REAL,
    kString = 4,
    kBool = KO_JSON_BOOL,
    kArray = 6,
    kObject = 7,
};

struct Array;
struct Object;

struct Value {
    Value();
    ~Value();
    Value(Value &&) noexcept;
    Value &operator=(Value &&) noexcept;

    Kind kind = kNull;
    i64 i = 0;
    u64 u = 0;
    double d = 0;
    bool b = false;
    WipedText text;
    std::unique_ptr<Array> array;
    std::unique_ptr<Object> object;
};

/* A member name looked up without a copy. */
struct NameView {
    const char *text;
    size_t size;
};

/* Member names in byte order, a shorter name before a longer one it
 * begins. */
struct ByteOrder {
    using is_transparent = void;
    static bool Less(const char *a, size_t an, const char *b, size_t bn)
    {
        const size_t n = an < bn ? an : bn;
        const int c = n ? memcmp(a, b, n) : 0;
        return c != 0 ? c < 0 : an < bn;
    }
    bool operator()(const WipedText &a, const WipedText &b) const
    {
        return Less(a.data(), a.size(), b.data(), b.size());
    }
    bool operator()(const WipedText &a, const NameView &b) const
    {
        return Less(a.data(), a.size(), b.text, b.size);
    }
    bool operator()(const NameView &a, const WipedText &b) const
    {
        return Less(a.text, a.size, b.data(), b.size());
    }
};

struct Array {
    std::vector<Value, WipingAllocator<Value>> items;
};
struct Object {
    std::map<WipedText, Value, ByteOrder, WipingAllocator<std::pair<const WipedText, Value>>>
        members;
};

Value::Value() = default;
Value::~Value() = default;
Value::Value(Value &&) noexcept = default;
Value &Value::operator=(Value &&) noexcept = default;

/* Deepest nesting read: a value inside 1000 arrays or objects is refused. */
constexpr unsigned kMaxDepth = 1000;
/* Longest member name. */
constexpr size_t kMaxNameLength = size_t{1} << 30;

/* The escapes of one letter, both ways (a reader also takes "\/"). */
constexpr char kShortEscapes[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                     {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};

/* The letter that stands for a character, or 0. */
char ShortEscape(char plain)
{
    for (const auto &row : kShortEscapes)
        if (row[0] == plain)
            return row[1];
    return '\0';
}

/* The character a letter stands for, or 0. */
char ShortEscaped(char letter)
{
    for (const auto &row : kShortEscapes)
        if (row[1] == letter)
            return row[0];
    return '\0';
}

/* The reader. Its token rules are the JSON library's, quirks included (a
 * comment after a member may stand for the comma; a number token is read
 * loosely and then decoded), so that every request reads as before. */
class Reader {
public:
    Reader(const char *text, size_t length) : cur_(text), end_(text + length) {}

    bool Parse(Value &root)
    {
        if (end_ - cur_ >= 3 && memcmp(cur_, "\xEF\xBB\xBF", 3) == 0)
            cur_ += 3;
        return ReadValue(root, 0);
    }
    /* The lowest frame address of the reading's recursion. */
    uintptr_t DeepestFrame() const { return deepestFrame_; }

private:
    enum Tok {
        kObjectBegin,
        kObjectEnd,
        kArrayBegin,
        kArrayEnd,
        kStringTok,
        kNumber,
        kTrue,
        kFalse,
        kNullTok,
        kComma,
        kColon,
        kComment,
        kEndOfText,
        kError,
    };
    struct Token {
        Tok type;
        const char *start;
        const char *end;
    };

    char Next() { return cur_ == end_ ? '\0' : *cur_++; }

    void SkipSpaces()
    {
        while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\t' || *cur_ == '\r' || *cur_ == '\n'))
            ++cur_;
    }

    bool Match(const char *pattern, ptrdiff_t n)
    {
        if (end_ - cur_ < n || memcmp(cur_, pattern, static_cast<size_t>(n)) != 0)
            return false;
        cur_ += n;
        return true;
    }

    Token Read()
    {
        SkipSpaces();
        Token t{kError, cur_, cur_};
        const char c = Next();
        bool ok = true;
        switch (c) {
        case '{':
            t.type = kObjectBegin;
            break;
        case '}':
            t.type = kObjectEnd;
            break;
        case '[':
            t.type = kArrayBegin;
            break;
        case ']':
            t.type = kArrayEnd;
            break;
        case ',':
            t.type = kComma;
            break;
        case ':':
            t.type = kColon;
            break;
        case '\0':
            t.type = kEndOfText;
            break;
        case '"':
            t.type = kStringTok;
            ok = ReadString();
            break;
        case '/':
            t.type = kComment;
            ok = ReadComment();
            break;
        case 't':
            t.type = kTrue;
            ok = Match("rue", 3);
            break;
        case 'f':
            t.type = kFalse;
            ok = Match("alse", 4);
            break;
        case 'n':
            t.type = kNullTok;
            ok = Match("ull", 3);
            break;
        case '-':
        case '+':
            t.type = kNumber;
            ok = ReadNumber(true); // no infinities
            break;
        default:
            if (c >= '0' && c <= '9') {
                t.type = kNumber;
                ReadNumber(false);
            } else {
                ok = false;
            }
            break;
        }
        if (!ok)
            t.type = kError;
        t.end = cur_;
        return t;
    }

    Token ReadSkippingComments()
    {
        Token t = Read();
        while (t.type == kComment)
            t = Read();
        return t;
    }

    bool ReadString()
    {
        char c = '\0';
        while (cur_ != end_) {
            c = Next();
            if (c == '\\')
                Next();
            else if (c == '"')
                break;
        }
        return c == '"';
    }

    bool ReadComment()
    {
        const char c = Next();
        if (c == '*') {
            while (end_ - cur_ > 1) {
                if (Next() == '*' && *cur_ == '/')
                    break;
            }
            return Next() == '/';
        }
        if (c != '/')
            return false;
        while (cur_ != end_) {
            const char d = Next();
            if (d == '\n')
                break;
            if (d == '\r') {
                if (cur_ != end_ && *cur_ == '\n')
                    ++cur_;
                break;
            }
        }
        return true;
    }

    /* Digits, a fraction and an exponent, each loosely: the decoding judges
     * the token. After a sign, an 'I' (an infinity) is no number. */
    bool ReadNumber(bool afterSign)
    {
        const char *p = cur_;
        if (afterSign && p != end_ && *p == 'I') {
            cur_ = p + 1;
            return false;
        }
        auto next = [&]() -> char { return (cur_ = p) < end_ ? *p++ : '\0'; };
        char c = '0';
        while (c >= '0' && c <= '9')
            c = next();
        if (c == '.') {
            c = next();
            while (c >= '0' && c <= '9')
                c = next();
        }
        if (c == 'e' || c == 'E') {
            c = next();
            if (c == '+' || c == '-')
                c = next();
            while (c >= '0' && c <= '9')
                c = next();
        }
        return true;
    }

    bool ReadValue(Value &v, unsigned depth)
    {
        if (depth >= kMaxDepth)
            return false;
        // Nesting takes stack in proportion: the caller wipes down to here.
        const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (frame < deepestFrame_)
            deepestFrame_ = frame;
        const Token t = ReadSkippingComments();
        switch (t.type) {
        case kObjectBegin:
            return ReadObject(v, depth);
        case kArrayBegin:
            return ReadArray(v, depth);
        case kNumber:
            return DecodeNumber(t, v);
        case kStringTok: {
            Value s;
            s.kind = kString;
            if (!DecodeString(t, s.text))
                return false;
            v = std::move(s);
            return true;
        }
        case kTrue:
        case kFalse: {
            Value s;
            s.kind = kBool;
            s.b = t.type == kTrue;
            v = std::move(s);
            return true;
        }
        case kNullTok:
            v = Value();
            return true;
        default:
            return false;
        }
    }

    bool ReadObject(Value &v, unsigned depth)
    {
        v = Value();
        v.kind = kObject;
        v.object = std::make_unique<Object>();
        for (;;) {
            const Token name = ReadSkippingComments();
            if (name.type == kObjectEnd) // empty, or after a trailing comma
                return true;
            if (name.type != kStringTok)
                return false;
            WipedText key;
            if (!DecodeString(name, key) || key.size() >= kMaxNameLength)
                return false;
            if (Read().type != kColon)
                return false;
            // A member named again replaces the first.
            Value &member = v.object->members[std::move(key)];
            if (!ReadValue(member, depth + 1))
                return false;
            Token comma = Read();
            if (comma.type != kObjectEnd && comma.type != kComma && comma.type != kComment)
                return false;
            while (comma.type == kComment)
                comma = Read();
            if (comma.type == kObjectEnd)
                return true;
        }
    }

    bool ReadArray(Value &v, unsigned depth)
    {
        v = Value();
        v.kind = kArray;
        v.array = std::make_unique<Array>();
        for (;;) {
            SkipSpaces();
            if (cur_ != end_ && *cur_ == ']') { // empty, or after a trailing comma
                ++cur_;
                return true;
            }
            v.array->items.emplace_back();
            if (!ReadValue(v.array->items.back(), depth + 1))
                return false;
            const Token t = ReadSkippingComments();
            if (t.type == kArrayEnd)
                return true;
            if (t.type != kComma)
                return false;
        }
    }

    /* An integer when the token is digits that fit 64 bits (signed below
     * 2^63, unsigned above), otherwise a real. */
    static bool DecodeNumber(const Token &t, Value &v)
    {
        const char *p = t.start;
        const bool negative = *p == '-';
        if (negative)
            ++p;
        const u64 limit = negative ? u64{1} << 63 : ~u64{0};
        u64 value = 0;
        for (; p < t.end; ++p) {
            if (*p < '0' || *p > '9')
                return DecodeReal(t, v);
            const u64 digit = static_cast<u64>(*p - '0');
            if (value > limit / 10 || (value == limit / 10 && digit > limit % 10))
                return DecodeReal(t, v);
            value = value * 10 + digit;
        }
        Value n;
        if (negative) {
            n.kind = kInt;
            n.i = value == u64{1} << 63 ? INT64_MIN : -static_cast<i64>(value);
        } else if (value <= static_cast<u64>(INT64_MAX)) {
            n.kind = kInt;
            n.i = static_cast<i64>(value);
        } else {
            n.kind = kUint;
            n.u = value;
        }
        v = std::move(n);
        return true;
    }

    /* The whole token as a decimal real; one too large for a double is no
     * number, one too small reads as what the conversion gives. */
    static bool DecodeReal(const Token &t, Value &v)
    {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
        const size_t n = static_cast<size_t>(t.end - t.start);
        char small[64];
        std::vector<char> large;
        char *text = small;
        if (n >= sizeof small) {
            large.resize(n + 1);
            text = large.data();
        }
        memcpy(text, t.start, n);
        text[n] = '\0';
        char *stop = nullptr;
        const double d = c ? strtod_l(text, &stop, c) : strtod(text, &stop);
        if (n == 0 || stop != text + n || isinf(d))
            return false;
        Value r;
        r.kind = kReal;
        r.d = d;
        v = std::move(r);
        return true;
    }

    /* Four hexadecimal digits at p (before end). */
    static bool Hex4(const char *&p, const char *end, unsigned &value)
    {
        u8 pair[2];
        u32 n = sizeof pair;
        if (end - p < 4 || !KoIsHexrStringA(p, 4) || KoAscToHexA(p, 4, pair, &n) != KO_R_OK)
            return false;
        value = static_cast<unsigned>(pair[0]) << 8 | pair[1];
        p += 4;
        return true;
    }

    static void AppendUtf8(WipedText &out, unsigned cp)
    {
        char *w = out.data() + out.size();
        size_t n;
        if (cp <= 0x7F) {
            w[0] = static_cast<char>(cp);
            n = 1;
        } else if (cp <= 0x7FF) {
            w[0] = static_cast<char>(0xC0 | (cp >> 6));
            w[1] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp <= 0xFFFF) {
            w[0] = static_cast<char>(0xE0 | (cp >> 12));
            w[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            w[2] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            w[0] = static_cast<char>(0xF0 | (cp >> 18));
            w[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            w[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            w[3] = static_cast<char>(0x80 | (cp & 0x3F));
            n = 4;
        }
        out.resize_written(out.size() + n);
    }

    /* The characters of a string token, decoded straight into one block:
     * no escape makes text longer than it was written. */
    static bool DecodeString(const Token &t, WipedText &out)
    {
        const char *p = t.start + 1;
        const char *end = t.end - 1;
        out.reserve(static_cast<size_t>(end - p));
        out.resize_written(0);
        while (p != end) {
            const void *mark = memchr(p, '\\', static_cast<size_t>(end - p));
            const char *stop = mark ? static_cast<const char *>(mark) : end;
            memcpy(out.data() + out.size(), p, static_cast<size_t>(stop - p));
            out.resize_written(out.size() + static_cast<size_t>(stop - p));
            p = stop;
            if (p == end)
                break;
            if (++p == end)
                return false;
            const char e = *p++;
            if (e != 'u') {
                const char plain = e == '/' ? '/' : ShortEscaped(e);
                if (!plain)
                    return false;
                out.data()[out.size()] = plain;
                out.resize_written(out.size() + 1);
                continue;
            }
            unsigned cp = 0;
            if (!Hex4(p, end, cp))
                return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A high surrogate takes the ten low bits of the escape
                // after it, whatever that is.
                unsigned low = 0;
                if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
                    return false;
                p += 2;
                if (!Hex4(p, end, low))
                    return false;
                cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
            }
            AppendUtf8(out, cp);
        }
        return true;
    }

    const char *cur_;
    const char *end_;
    uintptr_t deepestFrame_ = UINTPTR_MAX;
};

/* ---- Writer ---- */

/* The two hexadecimal digits of each byte. */
struct HexPairs {
    char digits[512];
    constexpr HexPairs() : digits()
    {
        constexpr char kHex[] = "0123456789abcdef";
        for (unsigned b = 0; b < 256; ++b) {
            digits[2 * b] = kHex[b >> 4];
            digits[2 * b + 1] = kHex[b & 0xF];
        }
    }
};
constexpr HexPairs kHexPairs;

/* Writes the \u escape of a UTF-16 unit at w; returns where it ends. */
char *PutEscape(char *w, unsigned unit)
{
    w[0] = '\\';
    w[1] = 'u';
    memcpy(w + 2, kHexPairs.digits + 2 * ((unit >> 8) & 0xFF), 2);
    memcpy(w + 4, kHexPairs.digits + 2 * (unit & 0xFF), 2);
    return w + 6;
}

/* The code point of the UTF-8 sequence at s, advancing s to its last byte;
 * U+FFFD for what is cut short, too long for its value, or a surrogate.
 * Follow-on bytes are not checked, as the JSON library does not. */
unsigned NextCodePoint(const unsigned char *&s, const unsigned char *e)
{
    constexpr unsigned kReplacement = 0xFFFD;
    const unsigned first = s[0];
    if (first < 0x80)
        return first;
    if (first < 0xE0) {
        if (e - s < 2)
            return kReplacement;
        const unsigned cp = ((first & 0x1F) << 6) | (s[1] & 0x3Fu);
        s += 1;
        return cp < 0x80 ? kReplacement : cp;
    }
    if (first < 0xF0) {
        if (e - s < 3)
            return kReplacement;
        const unsigned cp = ((first & 0x0F) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
        s += 2;
        if (cp >= 0xD800 && cp <= 0xDFFF)
            return kReplacement;
        return cp < 0x800 ? kReplacement : cp;
    }
    if (first < 0xF8) {
        if (e - s < 4)
            return kReplacement;
        const unsigned cp = ((first & 0x07) << 18) | ((s[1] & 0x3Fu) << 12) |
                            ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
        s += 3;
        return cp < 0x10000 ? kReplacement : cp;
    }
    return kReplacement;
}

bool NeedsEscape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

/* Whether one of eight bytes needs an escape. When all are ASCII (no high
 * bit set), only a byte below 0x20 (less 0x20), '"' or '\\' (each made 0,
 * less 1) borrows and so sets its high bit; a borrow passed on sets high
 * bits only above such a byte. */
bool AnyNeedsEscape(uint64_t bytes)
{
    return ((bytes - kOnes * 0x20) | ((bytes ^ kOnes * '"') - kOnes) |
            ((bytes ^ kOnes * '\\') - kOnes) | bytes) &
           kHighBits;
}

/* A quoted string: the short escapes, other control characters and every
 * non-ASCII character as \u escapes (surrogate pairs above the BMP). */
void WriteString(WipedText &out, const char *text, size_t n)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    const auto *e = s + n;
    /* Written in place, with room for the text as it stands and its
     * quotes; an escape that needs more grows it. */
    out.reserve(out.size() + n + 2);
    char *w = out.data() + out.size();
    char *room = out.data() + out.capacity();
    /* An escape writes at most twelve characters for at least one byte:
     * room for them, the bytes after it and the closing quote. */
    const auto makeRoom = [&] {
        if (static_cast<size_t>(room - w) < static_cast<size_t>(e - s) + 13) {
            const size_t at = static_cast<size_t>(w - out.data());
            out.resize_written(at);
            out.reserve(at + static_cast<size_t>(e - s) + 13);
            w = out.data() + at;
            room = out.data() + out.capacity();
        }
    };
    *w++ = '"';
    while (s != e) {
        const unsigned char c = *s;
        if (!NeedsEscape(c)) {
            /* A run of text that stands as it is: eight bytes at a time,
             * then the rest of it. */
            for (; e - s >= 8; s += 8, w += 8) {
                uint64_t bytes;
                memcpy(&bytes, s, sizeof bytes);
                if (AnyNeedsEscape(bytes))
                    break;
                memcpy(w, &bytes, sizeof bytes);
            }
            for (; s != e && !NeedsEscape(*s); ++s)
                *w++ = static_cast<char>(*s);
            continue;
        }
        if (c < 0x80) {
            makeRoom();
            if (const char letter = ShortEscape(static_cast<char>(c))) {
                w[0] = '\\';
                w[1] = letter;
                w += 2;
            } else {
                w = PutEscape(w, c); /* another control character */
            }
            ++s;
            continue;
        }
        /* Non-ASCII characters, at least U+0080 each (U+FFFD for what is
         * not UTF-8), up to the next ASCII byte. */
        do {
            makeRoom();
            unsigned cp = NextCodePoint(s, e);
            if (cp < 0x10000) {
                w = PutEscape(w, cp);
            } else {
                cp -= 0x10000;
                w = PutEscape(w, 0xD800 + ((cp >> 10) & 0x3FF));
                w = PutEscape(w, 0xDC00 + (cp & 0x3FF));
            }
        } while (++s != e && *s >= 0x80);
    }
    *w++ = '"';
    out.resize_written(static_cast<size_t>(w - out.data()));
}

/* A real with 17 significant digits, marked as a real (".0") when the digits
 * alone would read as an integer; a point whatever the locale says. */
void WriteReal(WipedText &out, double d)
{
    if (!isfinite(d)) {
        out.append(isnan(d) ? "null" : d < 0 ? "-1e+9999" : "1e+9999");
        return;
    }
    char text[64];
    const int n = snprintf(text, sizeof text, "%.17g", d);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text)
        return;
    bool marked = false;
    for (int k = 0; k < n; ++k) {
        if (text[k] == ',')
            text[k] = '.';
        marked = marked || text[k] == '.' || text[k] == 'e';
    }
    out.append(text, static_cast<size_t>(n));
    if (!marked)
        out.append(".0", 2);
}

void WriteValue(WipedText &out, const Value &v)
{
    char number[32];
    switch (v.kind) {
    case kNull:
        out.append("null", 4);
        break;
    case kBool:
        v.b ? out.append("true", 4) : out.append("false", 5);
        break;
    case kInt:
        out.append(number, static_cast<size_t>(snprintf(number, sizeof number, "%lld",
                                                        static_cast<long long>(v.i))));
        break;
    case kUint:
        out.append(number, static_cast<size_t>(snprintf(number, sizeof number, "%llu",
                                                        static_cast<unsigned long long>(v.u))));
        break;
    case kReal:
        WriteReal(out, v.d);
        break;
    case kString:
        WriteString(out, v.text.data(), v.text.size());
        break;
    case kArray: {
        out.push_back('[');
        bool first = true;
        for (const Value &item : v.array->items) {
            if (!first)
                out.push_back(',');
            first = false;
            WriteValue(out, item);
        }
        out.push_back(']');
    } break;
    case kObject: {
        out.push_back('{');
        bool first = true;
        for (const auto &member : v.object->members) {
            if (!first)
                out.push_back(',');
            first = false;
            WriteString(out, member.first.data(), member.first.size());
            out.push_back(':');
            WriteValue(out, member.second);
        }
        out.push_back('}');
    } break;
    }
}

} // namespace

struct KoJsonDoc {
    Value root;
};

namespace ko::json {

namespace {

/* A member of an object document, or null. */
const Value *Member(const KoJsonDoc *doc, const char *name)
{
    if (!doc || !name || doc->root.kind != kObject)
        return nullptr;
    const auto &members = doc->root.object->members;
    const auto it = members.find(NameView{name, strlen(name)});
    return it == members.end() ? nullptr : &it->second;
}

} // namespace

u32 Parse(const char *text, size_t length, KoJsonDoc **out, uintptr_t *deepestFrame)
{
    *out = nullptr;
    auto doc = std::make_unique<KoJsonDoc>();
    Reader reader(text, length);
    const bool read = reader.Parse(doc->root);
    if (deepestFrame)
        *deepestFrame = reader.DeepestFrame();
    if (!read)
        return KO_R_INVALID_ARG;
    *out = doc.release();
    return KO_R_OK;
}

u32 Load(const char *text, KoJsonDoc **out, uintptr_t *deepestFrame)
{
    if (!text || !out) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "KoJsonLoadFromMemory()->Invalid parameter!");
        return KO_R_INVALID_ARG;
    }
    const u32 rv = Parse(text, strlen(text), out, deepestFrame);
    if (rv != KO_R_OK)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "KoJsonLoadFromMemory()->reader.parse false");
    return rv;
}

void Write(const KoJsonDoc &doc, WipedText &text)
{
    text.clear();
    WriteValue(text, doc.root);
}

const char *GetString(const KoJsonDoc *doc, const char *name)
{
    const Value *v = Member(doc, name);
    return v && v->kind == kString ? v->text.c_str() : nullptr;
}

u32 SetString(KoJsonDoc *doc, const char *name, const char *text)
{
    if (!doc || !name || !text)
        return KO_R_INVALID_ARG;
    Value &root = doc->root;
    if (root.kind == kNull) {
        root.kind = kObject;
        root.object = std::make_unique<Object>();
    }
    if (root.kind != kObject)
        return KO_R_INVALID_ARG;
    Value s;
    s.kind = kString;
    s.text.append(text);
    WipedText key;
    key.append(name);
    root.object->members[std::move(key)] = std::move(s);
    return KO_R_OK;
}

void ForEachMember(const KoJsonDoc *doc,
                   const std::function<void(const char *, const char *, size_t)> &visit)
{
    if (!doc || doc->root.kind != kObject)
        return;
    for (const auto &member : doc->root.object->members) {
        const Value &v = member.second;
        const bool isString = v.kind == kString;
        visit(member.first.c_str(), isString ? v.text.c_str() : nullptr,
              isString ? v.text.size() : 0);
    }
}

} // namespace ko::json

extern "C" {

KO_API u32 KoJsonLoadFromMemory(const char *pszText, u32, KoJsonHandle *phDocument)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return ko::json::Load(pszText, phDocument, nullptr); });
}

KO_API u32 KoJsonFree(KoJsonHandle *phDocument)
{
    if (!phDocument)
        return KO_R_INVALID_ARG;
    delete *phDocument;
    *phDocument = nullptr;
    return KO_R_OK;
}

KO_API u32 KoJsonCreate(const void *, KoJsonHandle *phDocument)
{
    if (!phDocument)
        return KO_R_INVALID_ARG;
    *phDocument = new (std::nothrow) KoJsonDoc;
    return *phDocument ? KO_R_OK : KO_R_NO_MEMORY;
}

KO_API u32 KoJsonGetAttrString(KoJsonHandle hDocument, const char *pszName, const char **ppszText)
{
    if (!ppszText)
        return KO_R_INVALID_ARG;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        *ppszText = ko::json::GetString(hDocument, pszName);
        return *ppszText ? KO_R_OK : KO_R_INVALID_ARG;
    });
}

KO_API u32 KoJsonSetAttrString(KoJsonHandle hDocument, const char *pszName, const char *pszText)
{
    return ko::Guard(__FILE__, __LINE__,
                     [&] { return ko::json::SetString(hDocument, pszName, pszText); });
}

KO_API u32 KoJsonWriteToMemory(KoJsonHandle hDocument, char *pszBuffer, u32 *pu4Size)
{
    if (!hDocument || !pu4Size)
        return KO_R_INVALID_ARG;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        WipedText text;
        ko::json::Write(*hDocument, text);
        if (text.size() >= 0xFFFFFFFFu)
            return KO_FAIL(KO_R_NO_MEMORY);
        const u32 needed = static_cast<u32>(text.size()) + 1;
        if (!pszBuffer) {
            *pu4Size = needed;
            return KO_R_OK;
        }
        const bool fits = needed <= *pu4Size;
        *pu4Size = needed;
        if (!fits)
            return KO_R_BUFFER_TOO_SMALL;
        memcpy(pszBuffer, text.c_str(), needed);
        return KO_R_OK;
    });
}

KO_API u32 KoJsonGetAttrNumeric(KoJsonHandle hDocument, u32 u4Type, const char *pszName,
                                void *pValue)
{
    if (!pValue)
        return KO_R_INVALID_ARG;
    return ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        const Value *v = ko::json::Member(hDocument, pszName);
        if (!v || v->kind != u4Type)
            return KO_R_INVALID_ARG;
        switch (u4Type) {
        case KO_JSON_INT: {
            if (v->i < INT32_MIN || v->i > INT32_MAX)
                return KO_R_INVALID_ARG;
            const i32 n = static_cast<i32>(v->i);
            memcpy(pValue, &n, sizeof n);
            return KO_R_OK;
        }
        case KO_JSON_UINT: {
            if (v->u > UINT32_MAX)
                return KO_R_INVALID_ARG;
            const u32 n = static_cast<u32>(v->u);
            memcpy(pValue, &n, sizeof n);
            return KO_R_OK;
        }
        case KO_JSON_REAL:
            memcpy(pValue, &v->d, sizeof v->d);
            return KO_R_OK;
        case KO_JSON_BOOL:
            *static_cast<u8 *>(pValue) = v->b ? 1 : 0;
            return KO_R_OK;
        default:
            return KO_R_INVALID_ARG;
        }
    });
}

} // extern "C"
