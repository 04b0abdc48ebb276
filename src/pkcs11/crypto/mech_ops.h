/* The mechanism layer: which family serves a mechanism, the operation sets
 * of the families, and the dispatchers the entry points call. A family's
 * members all take one call record (slot, session, context, the key's
 * attributes, the mechanism of the context) and the call's data. */
#pragma once

#include "attribute/attr_list.h"
#include "crypto/mech_context.h"
#include "ko/pklib.h"

struct P11Session;

/* An SM2 encryption of a whole message that a member leaves to its entry
 * point. The host enciphers it, which takes seconds for a long message, so
 * the entry point makes the token call with the library mutex and the slot
 * lock given back and other sessions go on meanwhile. Everything the call
 * needs is here: the key's place, the caller's buffers, and a
 * gathered input taken out of the context (a call that ends the operation
 * meanwhile cannot free it under the encryption). */
struct P11EncryptJob {
    bool pending = false; /* a member filled it: the token call is still to be made */
    u64 slot = 0;
    PKLibKeyPlace place{};
    const u8 *in = nullptr;
    u64 inLen = 0;
    u8 *out = nullptr;
    CK_ULONG *outLen = nullptr;
    u8 *gathered = nullptr; /* owned: the multi-part input, in */
    u64 gatheredCap = 0;
    u64 serial = 0; /* the operation's */

    P11EncryptJob() = default;
    P11EncryptJob(const P11EncryptJob &) = delete;
    P11EncryptJob &operator=(const P11EncryptJob &) = delete;
    ~P11EncryptJob();
    /* The token call; the caller's length is set as the token answers. */
    CK_RV Run();
    /* A gathered input back into its operation's context, which kept it
     * for a retry. */
    void GiveBack(P11CipherContext *ctx);
};

/* Call stages of the state check. */
enum P11OpStage : u32 {
    kP11StageInit = 1,
    kP11StageSingle = 2,
    kP11StageUpdate = 3,
    kP11StageFinal = 4,
    kP11StageRecover = 5,
};

/* What a member works on. */
struct P11OpCall {
    u64 slot;
    P11Session *session;
    void *context; /* P11CipherContext (kinds 1, 2) or P11SignContext (5, 6) */
    const AttrList *key;
    CK_OBJECT_HANDLE keyHandle;
    CK_MECHANISM_TYPE mechanism;
    u32 kind;
    const P11HeldKey *held = nullptr; /* the token key the initialisation kept */
    P11EncryptJob *job = nullptr;     /* given by the entry points that can make one */
    P11CipherContext *Cipher() const { return static_cast<P11CipherContext *>(context); }
    P11SignContext *Sign() const { return static_cast<P11SignContext *>(context); }
};

/* The data of one call in the standard's order: input, output with its
 * in/out length, and a signature to check. */
struct P11OpData {
    const u8 *in;
    CK_ULONG inLen;
    u8 *out;
    CK_ULONG *outLen;
    const u8 *sig;
    CK_ULONG sigLen;
};

using P11OpFn = CK_RV (*)(const P11OpCall &call, const P11OpData &data);
/* Initialisation of a family: (call without data, the caller's mechanism). */
using P11OpInitFn = CK_RV (*)(const P11OpCall &call, const CK_MECHANISM *mechanism);

/* An operation set: a capability word, then the members (any may be
 * empty: CKR_MECHANISM_INVALID). */
struct keyAlgFuncPtr {
    u32 capabilities;
    P11OpInitFn m_pfnMechInit;
    P11OpFn m_pfnMechEnc;
    P11OpFn m_pfnMechEncUpdate;
    P11OpFn m_pfnMechEncFinal;
    P11OpFn m_pfnMechDec;
    P11OpFn m_pfnMechDecUpdate;
    P11OpFn m_pfnMechDecFinal;
    P11OpFn m_pfnMechSign;
    P11OpFn m_pfnMechSignUpdate;
    P11OpFn m_pfnMechSignFinal;
    P11OpFn m_pfnMechVerify;
    P11OpFn m_pfnMechVerifyUpdate;
    P11OpFn m_pfnMechVerifyFinal;
    P11OpFn m_pfnMechSignRecover;
    P11OpFn m_pfnMechVerifyRecover;
};

