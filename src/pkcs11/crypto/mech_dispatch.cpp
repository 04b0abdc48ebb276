/* The operation layer: state checks, initialisation of the seven contexts,
 * and one dispatcher per data call that reads the key, picks the family's
 * operation set from the stored mechanism and calls one member. Nothing
 * here ends an operation on failure: the entry points decide that. */
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "crypto/mech_block.h"
#include "crypto/mech_ops.h"
#include "crypto/mech_rsa.h"
#include "crypto/mech_table.h"
#include "global/p11_global.h"
#include "ko/pklib.h"
#include "ko/runtime.h"
#include "ko/wipe.h"
#include "object/obj_object.h"
#include "session/sess_session.h"

namespace {

/* Numbers the cipher operations of the process (never 0). */
std::atomic<u64> g_cipherSerial{0};

bool IsOneOf(CK_MECHANISM_TYPE t, std::initializer_list<CK_MECHANISM_TYPE> list)
{
    for (CK_MECHANISM_TYPE m : list) {
        if (m == t)
            return true;
    }
    return false;
}

bool IsRsa(CK_MECHANISM_TYPE t)
{
    return IsOneOf(t, {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS,
                       CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                       CKM_SHA512_RSA_PKCS});
}

bool IsSignKind(u32 kind) { return kind == kP11OpSign || kind == kP11OpVerify; }

/* The flags of the context of a kind. */
struct Flags {
    u8 *updated;
    u8 *active;
};

// The context types keep these flags at different places, so the kind selects the cast and must
// match the real type. *f is filled only when the result is true. The const is cast away because
// mechCheckOpState only reads through the pointers while Dispatch writes through them.
bool FlagsOf(const void *context, u32 kind, Flags *f)
{
    auto *ctx = const_cast<void *>(context);
    switch (kind) {
    case kP11OpEncrypt:
    case kP11OpDecrypt: {
        auto *c = static_cast<P11CipherContext *>(ctx);
        *f = {&c->updated, &c->active};
        return true;
    }
    case kP11OpSign:
    case kP11OpVerify: {
        auto *c = static_cast<P11SignContext *>(ctx);
        *f = {&c->updated, &c->active};
        return true;
    }
    case kP11OpDigest: {
        auto *c = static_cast<P11DigestContext *>(ctx);
        *f = {&c->updated, &c->active};
        return true;
    }
    default:
        return false;
    }
}

/* Mechanism, its parameter (or the default zero IV of the DES and AES CBC
 * mechanisms) and the key, into the context; the operation is active. */
CK_RV StoreMechanism(void *context, u32 kind, CK_OBJECT_HANDLE key, const CK_MECHANISM *m)
{
    u8 *param = nullptr;
    u64 paramLen = m->ulParameterLen;
    u64 defaultIv = 0;
    if (IsOneOf(m->mechanism, {CKM_DES_CBC, CKM_DES_CBC_PAD, CKM_DES3_CBC, CKM_DES3_CBC_PAD}))
        defaultIv = 8;
    else if (IsOneOf(m->mechanism, {CKM_AES_CBC, CKM_AES_CBC_PAD}))
        defaultIv = 16;
    // The parameter is copied before the context is touched, so running out of memory leaves the
    // context unchanged. A length with a null pointer gives that many zero bytes. With no length
    // at all, CKM_AES_CBC gets 16 zero bytes, CKM_DES3_CBC gets 8 and other mechanisms keep a null
    // param.
    if (paramLen) {
        param = static_cast<u8 *>(malloc(paramLen));
        if (!param)
            return KO_FAIL(CKR_HOST_MEMORY);
        if (m->pParameter)
            memcpy(param, m->pParameter, paramLen);
        else
            memset(param, 0, paramLen);
    } else if (defaultIv) {
        param = static_cast<u8 *>(calloc(1, defaultIv));
        if (!param)
            return KO_FAIL(CKR_HOST_MEMORY);
        paramLen = defaultIv;
    }
    switch (kind) {
    case kP11OpEncrypt:
    case kP11OpDecrypt: {
        auto *c = static_cast<P11CipherContext *>(context);
        // Frees what an earlier operation left before the pointer is overwritten, so the context
        // must have been zeroed or filled beforehand; raw memory would be passed to free.
        free(c->param);
        c->key = key;
        c->mechanism = m->mechanism;
        c->param = param;
        c->paramLen = paramLen;
        c->pendingLen = 0;
        c->updated = 0;
        c->active = 1;
        // An atomic pre-increment from 0: the first operation gets 1, and two threads cannot draw
        // the same number.
        c->serial = ++g_cipherSerial;
        c->tokenType = 0;
        return CKR_OK;
    }
    case kP11OpSign:
    case kP11OpVerify: {
        auto *c = static_cast<P11SignContext *>(context);
        free(c->param);
        c->key = key;
        c->mechanism = m->mechanism;
        c->param = param;
        c->paramLen = paramLen;
        c->updated = 0;
        c->active = 1;
        return CKR_OK;
    }
    // The initialisation functions let no other kind through, so this is the digest context, which
    // stores no key.
    default: {
        auto *c = static_cast<P11DigestContext *>(context);
        free(c->param);
        c->mechanism = m->mechanism;
        c->param = param;
        c->paramLen = paramLen;
        c->updated = 0;
        c->active = 1;
        return CKR_OK;
    }
    }
}

/* The key of a context as the member sees it. */
struct KeyRead {
    // For a key read by handle, call.key points to this reference's list, so the KeyRead must stay
    // in scope until the member has returned.
    ObjRef ref;
    CK_RV Read(u64 slot, P11Session *session, CK_OBJECT_HANDLE handle)
    {
        return ObjGetByHandle(&ref, slot, session, handle);
    }
};

// Null for a digest, which has no key to hold.
P11HeldKey *HeldOf(void *context, u32 kind)
{
    if (kind == kP11OpEncrypt || kind == kP11OpDecrypt)
        return &static_cast<P11CipherContext *>(context)->held;
    if (IsSignKind(kind))
        return &static_cast<P11SignContext *>(context)->held;
    return nullptr;
}

/* A token key of an initialised operation stays with it: the read copy
 * moves into the context, and a key pair's place on the token is resolved
 * now (a key without one, such as a secret key, keeps its handle path). */
void HoldKey(P11HeldKey *held, KeyRead &read, u64 slot, CK_OBJECT_HANDLE key)
{
    if (!held)
        return;
    ObjFree(held->attrs); // nothing is left there by an ended operation
    *held = P11HeldKey{};
    // A list that the reference does not own cannot be kept. attrs then stays null, which sends
    // KeyOfCall back to reading by handle.
    if (!read.ref.owned)
        return;
    held->attrs = read.ref.list;
    // The context owns the list from here on. Both fields are cleared so that the reference no
    // longer refers to attributes that end with the operation.
    read.ref.owned = false;
    read.ref.list = nullptr;
    CK_ULONG objectClass = 0;
    if (!mechAttrUlong(held->attrs, CKA_CLASS, &objectClass) ||
        (objectClass != CKO_PRIVATE_KEY && objectClass != CKO_PUBLIC_KEY))
        return;
    if (read.ref.placed) { // found by the read, in the same transaction
        held->keySpec = read.ref.place.keySpec;
        held->container = read.ref.place.container;
        held->app = read.ref.place.app;
        held->placed = 1;
        return;
    }
    u32 cls = 0;
    // A failed lookup does not fail the initialisation. placed stays 0, and the token calls below
    // use the key handle instead.
    held->placed = PKLibGetObjectContainer(slot, key, &held->keySpec, &held->container, &cls,
                                           &held->app) == KO_R_OK;
}

/* The key of a data call: the one its initialisation kept (unless it was
 * destroyed since, or the user logged out), else read by handle. */
CK_RV KeyOfCall(P11OpCall &call, KeyRead &read)
{
    const P11HeldKey *held = HeldOf(call.context, call.kind);
    if (held && held->attrs) {
        // The held copy outlives the object it was read from, so without this test a destroyed key
        // would go on working until the operation ends.
        if (held->gone)
            return KO_FAIL(CKR_KEY_HANDLE_INVALID);
        // Asked at each data call, because the attributes were read at the initialisation and the
        // login state may have changed since.
        if (ObjIsPrivate(held->attrs) && !ObjSessionSeesPrivate(call.session))
            return KO_FAIL(CKR_USER_NOT_LOGGED_IN);
        call.key = held->attrs;
        call.held = held;
        return CKR_OK;
    }
    const CK_RV rv = read.Read(call.slot, call.session, call.keyHandle);
    if (rv != CKR_OK) // a session key destroyed since the initialisation
        return rv == CKR_OBJECT_HANDLE_INVALID ? KO_FAIL(CKR_KEY_HANDLE_INVALID) : rv;
    call.key = read.ref.list;
    return CKR_OK;
}

/* The place of a call's key when its initialisation resolved it. */
const PKLibKeyPlace *PlaceOf(const P11OpCall &c, PKLibKeyPlace *place)
{
    // Null sends the caller down the handle path, and place is then left unfilled. That covers
    // keys read by handle, for which call.held is not set, and held keys whose place was not
    // found.
    if (!c.held || !c.held->placed)
        return nullptr;
    *place = PKLibKeyPlace{c.held->keySpec, c.held->container, 0, c.held->app};
    return place;
}

// Checks the key's permission first, then branches by family. Raw RSA and HMAC go to their own
// init functions, hash-and-sign mechanisms are checked in place, and the SSL 3.0 MACs also get
// their digest started. Nothing here makes the context active; StoreMechanism does that
// afterwards.
CK_RV SignVerifyInit(P11OpCall &call, const CK_MECHANISM *m)
{
    const bool sign = call.kind == kP11OpSign;
    // A sign-recover initialisation arrives with the same kind as a plain one, so either attribute
    // admits the key.
    const bool allowed = sign ? ObjGetBoolAttr(call.key, CKA_SIGN, false) ||
                                    ObjGetBoolAttr(call.key, CKA_SIGN_RECOVER, false)
                              : ObjGetBoolAttr(call.key, CKA_VERIFY, false);
    if (!allowed)
        return KO_FAIL(CKR_KEY_FUNCTION_NOT_PERMITTED);
    const CK_MECHANISM_TYPE t = m->mechanism;
    if (IsOneOf(t, {CKM_RSA_PKCS, CKM_RSA_X_509}))
        return rsaInit(call, m);
    if (IsOneOf(t, {CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                    CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_SM2_SM3, CKM_SSF33_CBC})) {
        CK_MECHANISM digest{};
        KO_TRY(mechGetDigestMech(t, &digest));
        // The RSA mechanisms with a hash take no parameter, while the two SM2 mechanisms are let
        // through with one.
        if (t != CKM_SM2_SM3 && t != CKM_SSF33_CBC && m->ulParameterLen) {
            P11_ERROR_NUMBER(29);
            return KO_FAIL(CKR_MECHANISM_PARAM_INVALID);
        }
        CK_ULONG objectClass = 0;
        if (!mechAttrUlong(call.key, CKA_CLASS, &objectClass)) {
            P11_ERROR_NUMBER(20);
            return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
        }
        if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY)
            return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
        // The key must be of the mechanism's algorithm here, not first at
        // the signature: an SM2 mechanism with an RSA key and the reverse.
        // Both SM2 key types sign under both SM2 mechanism numbers.
        CK_ULONG keyType = 0;
        const bool fits =
            mechAttrUlong(call.key, CKA_KEY_TYPE, &keyType) &&
            (IsRsa(t) ? keyType == CKK_RSA : keyType == CKK_SM2 || keyType == CKK_SM2_ALT);
        if (!fits) {
            P11_ERROR_NUMBER(20);
            return KO_FAIL(CKR_KEY_TYPE_INCONSISTENT);
        }
        if (IsRsa(t) && !sign)
            return rsaCheckPublicNumbers(call.key);
        return CKR_OK;
    }
    if (mechIsHmac(t))
        return hmacInit(call, m);
    if (IsOneOf(t, {CKM_SSL3_MD5_MAC, CKM_SSL3_SHA1_MAC})) {
        KO_TRY(ssl3MacCheck(call, m));
        P11DigestContext *digest = &call.Sign()->digest;
        // Any hash left in the context goes first. The new digest is still empty after this:
        // FeedKeyAndPad puts the key in when the first data call comes.
        mechDigestEnd(digest);
        return mechDigestStart(digest, t == CKM_SSL3_MD5_MAC ? CKM_MD5 : CKM_SHA_1);
    }
    P11_ERROR_NUMBER(29);
    return KO_FAIL(CKR_MECHANISM_INVALID);
}

