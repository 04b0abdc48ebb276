/* Encryption, decryption and MAC with a session key. Every step is one
 * slot-service call on the key's slot session key, except the encryption of
 * keys set in plain for the library's own ECB path (the configured
 * algorithm): the library enciphers those with the value in the record,
 * keeping a partial block between updates. Their decryption still goes
 * through the slot service. Only lengths are logged. */
#include <string.h>

#include "frame/skf_frame.h"
#include "keys/skf_skey.h"
#include "ko/cipher.h"
#include "ko/runtime.h"
#include "ko/wipe.h"
#include "maps/skf_maps.h"
#include "skf_impl.h"

namespace {

constexpr u32 kDirDecrypt = 0, kDirEncrypt = 1;
/* Room for what a MAC's last step hands out. */
constexpr u32 kMacRoom = 256;
/* Scratch that a MAC step's output goes to. */
constexpr u32 kMacScratch = 32;
constexpr u32 kIvMax = sizeof(((BLOCKCIPHERPARAM *)nullptr)->IV);

bool SoftPath(const SkfKeyRecord &k) { return k.u4SoftCipher == 1 && k.u4Mode == SKF_MODE_ECB; }

/* The operation's parameters; the IV is the caller's (at most its field). */
u32 OpParam(const SkfKeyRecord &k, u32 direction, u32 mode, u32 padding, const BLOCKCIPHERPARAM &p,
            BlkSKeyParamTag *out)
{
    if (p.IVLen > kIvMax)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    memset(out, 0, sizeof *out);
    out->u4SymmAlgId = k.u4CipherId;
    out->u4Encrypt = direction;
    out->u4BlockMode = mode;
    out->u4PaddingMode = padding;
    out->u4IvLen = p.IVLen;
    memcpy(out->au1Iv, p.IV, p.IVLen);
    return KO_R_OK;
}

/* What an init sets in the record, then the slot operation unless the
 * library enciphers itself. */
u32 CipherInit(SkfKeyRecord *k, const BLOCKCIPHERPARAM &p, u32 direction)
{
    if (p.PaddingType > 1)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    KoMemSafeClear(k->au1Partial, sizeof k->au1Partial);
    k->u4Buffered = 0;
    k->u4Padding = p.PaddingType != 0 ? 1 : 0;
    if (direction == kDirEncrypt && SoftPath(*k))
        return KO_R_OK;
    BlkSKeyParamTag param;
    KO_TRY(OpParam(*k, direction, k->u4Mode, k->u4Padding, p, &param));
    KO_TRY(XSlotSKeyOperationInit(k->u8SKeyHandle, &param));
    return KO_R_OK;
}

u32 SoftEcb(const SkfKeyRecord &k, const u8 *in, u32 length, u8 *out)
{
    u32 n = length;
    KO_TRY(KoSymmEncEcb(k.u4CipherId, k.au1Key, in, length, out, &n));
    return KO_R_OK;
}

/* Room for `need` bytes: a null buffer asks for the size, a short one gets
 * it with SAR_BUFFER_TOO_SMALL. False when the call ends with *rv. */
bool Room(BYTE *out, ULONG *len, u32 need, u32 *rv)
{
    if (!out) {
        *len = need;
        *rv = KO_R_OK;
        return false;
    }
    if (*len < need) {
        *len = need;
        *rv = KO_FAIL(SAR_BUFFER_TOO_SMALL);
        return false;
    }
    return true;
}

/* The library's ECB update: whole blocks out, the rest kept. */
u32 SoftUpdate(SkfKeyRecord *k, u32 b, const u8 *in, u32 length, BYTE *out, ULONG *outLen)
{
    const u32 n = k->u4Buffered;
    if (length > 0xFFFFFFFFu - n)
        return KO_FAIL(SAR_INVALIDPARAMERR);
    u32 rv = KO_R_OK;
    if (!Room(out, outLen, b * ((length + n) / b), &rv))
        return rv;
    const u32 c = b - n < length ? b - n : length;
    memcpy(k->au1Partial + n, in, c);
    if (n + c < b) {
        k->u4Buffered = n + c;
        *outLen = 0;
        return KO_R_OK;
    }
    KO_TRY(SoftEcb(*k, k->au1Partial, b, out));
    const u32 rest = length - c, whole = rest - rest % b;
    if (whole)
        KO_TRY(SoftEcb(*k, in + c, whole, out + b));
    KoMemSafeClear(k->au1Partial, sizeof k->au1Partial);
    memcpy(k->au1Partial, in + c + whole, rest % b);
    k->u4Buffered = rest % b;
    *outLen = b + whole;
    return KO_R_OK;
}

/* The library's ECB final: the kept bytes padded to a block, or nothing. */
u32 SoftFinal(SkfKeyRecord *k, u32 b, BYTE *out, ULONG *outLen)
{
    if (!outLen)
        return KO_FAIL(SAR_INDATALENERR);
    u8 block[sizeof k->au1Partial * 2];
    ko::WipeOnExit wipe(block, sizeof block);
    u32 size = 0;
    if (k->u4Padding) {
        size = sizeof block;
        KO_TRY(KoPadding(k->au1Partial, k->u4Buffered, KO_PAD_PKCS5, b, block, &size));
    } else if (k->u4Buffered % b) {
        return KO_FAIL(SAR_INDATALENERR);
    }
    u32 rv = KO_R_OK;
    if (!Room(out, outLen, size, &rv))
        return rv;
    if (size)
        KO_TRY(SoftEcb(*k, block, size, out));
    *outLen = size;
    return KO_R_OK;
}

/* The library's one-shot ECB: whole blocks, then the padded tail. */
u32 SoftEncrypt(const SkfKeyRecord &k, u32 b, const u8 *in, u32 length, BYTE *out, ULONG *outLen)
{
    const u32 t = length % b, head = length - t;
    u8 block[sizeof k.au1Partial * 2];
    ko::WipeOnExit wipe(block, sizeof block);
    u32 size = 0;
    if (k.u4Padding) {
        size = sizeof block;
        KO_TRY(KoPadding(in + head, t, KO_PAD_PKCS5, b, block, &size));
    } else if (t) {
        return KO_FAIL(SAR_INVALIDPARAMERR);
    }
    if (head)
        KO_TRY(SoftEcb(k, in, head, out));
    if (size)
        KO_TRY(SoftEcb(k, block, size, out + head));
    *outLen = head + size;
    return KO_R_OK;
}

/* One update and the final into one output, as the one-shot functions do. */
u32 UpdateAndFinal(u64 sessionKey, const u8 *in, u32 length, BYTE *out, ULONG *outLen)
{
    const u32 room = *outLen;
    u32 first = room;
    KO_TRY(XSlotSKeyOperationUpdate(sessionKey, in, length, out, &first));
    if (first > room)
        return KO_FAIL(SAR_FAIL);
    u32 last = room - first;
    KO_TRY(XSlotSKeyOperationFinal(sessionKey, out + first, &last));
    *outLen = first + last;
    return KO_R_OK;
}

/* A MAC step: its output is of no use and goes to scratch. */
u32 MacStep(u64 sessionKey, const u8 *in, u32 length)
{
    u8 scratch[kMacScratch];
    u32 n = sizeof scratch;
    KO_TRY(XSlotSKeyOperationUpdate(sessionKey, in, length, scratch, &n));
    return KO_R_OK;
}

/* The key behind a handle and its cipher's block size. */
u32 KeyAndBlock(ko::skf::Call &call, HANDLE hKey, SkfKeyRecord **k, u32 *b)
{
    KO_TRY(call.Key(hKey, k));
    KO_TRY(SkfSymmBlockSize((*k)->u4CipherId, b));
    return KO_R_OK;
}

/* The frame of the two inits: the enter line, the padding type checked,
 * then the key set up for the direction. */
u32 InitStep(u32 line, const char *name, HANDLE hKey, const BLOCKCIPHERPARAM &param, u32 direction)
{
    ko::skf::Call call(__FILE__, line, name, "hKey", ko::skf::H(hKey));
    return call.Run(line, [&]() -> u32 {
        if (param.PaddingType > 1)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfKeyRecord *k = nullptr;
        KO_TRY(call.Key(hKey, &k));
        return CipherInit(k, param, direction);
    });
}

/* The frame of the steps that carry data: the enter line and the input's
 * length, the input and the output length present, then the key and its
 * cipher's block size for the body. */
template <class F>
u32 DataStep(u32 line, const char *name, const char *lengthName, HANDLE hKey, const BYTE *in,
             ULONG inLen, const ULONG *outLen, F &&body)
{
    ko::skf::Call call(__FILE__, line, name, "hKey", ko::skf::H(hKey));
    KoLogEx(KO_LOG_INFO, __FILE__, line, "%s = 0x%08X", lengthName, inLen);
    return call.Run(line, [&]() -> u32 {
        if (!outLen || !in)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfKeyRecord *k = nullptr;
        u32 b = 0;
        KO_TRY(KeyAndBlock(call, hKey, &k, &b));
        return body(k, b);
    });
}

/* The key behind a MAC handle (the MAC's lookup already holds the mutex). */
u32 MacKey(ko::skf::Call &call, HANDLE hMac, SkfMacRecord **mac, SkfKeyRecord **key)
{
    KO_TRY(call.Mac(hMac, mac));
    KO_TRY(SkfFindKeyHandle((*mac)->hKey, key, call.Flag()));
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 KoSKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    return InitStep(__LINE__, "KoSKF_EncryptInit", hKey, EncryptParam, kDirEncrypt);
}

u32 KoSKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                  ULONG *pulEncryptedLen)
{
    return DataStep(__LINE__, "KoSKF_Encrypt", "ulDataLen", hKey, pbData, ulDataLen,
                    pulEncryptedLen, [&](SkfKeyRecord *k, u32 b) -> u32 {
                        if (ulDataLen > 0xFFFFFFFFu - 2 * b)
                            return KO_FAIL(SAR_INVALIDPARAMERR);
                        u32 need = (ulDataLen + b - 1) / b * b;
                        if (ulDataLen % b == 0 && k->u4Padding)
                            need += b;
                        u32 rv = KO_R_OK;
                        if (!Room(pbEncryptedData, pulEncryptedLen, need, &rv))
                            return rv;
                        if (SoftPath(*k))
                            return SoftEncrypt(*k, b, pbData, ulDataLen, pbEncryptedData,
                                               pulEncryptedLen);
                        return UpdateAndFinal(k->u8SKeyHandle, pbData, ulDataLen, pbEncryptedData,
                                              pulEncryptedLen);
                    });
}

