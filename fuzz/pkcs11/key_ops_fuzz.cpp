/* Session keys as callers' templates make them, used by the mechanisms the
 * module computes in the host: the object is built as C_CreateObject builds
 * it, the operation starts as C_*Init starts it on that key, and one
 * single-part call runs on the input's data (a call that needs the token
 * fails: no slot service is bound here). Input: an operation byte (a row
 * of the table below), a data length byte and that many bytes, then
 * template records as the template target reads them: u32 type
 * (little-endian), one length byte and that many value bytes; a length
 * byte of 0xFF gives a length without a value. */
#include <stdint.h>
#include <string.h>

#include <deque>
#include <vector>

#include "attribute/attr_list.h"
#include "crypto/mech_ops.h"
#include "object/obj_object.h"
#include "template_input.h"

namespace {

/* The vendor's SM2 mechanism numbers. */
constexpr CK_MECHANISM_TYPE kSm2Encrypt = 0x10001, kSm2Sm3 = 0x10004;

struct Operation {
    CK_MECHANISM_TYPE mechanism;
    u32 kind;
    P11OpFn keyAlgFuncPtr::*member;
    CK_ULONG paramLen; /* taken from the front of the data */
};

const Operation kOperations[] = {
    {CKM_RSA_PKCS, kP11OpEncrypt, &keyAlgFuncPtr::m_pfnMechEnc, 0},
    {CKM_RSA_X_509, kP11OpEncrypt, &keyAlgFuncPtr::m_pfnMechEnc, 0},
    {CKM_SHA1_RSA_PKCS, kP11OpEncrypt, &keyAlgFuncPtr::m_pfnMechEnc, 0},
    {CKM_RSA_PKCS, kP11OpVerify, &keyAlgFuncPtr::m_pfnMechVerifyRecover, 0},
    {CKM_RSA_X_509, kP11OpVerify, &keyAlgFuncPtr::m_pfnMechVerifyRecover, 0},
    {CKM_SHA256_RSA_PKCS, kP11OpVerify, &keyAlgFuncPtr::m_pfnMechVerifyRecover, 0},
    {CKM_DES_ECB, kP11OpEncrypt, &keyAlgFuncPtr::m_pfnMechEnc, 0},
    {CKM_DES3_CBC_PAD, kP11OpDecrypt, &keyAlgFuncPtr::m_pfnMechDec, 8},
    {CKM_AES_ECB, kP11OpDecrypt, &keyAlgFuncPtr::m_pfnMechDec, 0},
    {CKM_AES_CBC_PAD, kP11OpEncrypt, &keyAlgFuncPtr::m_pfnMechEnc, 16},
    {CKM_SHA256_HMAC, kP11OpSign, &keyAlgFuncPtr::m_pfnMechSign, 0},
    {CKM_SHA_1_HMAC_GENERAL, kP11OpVerify, &keyAlgFuncPtr::m_pfnMechVerify, sizeof(CK_ULONG)},
    {CKM_SSL3_SHA1_MAC, kP11OpSign, &keyAlgFuncPtr::m_pfnMechSign, sizeof(CK_ULONG)},
    {kSm2Encrypt, kP11OpEncrypt, &keyAlgFuncPtr::m_pfnMechEnc, 0},
    {kSm2Sm3, kP11OpVerify, &keyAlgFuncPtr::m_pfnMechVerify, 0},
};
constexpr size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

/* The operation's context, as a session embeds it. */
union Context {
    P11CipherContext cipher;
    P11SignContext sign;
};

void Run(const Operation &op, const AttrList *key, const u8 *data, CK_ULONG dataLen)
{
    Context context;
    memset(&context, 0, sizeof context);
    const CK_ULONG paramLen = op.paramLen <= dataLen ? op.paramLen : 0;
    CK_MECHANISM mechanism{op.mechanism, paramLen ? const_cast<u8 *>(data) : nullptr, paramLen};
    data += paramLen;
    dataLen -= paramLen;
    const P11OpCall call{1, nullptr, &context, key, 0, op.mechanism, op.kind};
    if (mechOperationInitOnKey(call, &mechanism) == CKR_OK) {
        const keyAlgFuncPtr *ops = nullptr;
        if (mechGetOperationOps(op.mechanism, op.kind, &ops) == CKR_OK && ops->*op.member) {
            u8 out[1024];
            CK_ULONG outLen = sizeof out;
            const P11OpData io{data, dataLen, out, &outLen, data, dataLen};
            (ops->*op.member)(call, io);
        }
    }
    mechOperationFree(&context, op.kind);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const Operation &op = kOperations[data[0] % kOperationCount];
    const size_t dataLen = data[1] < size - 2 ? data[1] : size - 2;
    const std::vector<u8> input(data + 2, data + 2 + dataLen);
    std::deque<std::vector<u8>> values;
    std::vector<CK_ATTRIBUTE> tmpl = ReadTemplate(data + 2 + dataLen, size - 2 - dataLen, &values);
    CK_ULONG cls = 0, sub = 0;
    if (AttrTemplateGetClass(tmpl.data(), tmpl.size(), &cls, &sub) != CKR_OK)
        return 0;
    AttrList *key = nullptr;
    if (ObjBuildFromTemplate(tmpl.data(), tmpl.size(), P11_MODE_CREATE, cls, sub, &key) != CKR_OK)
        return 0;
    // The single-part entry points refuse data without an address, so the
    // members always get one, also for no bytes.
    static const u8 kNoBytes[1] = {0};
    Run(op, key, input.empty() ? kNoBytes : input.data(), input.size());
    AttrListFree(key);
    return 0;
}