/* One data call: state check, key, operation set, member. */
CK_RV Dispatch(u64 slot, P11Session *session, void *context, u32 kind, u32 stage,
               P11OpFn keyAlgFuncPtr::*member, const P11OpData &data, bool setUpdated,
               P11EncryptJob *job = nullptr)
{
    // Comes before the key is looked up, so a call in the wrong state costs no object read. It
    // also proves that the context is not null and the kind is known, which the casts below rely
    // on.
    KO_TRY(mechCheckOpState(context, stage, kind));
    P11OpCall call{slot, session, context, nullptr, 0, 0, kind};
    call.job = job;
    if (kind == kP11OpEncrypt || kind == kP11OpDecrypt) {
        call.keyHandle = call.Cipher()->key;
        call.mechanism = call.Cipher()->mechanism;
    } else {
        call.keyHandle = call.Sign()->key;
        call.mechanism = call.Sign()->mechanism;
    }
    KeyRead key;
    KO_TRY(KeyOfCall(call, key));
    const keyAlgFuncPtr *ops = nullptr;
    KO_TRY(mechGetOperationOps(call.mechanism, kind, &ops));
    // member selects the entry for this stage from the family's table, so one function can serve
    // the different data calls. A null entry means that the family does not offer the operation.
    const P11OpFn fn = ops->*member;
    if (!fn)
        return KO_FAIL(CKR_MECHANISM_INVALID);
    const CK_RV rv = fn(call, data);
    // Set only after success, so a failed first update does not rule out a single call. The result
    // of FlagsOf needs no test, since mechCheckOpState has accepted the same kind.
    if (rv == CKR_OK && setUpdated) {
        Flags f;
        FlagsOf(context, kind, &f);
        *f.updated = 1;
    }
    return rv;
}

