// Text conversion between UTF-8, GBK and wide characters with iconv.
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include "ko/runtime.h"

namespace {

// Converts text between character sets with iconv and returns the number of bytes produced, or
// 0xFFFFFFFF on failure. The two exported UTF-8/GBK functions go through ConvertVia, which lets
// code_convert fill a scratch block and copies to the caller only if the whole result fits. With a
// null out it just returns the size needed. No NUL is added to the output.
u32 ConvertVia(const char *from, const char *to, const char *in, u32 inLen, char *out, u32 outLen)
{
    if (!in || inLen == 0)
        return 0xFFFFFFFFu;
    // Keeps inLen * 4 from wrapping; 0x3FFFFFFF is the longest input accepted.
    if (inLen > 0xFFFFFFFFu / 4)
        return 0xFFFFFFFFu;
    const u32 scratchLen = inLen * 4;
    char *scratch = static_cast<char *>(calloc(1, scratchLen));
    if (!scratch)
        return 0xFFFFFFFFu;
    u32 n = code_convert(from, to, in, inLen, scratch, scratchLen);
    if (n != 0xFFFFFFFFu && out) {
        if (outLen < n)
            n = 0xFFFFFFFFu;
        else
            memcpy(out, scratch, n);
    }
    free(scratch);
    return n;
}

} // namespace

extern "C" {

KO_API u32 code_convert(const char *fromSet, const char *toSet, const char *in, u32 inLen,
                        char *out, u32 outLen)
{
    if (!fromSet || !toSet || (!in && inLen) || (!out && outLen))
        return 0xFFFFFFFFu;
    // iconv_open takes the target set first, the reverse of this function's own order.
    iconv_t cd = iconv_open(toSet, fromSet);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return 0xFFFFFFFFu;
    char *src = const_cast<char *>(in);
    size_t srcLeft = inLen;
    char *dst = out;
    size_t dstLeft = outLen;
    size_t r = inLen ? iconv(cd, &src, &srcLeft, &dst, &dstLeft) : 0;
    // Flush any pending shift state into the output.
    if (r != static_cast<size_t>(-1))
        r = iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    iconv_close(cd);
    // Other nonzero results of iconv only count inexact conversions, so they pass.
    if (r == static_cast<size_t>(-1) || srcLeft != 0)
        return 0xFFFFFFFFu;
    return static_cast<u32>(outLen - dstLeft);
}

KO_API u32 LinuxUtf8ToGbk(const char *in, u32 inLen, char *out, u32 outLen)
{
    return ConvertVia("utf-8", "gbk", in, inLen, out, outLen);
}

KO_API u32 LinuxGbkToUtf8(const char *in, u32 inLen, char *out, u32 outLen)
{
    return ConvertVia("gbk", "utf-8", in, inLen, out, outLen);
}

} // extern "C"