u32 KoSKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                        ULONG *pulEncryptedLen)
{
    return DataStep(__LINE__, "KoSKF_EncryptUpdate", "ulDataLen", hKey, pbData, ulDataLen,
                    pulEncryptedLen, [&](SkfKeyRecord *k, u32 b) -> u32 {
                        if (!SoftPath(*k)) {
                            KO_TRY(XSlotSKeyOperationUpdate(k->u8SKeyHandle, pbData, ulDataLen,
                                                            pbEncryptedData, pulEncryptedLen));
                            return KO_R_OK;
                        }
                        return SoftUpdate(k, b, pbData, ulDataLen, pbEncryptedData,
                                          pulEncryptedLen);
                    });
}

u32 KoSKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen)
{
    SKF_CALL_H("KoSKF_EncryptFinal", "hKey", hKey);
    SKF_RUN({
        SkfKeyRecord *k = nullptr;
        u32 b = 0;
        KO_TRY(KeyAndBlock(skf_, hKey, &k, &b));
        if (!SoftPath(*k)) {
            KO_TRY(XSlotSKeyOperationFinal(k->u8SKeyHandle, pbEncryptedData, pulEncryptedDataLen));
            return KO_R_OK;
        }
        return SoftFinal(k, b, pbEncryptedData, pulEncryptedDataLen);
    });
}