P11OpData Io(const u8 *in, CK_ULONG inLen, u8 *out, CK_ULONG *outLen)
{
    return P11OpData{in, inLen, out, outLen, nullptr, 0};
}

} // namespace

// Hands out a pointer into the key's own record, not a copy: it is valid only as long as the
// attribute list and must not be freed. When the attribute is missing, value and length stay as
// they were.
bool mechAttr(const AttrList *key, u64 type, const u8 **value, u64 *length)
{
    AttrRecord *r = nullptr;
    if (!AttrListFind(key, type, &r) || !r)
        return false;
    *value = static_cast<const u8 *>(r->pValue);
    *length = r->valueLen;
    return true;
}

bool mechAttrUlong(const AttrList *key, u64 type, CK_ULONG *value)
{
    return AttrListGetUlong(key, type, value);
}

bool mechIsTokenKey(const AttrList *key) { return ObjGetBoolAttr(key, CKA_TOKEN, false); }

CK_RV mechRefuse(const P11OpCall &, const P11OpData &) { return KO_FAIL(CKR_MECHANISM_INVALID); }

// Only the library's bad-signature code is translated; other results, success included, pass
// through unchanged.
CK_RV mechVerifyAnswer(CK_RV rv)
{
    return rv == KO_R_BAD_SIGNATURE ? KO_FAIL(CKR_SIGNATURE_INVALID) : rv;
}