extern const keyAlgFuncPtr s_CipherMechOps;
extern const keyAlgFuncPtr s_RsaMechOps;
extern const keyAlgFuncPtr s_Sm2MechOps;
extern const keyAlgFuncPtr s_HmacMechOps;
extern const keyAlgFuncPtr s_Ssl3MacMechOps;

/* A member that answers CKR_MECHANISM_INVALID. */
CK_RV mechRefuse(const P11OpCall &call, const P11OpData &data);
/* The standard's output rule: a null out asks the length, a short one gets
 * CKR_BUFFER_TOO_SMALL with the length, otherwise the bytes are copied. */
CK_RV mechCopyOut(u8 *out, CK_ULONG *outLen, const u8 *data, u64 length);
/* The token's answer to a signature check: the slot service's "does not
 * verify" becomes CKR_SIGNATURE_INVALID, which applications test for; any
 * other answer passes unchanged. */
CK_RV mechVerifyAnswer(CK_RV rv);

/* The token operations on the key of a call: at the place the operation's
 * initialisation resolved, else through the key's handle. */
CK_RV mechTokenSign(const P11OpCall &c, u64 digestMech, u8 *sig, u64 *sigLen);
CK_RV mechTokenVerify(const P11OpCall &c, u64 digestMech, const u8 *sig, u64 sigLen);
CK_RV mechTokenDecrypt(const P11OpCall &c, u8 *out, u64 *outLen, const u8 *in, u64 inLen,
                       u32 finalFlag);
CK_RV mechTokenEncrypt(const P11OpCall &c, u8 *out, u64 *outLen, const u8 *in, u64 inLen,
                       u32 finalFlag);
/* Fills the call's job with the encryption of a whole message (final flag
 * 1) into the caller's buffer, for the entry point to run; false, and the
 * job left empty, when the key's place on the token is not known (finding
 * it by the handle needs the locks). */
bool mechEncryptLater(const P11OpCall &c, const u8 *in, u64 inLen, u8 *out, CK_ULONG *outLen);

/* Block ciphers: the cipher set of a mechanism. */
struct P11CipherOps;
CK_RV mechGetCipherOps(CK_MECHANISM_TYPE type, const P11CipherOps **ops);
CK_RV mechGetOperationOps(CK_MECHANISM_TYPE type, u32 kind, const keyAlgFuncPtr **ops);
/* DES, 3DES and AES with a session key run wholly in the host: the token is
 * not asked, so its slot lock is not needed. */
bool mechRunsInHost(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key);
/* The digest mechanism of a sign mechanism (no parameter). */
CK_RV mechGetDigestMech(CK_MECHANISM_TYPE sign, CK_MECHANISM *digest);
CK_RV mechCheckOpState(const void *context, u32 stage, u32 kind);

/* Digests on the host (the digest context, also the one at the front of a
 * sign context for SSL3 MACs). */
struct P11DigestOps {
    CK_RV (*init)(P11DigestContext *ctx, CK_MECHANISM_TYPE mechanism);
    CK_RV (*digest)(P11DigestContext *ctx, const u8 *in, CK_ULONG inLen, u8 *out, CK_ULONG *outLen);
    CK_RV (*update)(P11DigestContext *ctx, const u8 *in, CK_ULONG inLen);
    CK_RV (*final)(P11DigestContext *ctx, u8 *out, CK_ULONG *outLen);
};
CK_RV mechGetDigestOps(CK_MECHANISM_TYPE type, const P11DigestOps **ops);
/* Starts, feeds and ends a digest operation on a digest context. */
CK_RV mechDigestStart(P11DigestContext *ctx, CK_MECHANISM_TYPE mechanism);
void mechDigestEnd(P11DigestContext *ctx);

/* Family initialisations reached from mechOperationInit. */
CK_RV hmacInit(const P11OpCall &call, const CK_MECHANISM *mechanism);
CK_RV ssl3MacCheck(const P11OpCall &call, const CK_MECHANISM *mechanism);
CK_RV rsaInit(const P11OpCall &call, const CK_MECHANISM *mechanism);
CK_RV sm2Init(const P11OpCall &call, const CK_MECHANISM *mechanism);

/* ---- The operation layer the entry points call ---- */
CK_RV mechOperationInit(u64 slot, P11Session *session, void *context, CK_OBJECT_HANDLE key,
                        const CK_MECHANISM *mechanism, u32 recover, u32 kind);