u32 KoSKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    return InitStep(__LINE__, "KoSKF_DecryptInit", hKey, DecryptParam, kDirDecrypt);
}

u32 KoSKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                  ULONG *pulDataLen)
{
    return DataStep(__LINE__, "KoSKF_Decrypt", "ulEncryptedLen", hKey, pbEncryptedData,
                    ulEncryptedLen, pulDataLen, [&](SkfKeyRecord *k, u32) -> u32 {
                        if (!pbData) {
                            *pulDataLen = ulEncryptedLen;
                            return KO_R_OK;
                        }
                        return UpdateAndFinal(k->u8SKeyHandle, pbEncryptedData, ulEncryptedLen,
                                              pbData, pulDataLen);
                    });
}

u32 KoSKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                        ULONG *pulDataLen)
{
    return DataStep(__LINE__, "KoSKF_DecryptUpdate", "ulEncryptedLen", hKey, pbEncryptedData,
                    ulEncryptedLen, pulDataLen, [&](SkfKeyRecord *k, u32) -> u32 {
                        KO_TRY(XSlotSKeyOperationUpdate(k->u8SKeyHandle, pbEncryptedData,
                                                        ulEncryptedLen, pbData, pulDataLen));
                        return KO_R_OK;
                    });
}

u32 KoSKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen)
{
    SKF_CALL_H("KoSKF_DecryptFinal", "hKey", hKey);
    SKF_RUN({
        if (!pulDecryptedDataLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfKeyRecord *k = nullptr;
        KO_TRY(skf_.Key(hKey, &k));
        KO_TRY(XSlotSKeyOperationFinal(k->u8SKeyHandle, pbDecryptedData, pulDecryptedDataLen));
        return KO_R_OK;
    });
}

u32 KoSKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac)
{
    SKF_CALL_H("KoSKF_MacInit", "hKey", hKey);
    SKF_RUN({
        if (!pMacParam || !phMac)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfKeyRecord *k = nullptr;
        KO_TRY(skf_.Key(hKey, &k));
        if (k->u4Mode != SKF_MODE_MAC) {
            // A GM token computes MACs only with keys made for them.
            BlkTokenInfoTag info;
            KO_TRY(SkfReadTokenInfo(k->u4SlotId, &info));
            if (info.u4ImageType == KO_TOKEN_GM)
                return KO_FAIL(SAR_NOTSUPPORTYETERR);
        }
        BlkSKeyParamTag param;
        KO_TRY(OpParam(*k, kDirEncrypt, SKF_MODE_MAC, 0, *pMacParam, &param));
        KO_TRY(XSlotSKeyOperationInit(k->u8SKeyHandle, &param));
        SkfMacRecord m;
        memset(&m, 0, sizeof m);
        m.hKey = k->hHandle;
        m.hDev = k->hDev;
        m.hApp = k->hApp;
        m.hCnt = k->hCnt;
        m.u4SlotId = k->u4SlotId;
        m.u8SKeyHandle = k->u8SKeyHandle;
        KO_TRY(SkfNewMacHandle(&m));
        *phMac = ko::skf::ToHandle(m.hHandle);
        return KO_R_OK;
    });
}