// Follows the PKCS #11 output convention. With 128 bytes to return, a null out sets *outLen to 128
// and succeeds; *outLen 100 becomes 128 with CKR_BUFFER_TOO_SMALL, and nothing is written to out.
CK_RV mechCopyOut(u8 *out, CK_ULONG *outLen, const u8 *data, u64 length)
{
    if (!out) {
        *outLen = length;
        return CKR_OK;
    }
    if (*outLen < length) {
        *outLen = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    // Skips the copy when there is nothing to copy from, as memcpy must not be given a null
    // pointer; *outLen is set all the same.
    if (length && data)
        memcpy(out, data, length);
    *outLen = length;
    return CKR_OK;
}

// Ciphers are looked up first, so the one mechanism number with two meanings is sorted out there:
// CKM_SSF33_CBC gives the SM2 operations for signing and verifying, and the cipher operations for
// encrypting and decrypting. An unknown type leaves *ops unset.
CK_RV mechGetOperationOps(CK_MECHANISM_TYPE type, u32 kind, const keyAlgFuncPtr **ops)
{
    const P11CipherOps *cipher = nullptr;
    if (mechGetCipherOps(type, &cipher) == CKR_OK) {
        *ops = type == CKM_SSF33_CBC && IsSignKind(kind) ? &s_Sm2MechOps : &s_CipherMechOps;
        return CKR_OK;
    }
    if (IsRsa(type)) {
        *ops = &s_RsaMechOps;
        return CKR_OK;
    }
    if (mechIsHmac(type)) {
        *ops = &s_HmacMechOps;
        return CKR_OK;
    }
    if (IsOneOf(type, {CKM_SSL3_MD5_MAC, CKM_SSL3_SHA1_MAC})) {
        *ops = &s_Ssl3MacMechOps;
        return CKR_OK;
    }
    if (IsOneOf(type, {CKM_SM2_ENCRYPT, CKM_SM2_ENCRYPT_ALT, CKM_SM2_SM3})) {
        *ops = &s_Sm2MechOps;
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

// Finds the digest that belongs to a signature or MAC mechanism. CKM_SSF33_CBC, for example, gives
// CKM_SSF33_CBC_PAD, which the digest table in turn hashes with SM3. *digest is written only on a
// match.
CK_RV mechGetDigestMech(CK_MECHANISM_TYPE sign, CK_MECHANISM *digest)
{
    struct Row {
        CK_MECHANISM_TYPE digest;
        std::initializer_list<CK_MECHANISM_TYPE> signs;
    };
    const Row rows[] = {
        {CKM_MD2, {CKM_MD2_RSA_PKCS, CKM_MD2_HMAC, CKM_MD2_HMAC_GENERAL}},
        {CKM_MD5, {CKM_MD5_RSA_PKCS, CKM_MD5_HMAC, CKM_MD5_HMAC_GENERAL, CKM_SSL3_MD5_MAC}},
        {CKM_SHA_1, {CKM_SHA1_RSA_PKCS, CKM_SHA_1_HMAC, CKM_SHA_1_HMAC_GENERAL, CKM_SSL3_SHA1_MAC}},
        {CKM_SHA256, {CKM_SHA256_RSA_PKCS, CKM_SHA256_HMAC, CKM_SHA256_HMAC_GENERAL}},
        {CKM_SHA384, {CKM_SHA384_RSA_PKCS, CKM_SHA384_HMAC, CKM_SHA384_HMAC_GENERAL}},
        {CKM_SHA512, {CKM_SHA512_RSA_PKCS, CKM_SHA512_HMAC, CKM_SHA512_HMAC_GENERAL}},
        {CKM_SM3, {CKM_SM2_SM3}},
        {CKM_SSF33_CBC_PAD, {CKM_SSF33_CBC}}, /* SM3 and SM2 with SM3 in their other meanings */
    };
    for (const Row &r : rows) {
        if (IsOneOf(sign, r.signs)) {
            *digest = CK_MECHANISM{r.digest, nullptr, 0};
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV mechCheckOpState(const void *context, u32 stage, u32 kind)
{
    Flags f;
    if (!context || !FlagsOf(context, kind, &f))
        return KO_FAIL(CKR_MECHANISM_INVALID);
    if (stage == 0 || stage > kP11StageRecover)
        return KO_FAIL(CKR_FUNCTION_FAILED);
    // Starting needs an idle context, and the other stages need an active one.
    if (stage == kP11StageInit)
        return *f.active ? CKR_OPERATION_ACTIVE : CKR_OK;
    if (!*f.active)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Once an update has been recorded, a single call would mix two ways of feeding the data, so
    // it is refused. Update and final calls do not look at the flag, which lets a final call
    // follow the initialisation directly.
    if (stage == kP11StageSingle && *f.updated)
        return CKR_OPERATION_ACTIVE;
    return CKR_OK;
}

CK_RV mechOperationInit(u64 slot, P11Session *session, void *context, CK_OBJECT_HANDLE key,
                        const CK_MECHANISM *mechanism, u32 recover, u32 kind)
{
    (void)recover; // the recover initialisations behave as the others
    if (!session || !mechanism || !context || slot == 0)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    KO_TRY(mechCheckOpState(context, kP11StageInit, kind));
    P11OpCall call{slot, session, context, nullptr, key, mechanism->mechanism, kind};
    if (kind == kP11OpDigest) {
        const P11DigestOps *ops = nullptr;
        KO_TRY(mechGetDigestOps(mechanism->mechanism, &ops));
        auto *ctx = static_cast<P11DigestContext *>(context);
        // The hash is created before StoreMechanism sets active, so a digest that cannot be
        // started leaves the context idle.
        KO_TRY(ops->init(ctx, mechanism->mechanism));
        return StoreMechanism(context, kind, 0, mechanism);
    }
    if (kind != kP11OpEncrypt && kind != kP11OpDecrypt && !IsSignKind(kind))
        return KO_FAIL(CKR_MECHANISM_INVALID);
    KeyRead read;
    KO_TRY(read.Read(slot, session, key));
    call.key = read.ref.list;
    KO_TRY(mechOperationInitOnKey(call, mechanism));
    // Must come last: call.key points to the list that this moves into the context. As it runs
    // only after success, a refused initialisation leaves no key held.
    HoldKey(HeldOf(context, kind), read, slot, key);
    return CKR_OK;
}

// Takes attributes the caller has already read, so it looks up no key and holds none. What the
// context keeps is call.keyHandle, and later data calls read the key by that handle unless HoldKey
// follows, as it does in mechOperationInit.
CK_RV mechOperationInitOnKey(const P11OpCall &call, const CK_MECHANISM *mechanism)
{
    if (!call.key || !call.context || !mechanism)
        return KO_FAIL(CKR_ARGUMENTS_BAD);
    if (call.kind != kP11OpEncrypt && call.kind != kP11OpDecrypt && !IsSignKind(call.kind))
        return KO_FAIL(CKR_MECHANISM_INVALID);
    P11OpCall c = call;
    c.mechanism = mechanism->mechanism;
    if (IsSignKind(c.kind)) {
        // The signing kinds do not use the family's m_pfnMechInit; SignVerifyInit calls the checks
        // it needs by name.
        KO_TRY(SignVerifyInit(c, mechanism));
    } else {
        const keyAlgFuncPtr *ops = nullptr;
        KO_TRY(mechGetOperationOps(mechanism->mechanism, c.kind, &ops));
        if (ops->m_pfnMechInit)
            KO_TRY(ops->m_pfnMechInit(c, mechanism));
    }
    // Comes after the checks because it sets active: a mechanism or key refused above leaves the
    // context idle.
    return StoreMechanism(c.context, c.kind, c.keyHandle, mechanism);
}

// Signs what was hashed into the context's tokenHash object. A key whose place was resolved is
// addressed by that place, with no search for the handle here; otherwise the handle is passed on.
// The verify, decrypt and encrypt functions below choose in the same way.
CK_RV mechTokenSign(const P11OpCall &c, u64 digestMech, u8 *sig, u64 *sigLen)
{
    PKLibKeyPlace place;
    const u64 hash = c.Sign()->tokenHash;
    return PlaceOf(c, &place)
               ? PKLibPriKeySignAt(digestMech, c.slot, &place, hash, sig, sigLen)
               : PKLib_PriKeySign(digestMech, 0, c.slot, c.keyHandle, hash, sig, sigLen);
}

CK_RV mechTokenVerify(const P11OpCall &c, u64 digestMech, const u8 *sig, u64 sigLen)
{
    PKLibKeyPlace place;
    const u64 hash = c.Sign()->tokenHash;
    return PlaceOf(c, &place) ? PKLibVerifyAt(c.slot, &place, hash, sig, sigLen)
                              : PKLib_Verify(digestMech, c.slot, c.keyHandle, hash, sig, sigLen);
}

CK_RV mechTokenDecrypt(const P11OpCall &c, u8 *out, u64 *outLen, const u8 *in, u64 inLen,
                       u32 finalFlag)
{
    PKLibKeyPlace place;
    return PlaceOf(c, &place)
               ? PKLibPriKeyDecAt(c.slot, &place, out, outLen, in, inLen, finalFlag)
               : PKLib_PriKeyDec(c.slot, c.keyHandle, out, outLen, in, inLen, finalFlag);
}

CK_RV mechTokenEncrypt(const P11OpCall &c, u8 *out, u64 *outLen, const u8 *in, u64 inLen,
                       u32 finalFlag)
{
    PKLibKeyPlace place;
    return PlaceOf(c, &place)
               ? PKLibPubKeyEncAt(c.slot, &place, out, outLen, in, inLen, finalFlag)
               : PKLib_PubKeyEnc(c.slot, c.keyHandle, out, outLen, in, inLen, finalFlag);
}

// Records the encryption in the job instead of running it. c.job must not be null. The pointers
// are stored without copying, so in, out and outLen must stay valid until Run. False means that
// the key has no resolved place and the job is untouched, so the caller has to encrypt by itself.
bool mechEncryptLater(const P11OpCall &c, const u8 *in, u64 inLen, u8 *out, CK_ULONG *outLen)
{
    P11EncryptJob &job = *c.job;
    if (!PlaceOf(c, &job.place))
        return false;
    job.slot = c.slot;
    job.in = in;
    job.inLen = inLen;
    job.out = out;
    job.outLen = outLen;
    // Allows a later check that the context still runs the operation this job was made for.
    job.serial = c.Cipher()->serial;
    job.pending = true;
    return true;
}

// Wipes and frees the gathered input if the job still owns it; after GiveBack the pointer is null
// and nothing happens.
P11EncryptJob::~P11EncryptJob()
{
    if (gathered) { // the message
        ko::Wipe(gathered, gatheredCap);
        free(gathered);
    }
}

// Works from the job's own fields and touches neither the session nor the context. *outLen is
// written on success and when the buffer is too small, where the caller needs the required size;
// other failures leave it alone.
CK_RV P11EncryptJob::Run()
{
    u64 length = *outLen;
    const CK_RV rv = PKLibPubKeyEncAt(slot, &place, out, &length, in, inLen, 1);
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        *outLen = static_cast<CK_ULONG>(length);
    return rv;
}

void P11EncryptJob::GiveBack(P11CipherContext *ctx)
{
    // If the context has an input buffer by now, it is not overwritten; the job keeps its own, and
    // the destructor wipes it.
    if (!gathered || ctx->input)
        return;
    ctx->input = gathered;
    ctx->inputLen = inLen;
    ctx->inputCap = gatheredCap;
    // Ownership is back with the context, so the destructor must no longer see the buffer.
    gathered = nullptr;
    gatheredCap = 0;
}

// setUpdated is false so that a length query and the real call after it both pass the single-stage
// check.
CK_RV mechEncrypt(u64 slot, P11Session *s, P11CipherContext *ctx, const u8 *in, CK_ULONG inLen,
                  u8 *out, CK_ULONG *outLen, P11EncryptJob *job)
{
    return Dispatch(slot, s, ctx, kP11OpEncrypt, kP11StageSingle, &keyAlgFuncPtr::m_pfnMechEnc,
                    Io(in, inLen, out, outLen), false, job);
}

// Passing true marks the context after a successful update, and from then on mechEncrypt is
// refused with CKR_OPERATION_ACTIVE for this operation.
CK_RV mechEncryptUpdate(u64 slot, P11Session *s, P11CipherContext *ctx, const u8 *in,
                        CK_ULONG inLen, u8 *out, CK_ULONG *outLen)
{
    return Dispatch(slot, s, ctx, kP11OpEncrypt, kP11StageUpdate,
                    &keyAlgFuncPtr::m_pfnMechEncUpdate, Io(in, inLen, out, outLen), true);
}

// Has no input of its own; the member works from what the updates left in the context. Like
// mechEncrypt, it can pass a job on to the member.
CK_RV mechEncryptFinal(u64 slot, P11Session *s, P11CipherContext *ctx, u8 *out, CK_ULONG *outLen,
                       P11EncryptJob *job)
{
    return Dispatch(slot, s, ctx, kP11OpEncrypt, kP11StageFinal, &keyAlgFuncPtr::m_pfnMechEncFinal,
                    Io(nullptr, 0, out, outLen), false, job);
}

CK_RV mechDecrypt(u64 slot, P11Session *s, P11CipherContext *ctx, const u8 *in, CK_ULONG inLen,
                  u8 *out, CK_ULONG *outLen)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "++++++%s : start(hard)", "mechDecrypt");
    P11_VALUE("Encrypted Data", inLen); // its length: data never goes to the log
    const CK_RV rv = Dispatch(slot, s, ctx, kP11OpDecrypt, kP11StageSingle,
                              &keyAlgFuncPtr::m_pfnMechDec, Io(in, inLen, out, outLen), false);
    if (rv != CKR_OK) {
        P11_VALUE("keyAlgFuncPtr.m_pfnMechDec failed, rv ", rv);
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "------%s : end (err=0x%08X)", "mechDecrypt",
                static_cast<unsigned>(rv));
    } else {
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "------%s : end (OK)", "mechDecrypt");
    }
    return rv;
}

// A successful part rules out mechDecrypt for the rest of this operation, just as on the
// encryption side.
CK_RV mechDecryptUpdate(u64 slot, P11Session *s, P11CipherContext *ctx, const u8 *in,
                        CK_ULONG inLen, u8 *out, CK_ULONG *outLen)
{
    return Dispatch(slot, s, ctx, kP11OpDecrypt, kP11StageUpdate,
                    &keyAlgFuncPtr::m_pfnMechDecUpdate, Io(in, inLen, out, outLen), true);
}

CK_RV mechDecryptFinal(u64 slot, P11Session *s, P11CipherContext *ctx, u8 *out, CK_ULONG *outLen)
{
    return Dispatch(slot, s, ctx, kP11OpDecrypt, kP11StageFinal, &keyAlgFuncPtr::m_pfnMechDecFinal,
                    Io(nullptr, 0, out, outLen), false);
}

CK_RV mechSign(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *in, CK_ULONG inLen, u8 *out,
               CK_ULONG *outLen)
{
    return Dispatch(slot, s, ctx, kP11OpSign, kP11StageSingle, &keyAlgFuncPtr::m_pfnMechSign,
                    Io(in, inLen, out, outLen), false);
}

// The dispatcher leaves updated alone here, so a member that depends on the flag sets it itself,
// as Ssl3MacUpdate does.
CK_RV mechSignUpdate(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *in, CK_ULONG inLen)
{
    return Dispatch(slot, s, ctx, kP11OpSign, kP11StageUpdate, &keyAlgFuncPtr::m_pfnMechSignUpdate,
                    Io(in, inLen, nullptr, nullptr), false);
}

CK_RV mechSignFinal(u64 slot, P11Session *s, P11SignContext *ctx, u8 *out, CK_ULONG *outLen)
{
    return Dispatch(slot, s, ctx, kP11OpSign, kP11StageFinal, &keyAlgFuncPtr::m_pfnMechSignFinal,
                    Io(nullptr, 0, out, outLen), false);
}

// Runs under the sign kind because its context is a P11SignContext too. The recover stage requires
// an active operation but does not look at updated.
CK_RV mechSignRecover(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *in, CK_ULONG inLen,
                      u8 *out, CK_ULONG *outLen)
{
    return Dispatch(slot, s, ctx, kP11OpSign, kP11StageRecover,
                    &keyAlgFuncPtr::m_pfnMechSignRecover, Io(in, inLen, out, outLen), false);
}

// The signature travels in its own fields and there is no output buffer, so the member must not
// write through out or outLen.
CK_RV mechVerify(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *in, CK_ULONG inLen,
                 const u8 *sig, CK_ULONG sigLen)
{
    return Dispatch(slot, s, ctx, kP11OpVerify, kP11StageSingle, &keyAlgFuncPtr::m_pfnMechVerify,
                    P11OpData{in, inLen, nullptr, nullptr, sig, sigLen}, false);
}

CK_RV mechVerifyUpdate(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *in, CK_ULONG inLen)
{
    return Dispatch(slot, s, ctx, kP11OpVerify, kP11StageUpdate,
                    &keyAlgFuncPtr::m_pfnMechVerifyUpdate, Io(in, inLen, nullptr, nullptr), false);
}

CK_RV mechVerifyFinal(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *sig, CK_ULONG sigLen)
{
    return Dispatch(slot, s, ctx, kP11OpVerify, kP11StageFinal,
                    &keyAlgFuncPtr::m_pfnMechVerifyFinal,
                    P11OpData{nullptr, 0, nullptr, nullptr, sig, sigLen}, false);
}

// Here the signature is the input and the recovered data the output, so it goes through Io and the
// sig field stays null.
CK_RV mechVerifyRecover(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *sig,
                        CK_ULONG sigLen, u8 *out, CK_ULONG *outLen)
{
    return Dispatch(slot, s, ctx, kP11OpVerify, kP11StageRecover,
                    &keyAlgFuncPtr::m_pfnMechVerifyRecover, Io(sig, sigLen, out, outLen), false);
}

// A digest has no key, so the digest calls bypass Dispatch and ignore the slot and session.
// updated is not set, which lets a length query be followed by the real call.
CK_RV mechDigest(u64, P11Session *, P11DigestContext *ctx, const u8 *in, CK_ULONG inLen, u8 *out,
                 CK_ULONG *outLen)
{
    KO_TRY(mechCheckOpState(ctx, kP11StageSingle, kP11OpDigest));
    const P11DigestOps *ops = nullptr;
    KO_TRY(mechGetDigestOps(ctx->mechanism, &ops));
    return ops->digest(ctx, in, inLen, out, outLen);
}

CK_RV mechDigestUpdate(u64, P11Session *, P11DigestContext *ctx, const u8 *in, CK_ULONG inLen)
{
    KO_TRY(mechCheckOpState(ctx, kP11StageUpdate, kP11OpDigest));
    const P11DigestOps *ops = nullptr;
    KO_TRY(mechGetDigestOps(ctx->mechanism, &ops));
    KO_TRY(ops->update(ctx, in, inLen));
    // Set only after the data went in; from then on mechDigest answers CKR_OPERATION_ACTIVE while
    // update and final calls still pass.
    ctx->updated = 1;
    return CKR_OK;
}

CK_RV mechDigestFinal(u64, P11Session *, P11DigestContext *ctx, u8 *out, CK_ULONG *outLen)
{
    KO_TRY(mechCheckOpState(ctx, kP11StageFinal, kP11OpDigest));
    const P11DigestOps *ops = nullptr;
    KO_TRY(mechGetDigestOps(ctx->mechanism, &ops));
    return ops->final(ctx, out, outLen);
}

CK_RV mechDeriveKey(void) { return CKR_FUNCTION_NOT_SUPPORTED; }
