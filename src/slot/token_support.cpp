/* Routines both token models use for their shared per-card images: the
 * image's name, the access stamp and reuse test, the resume test, and the
 * copies between key-record layouts. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ko/runtime.h"
#include "slot_frame.h"

namespace {

constexpr u64 kNeverStamped = ~0ull;

u64 ReuseWindowMs()
{
#ifdef KO_IMAGE_REUSE_HOOK
    /* Test builds only: a test that needs a second process to reuse an image
     * widens the window for itself and its peers, since a loaded machine can
     * take longer than the window between one process's last call and the
     * other's connect (which reads the key before it looks at the image). */
    if (const char *ms = getenv("KO_TEST_IMAGE_REUSE_MS"))
        return strtoull(ms, nullptr, 10);
#endif
    return KO_TOKEN_REUSE_MS;
}

/* Key fields by algorithm: RSA public fields, SM2 X and Y, other curves. */
void CopyKeyFields(const u8 *src, u8 *dst)
{
    u32 alg;
    memcpy(&alg, src, 4);
    memcpy(dst, src, 8); // m_u4AlgId, m_u4ModLen
    if (alg == 1) {
        memcpy(dst + 8, src + 8, 4);
        memcpy(dst + 12, src + 12, 512);
        memcpy(dst + 524, src + 524, 512);
    } else if (alg == 2) {
        memcpy(dst + 8, src + 8, 32);
        memcpy(dst + 40, src + 40, 32);
    } else {
        memcpy(dst + 8, src + 8, 256);
        memcpy(dst + 264, src + 264, 256);
    }
}

} // namespace

extern "C" {

u32 TokenGetShmName(u32 u4TokenType, const u8 *pu1Sn, u32 u4SnLen, char *pszName, u32 u4Size)
{
    char hex[512];
    u32 hexSize = sizeof hex;
    KO_TRY(KoHexToAscA(pu1Sn, u4SnLen, hex, &hexSize));
    if (pszName)
        memset(pszName, 0, u4Size);
    const char *format;
    if (u4TokenType == KO_TOKEN_FAT)
        format = "FATTOKEN_630_%s";
    else if (u4TokenType == KO_TOKEN_GM)
        format = "GMTOKEN_630_%s";
    else
        return KO_R_UNSUPPORTED;
    // A cut name would name another card's image.
    if (!KoStrPrintf(pszName, u4Size, format, hex))
        return KO_FAIL(KO_R_TOO_SMALL);
    return KO_R_OK;
}

u32 tokenCheckLastAccessTime(u64 u8LastTick)
{
    const u64 now = KoOsGetTickCount64();
    if (now < u8LastTick && u8LastTick != kNeverStamped) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "%s(): current tickcount(0x%08llx) < last tickcount(0x%08llx)!!!", __func__,
                (unsigned long long)now, (unsigned long long)u8LastTick);
        return 1; // the clock went back: trust the image
    }
    const u64 age = now - u8LastTick; // wraps to now + 1 for a never-stamped image
    const u64 window = ReuseWindowMs();
    if (age <= window)
        return 1;
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "%s(): Access interval > %dms, current tickcount(0x%08llx), last "
            "tickcount(0x%08llx)!!!",
            __func__, (int)window, (unsigned long long)now, (unsigned long long)u8LastTick);
    return 0;
}

void tokenUpdateLastAccessTime(u64 *pu8Tick, u64 *pu8Pid)
{
    if (!pu8Tick || !pu8Pid)
        return;
    const u64 now = KoOsGetTickCount64();
    *pu8Pid = (u64)getpid();
    if (now < *pu8Tick && *pu8Tick != kNeverStamped) {
        KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                "%s(): current tickcount(0x%08llx) < last tickcount(0x%08llx)!!!", __func__,
                (unsigned long long)now, (unsigned long long)*pu8Tick);
        return;
    }
    *pu8Tick = now;
}

u32 tokenCheckSleepResume(u64 *pu8LastWake)
{
    // This platform reports no resumes: its wake time is always 1.
    const u64 wake = 1;
    if (!pu8LastWake)
        return 0;
    if (*pu8LastWake == 0)
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s(): false. *pu64LastWakeTime=0", __func__);
    else if (*pu8LastWake != wake)
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "%s(): false. *pu64LastWakeTime=0x%08llx, u64Time=0x%08llx", __func__,
                (unsigned long long)*pu8LastWake, (unsigned long long)wake);
    *pu8LastWake = wake;
    return 0;
}

void TokenConvertKeyBlob(const BlkPubKeyTag *source, BlkAsymKeyTag *target)
{
    if (!source || !target)
        return;
    memset(target, 0, sizeof *target);
    CopyKeyFields(reinterpret_cast<const u8 *>(source), reinterpret_cast<u8 *>(target));
}

void TokenCopyKeyBlob(const void *source, BlkPubKeyTag *target)
{
    if (!source || !target)
        return;
    memset(target, 0, sizeof *target);
    CopyKeyFields(static_cast<const u8 *>(source), reinterpret_cast<u8 *>(target));
}

} // extern "C"