u32 KoSKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen)
{
    SKF_CALL_H("KoSKF_MacUpdate", "hMac", hMac);
    SKF_ARG("ulDataLen = 0x%08X", ulDataLen);
    SKF_RUN({
        if (!pbData)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfMacRecord *m = nullptr;
        KO_TRY(skf_.Mac(hMac, &m));
        return MacStep(m->u8SKeyHandle, pbData, ulDataLen);
    });
}

u32 KoSKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen)
{
    SKF_CALL_H("KoSKF_MacFinal", "hMac", hMac);
    SKF_RUN({
        if (!pulMacDataLen)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfMacRecord *m = nullptr;
        KO_TRY(skf_.Mac(hMac, &m));
        KO_TRY(XSlotSKeyOperationFinal(m->u8SKeyHandle, pbMacData, pulMacDataLen));
        return KO_R_OK;
    });
}

u32 KoSKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen)
{
    SKF_CALL_H("KoSKF_Mac", "hMac", hMac);
    SKF_ARG("ulDataLen = 0x%08X", ulDataLen);
    SKF_RUN({
        if (!pulMacLen || !pbData)
            return KO_FAIL(SAR_INVALIDPARAMERR);
        SkfMacRecord *m = nullptr;
        SkfKeyRecord *k = nullptr;
        KO_TRY(MacKey(skf_, hMac, &m, &k));
        u32 b = 0;
        KO_TRY(SkfSymmBlockSize(k->u4CipherId, &b));
        if (!pbMacData) {
            *pulMacLen = b;
            return KO_R_OK;
        }
        KO_TRY(MacStep(m->u8SKeyHandle, pbData, ulDataLen));
        u8 mac[kMacRoom];
        u32 n = sizeof mac;
        KO_TRY(XSlotSKeyOperationFinal(m->u8SKeyHandle, mac, &n));
        KO_TRY(KoGetReturnData(mac, n, pbMacData, pulMacLen));
        return KO_R_OK;
    });
}

} // extern "C"
