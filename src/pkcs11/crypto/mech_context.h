/* The operation contexts every session embeds (encrypt, decrypt, digest,
 * sign, verify, sign-recover, verify-recover) and the end of an operation.
 * The mechanism families fill them; a session only needs to know whether one
 * is active and how to end it. */
#pragma once

#include "ko/p11_vendor.h"

struct AttrList;
struct BlkHashCtxTag;
struct BlkHmacCtxTag;

/* Operation kinds passed through the dispatch. */
enum P11OpKind : u32 {
    kP11OpEncrypt = 1,
    kP11OpDecrypt = 2,
    kP11OpSign = 5,
    kP11OpVerify = 6,
    kP11OpDigest = 13,
};

/* A token key as an operation keeps it from its initialisation: its
 * attributes, read once, and where its key pair lives on the token, so that
 * the data calls go to the token with nothing read again. A session key is
 * not held (attrs null): it is looked up in memory at each call. */
struct P11HeldKey {
    AttrList *attrs; /* owned read copy */
    u32 keySpec;
    u32 container;
    u32 app;
    u8 placed; /* keySpec, container and app are known */
    u8 gone;   /* the object was destroyed after the initialisation */
};

struct P11CipherContext {
    CK_OBJECT_HANDLE key;
    P11HeldKey held;
    CK_MECHANISM_TYPE mechanism;
    u8 *param; /* owned copy; for CBC mechanisms the running IV */
    u64 paramLen;
    u8 *input; /* owned buffered input (multi-part SM2) */
    u64 inputLen;
    u64 inputCap; /* the size of the input buffer */
    u8 updated;
    u8 active;
    u8 pending[256]; /* input bytes the block helpers hold back */
    u64 pendingLen;  /* block ciphers: pending length; SM2: the started flag */
    u64 serial;      /* tells this operation from a later one of the session */
    u32 tokenType;   /* SM2 decryption: the token's kind once asked, else 0 */
};

/* The state of a host digest, or of an HMAC when the digest context is the
 * front of a sign context. */
struct P11DigestState {
    CK_MECHANISM_TYPE digestMechanism;
    u64 digestLen;
    BlkHashCtxTag *hash;
    BlkHmacCtxTag *hmac;
    u64 macLen;
};

struct P11DigestContext {
    CK_MECHANISM_TYPE mechanism;
    u8 *param;
    u64 paramLen;
    u8 updated;
    u8 active;
    P11DigestState state;
};

struct P11SignContext {
    P11DigestContext digest; /* HMAC and SSL3 MAC */
    u64 tokenHash;           /* the slot service's hash object, 0 when none */
    CK_OBJECT_HANDLE key;
    P11HeldKey held;
    CK_MECHANISM_TYPE mechanism;
    u8 *param;
    u64 paramLen;
    u8 updated;
    u8 active;
};

/* Ends the operation of a context of that kind: frees what it owns and
 * clears it. CKR_MECHANISM_INVALID for an unknown kind. */
CK_RV mechOperationFree(void *context, u32 kind);
/* Marks the operations of the session that hold this token key: their
 * next data call fails with CKR_KEY_HANDLE_INVALID. */
struct P11Session;
void mechForgetHeldKey(P11Session *session, CK_OBJECT_HANDLE key);
/* The twelve HMAC mechanisms. */
bool mechIsHmac(CK_MECHANISM_TYPE type);