/* Its checks of the key and the mechanism and the start of the context, on
 * a key already read (call.key; its handle is kept in the context). */
CK_RV mechOperationInitOnKey(const P11OpCall &call, const CK_MECHANISM *mechanism);

/* With a job, a member may leave its token call in it (job->pending). */
CK_RV mechEncrypt(u64 slot, P11Session *s, P11CipherContext *ctx, const u8 *in, CK_ULONG inLen,
                  u8 *out, CK_ULONG *outLen, P11EncryptJob *job = nullptr);
CK_RV mechEncryptUpdate(u64 slot, P11Session *s, P11CipherContext *ctx, const u8 *in,
                        CK_ULONG inLen, u8 *out, CK_ULONG *outLen);
CK_RV mechEncryptFinal(u64 slot, P11Session *s, P11CipherContext *ctx, u8 *out, CK_ULONG *outLen,
                       P11EncryptJob *job = nullptr);
CK_RV mechDecrypt(u64 slot, P11Session *s, P11CipherContext *ctx, const u8 *in, CK_ULONG inLen,
                  u8 *out, CK_ULONG *outLen);
CK_RV mechDecryptUpdate(u64 slot, P11Session *s, P11CipherContext *ctx, const u8 *in,
                        CK_ULONG inLen, u8 *out, CK_ULONG *outLen);
CK_RV mechDecryptFinal(u64 slot, P11Session *s, P11CipherContext *ctx, u8 *out, CK_ULONG *outLen);
CK_RV mechSign(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *in, CK_ULONG inLen, u8 *out,
               CK_ULONG *outLen);
CK_RV mechSignUpdate(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *in, CK_ULONG inLen);
CK_RV mechSignFinal(u64 slot, P11Session *s, P11SignContext *ctx, u8 *out, CK_ULONG *outLen);
CK_RV mechSignRecover(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *in, CK_ULONG inLen,
                      u8 *out, CK_ULONG *outLen);
CK_RV mechVerify(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *in, CK_ULONG inLen,
                 const u8 *sig, CK_ULONG sigLen);
CK_RV mechVerifyUpdate(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *in, CK_ULONG inLen);
CK_RV mechVerifyFinal(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *sig, CK_ULONG sigLen);
CK_RV mechVerifyRecover(u64 slot, P11Session *s, P11SignContext *ctx, const u8 *sig,
                        CK_ULONG sigLen, u8 *out, CK_ULONG *outLen);
CK_RV mechDigest(u64 slot, P11Session *s, P11DigestContext *ctx, const u8 *in, CK_ULONG inLen,
                 u8 *out, CK_ULONG *outLen);
CK_RV mechDigestUpdate(u64 slot, P11Session *s, P11DigestContext *ctx, const u8 *in,
                       CK_ULONG inLen);
CK_RV mechDigestFinal(u64 slot, P11Session *s, P11DigestContext *ctx, u8 *out, CK_ULONG *outLen);

/* Key management. */
CK_RV mechGenerateKey(P11Session *s, u64 slot, const CK_MECHANISM *mechanism,
                      const CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_OBJECT_HANDLE *key);
CK_RV mechGenerateKeyPair(P11Session *s, u64 slot, const CK_MECHANISM *mechanism,
                          const CK_ATTRIBUTE *publicTmpl, CK_ULONG publicCount,
                          const CK_ATTRIBUTE *privateTmpl, CK_ULONG privateCount,
                          CK_OBJECT_HANDLE *publicKey, CK_OBJECT_HANDLE *privateKey);
CK_RV mechWrapKey(P11Session *s, u64 slot, const CK_MECHANISM *mechanism,
                  CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key, u8 *wrapped,
                  CK_ULONG *wrappedLen);
CK_RV mechUnwrapKey(P11Session *s, u64 slot, const CK_MECHANISM *mechanism,
                    CK_OBJECT_HANDLE unwrappingKey, const u8 *wrapped, CK_ULONG wrappedLen,
                    const CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_OBJECT_HANDLE *key);
CK_RV mechDeriveKey(void);

/* Attribute helpers of the families. */
bool mechAttr(const AttrList *key, u64 type, const u8 **value, u64 *length);
bool mechAttrUlong(const AttrList *key, u64 type, CK_ULONG *value);
/* CKA_TOKEN true. */
bool mechIsTokenKey(const AttrList *key);
