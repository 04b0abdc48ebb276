/* Native messaging on standard input and output: a frame is a u32 text
 * length, low byte first, then the text without NUL. Long results go out as
 * blocks of at most 0xFFF00 data bytes. */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "host_internal.h"
#include "json_facade.h"
#include "ko/runtime.h"

namespace {

/* Data bytes of one block. */
constexpr u32 kBlockData = 0xFFF00;

/* Skips a frame's bytes that are not read, so that the next frame is read
 * from its start. */
void SkipInput(u32 length)
{
    char chunk[4096];
    while (length) {
        const size_t n = fread(chunk, 1, length < sizeof chunk ? length : sizeof chunk, stdin);
        if (n == 0)
            return;
        length -= static_cast<u32>(n);
    }
}

bool IsContinuation(char c) { return (static_cast<u8>(c) & 0xC0) == 0x80; }

/* A block boundary inside a UTF-8 character would make both halves
 * undecodable: the block ends before the character instead (data that is
 * not UTF-8 is cut where it falls). */
u32 BlockLength(const char *data, u32 total, u32 offset)
{
    const u32 length = total - offset <= kBlockData ? total - offset : kBlockData;
    if (offset + length == total)
        return length;
    const char *boundary = data + offset + length;
    u32 back = 0;
    while (back < 3 && back < length && IsContinuation(boundary[-static_cast<int>(back)]))
        ++back;
    if (back == 0 || back >= length || IsContinuation(boundary[-static_cast<int>(back)]))
        return length;
    return length - back;
}

} // namespace

extern "C" {

KO_API u32 PlatformRecvMsg(u32 u4Length, char **ppszMessage)
{
    if (u4Length == 0 || !ppszMessage)
        return KO_R_INVALID_ARG;
    if (u4Length > kKoMaxRequestBytes) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "main recv refused msg of %u bytes",
                (unsigned)u4Length);
        SkipInput(u4Length);
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    }
    char *message = nullptr;
    KO_TRY(KoMemAlloc(&message, nullptr, u4Length + 1));
    const size_t got = fread(message, 1, u4Length, stdin);
    if (got != u4Length) {
        KoMemFree(&message);
        return KO_FAIL(KO_R_BAD_DATA); // the stream ended inside the frame
    }
    ko::GuardOr(0, __FILE__, __LINE__, [&] {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "main recv before msg = %s",
                ko::host::RedactedForLog(message).c_str());
        return 0;
    });
    *ppszMessage = message;
    return KO_R_OK;
}

u32 PlatformGetBlockMsg(const char *pszTabId, const char *pszType, const char *pszData, u32 u4Total,
                        u32 *pu4Offset, char *pszOut, u32 *pu4OutSize)
{
    if (!pszData || !pszOut || !pu4OutSize || !pu4Offset || *pu4Offset >= u4Total)
        return KO_R_INVALID_ARG;
    const u32 rv = ko::Guard(__FILE__, __LINE__, [&]() -> u32 {
        const u32 length = BlockLength(pszData, u4Total, *pu4Offset);
        const bool last = *pu4Offset + length >= u4Total;
        KoJsonHandle block = nullptr;
        KO_TRY(KoJsonCreate(nullptr, &block));
        ko::host::WipedText data;
        data.append(pszData + *pu4Offset, length);
        ko::json::SetString(block, "EffectiveDataTag", "StringResult");
        ko::json::SetString(block, "End", last ? "End" : "Continue");
        ko::json::SetString(block, "StringResult", data.c_str());
        ko::json::SetString(block, "TabID", pszTabId ? pszTabId : "");
        ko::json::SetString(block, "Type", pszType ? pszType : "");
        ko::host::WipedText text;
        ko::json::Write(*block, text);
        KoJsonFree(&block);
        KO_TRY(
            KoGetReturnData(text.c_str(), static_cast<u32>(text.size()) + 1, pszOut, pu4OutSize));
        *pu4Offset += length;
        return KO_R_OK;
    });
    if (rv != KO_R_OK) {
        KO_LOG_RESULT(rv);
        *pu4Offset = u4Total; // no further blocks
    }
    return rv;
}

KO_API void PlatformSendData(const char *pszTabId, const char *pszType, const char *pszData,
                             u32 u4Total, char *)
{
    if (!pszData)
        return;
    // A block's text is its data escaped (at most six characters a byte)
    // and the members around it.
    constexpr u32 kBlockText = kBlockData * 6 + 4096;
    std::vector<char, ko::WipingAllocator<char>> out;
    u32 offset = 0;
    while (offset < u4Total) {
        if (!ko::GuardOr(false, __FILE__, __LINE__, [&] {
                out.assign(kBlockText, '\0');
                return true;
            }))
            return;
        u32 size = kBlockText;
        if (PlatformGetBlockMsg(pszTabId, pszType, pszData, u4Total, &offset, out.data(), &size) !=
            KO_R_OK)
            return;
        CustomSendMsg(out.data());
    }
}

KO_API void CustomSendMsg(const char *pszText)
{
    if (!pszText)
        return;
    const size_t length = strlen(pszText);
    const u8 header[4] = {static_cast<u8>(length), static_cast<u8>(length >> 8),
                          static_cast<u8>(length >> 16), static_cast<u8>(length >> 24)};
    fwrite(header, 1, sizeof header, stdout);
    fwrite(pszText, 1, length, stdout);
    fflush(stdout); // the peer waits for the whole frame
    ko::GuardOr(0, __FILE__, __LINE__, [&] {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "SendOutMsg nMsgLen=0x%08x msg  = %s",
                static_cast<unsigned>(length), ko::host::RedactedForLog(pszText).c_str());
        return 0;
    });
}

} // extern "C"
