/* Cryptographic entry points: each checks its arguments in its own order,
 * takes the locks, finds the session, hands the work to the mechanism
 * layer and decides whether the session's operation ends. A length query
 * and a short buffer keep the operation for the retry; any other failure of
 * a single-part or final call ends it, also one found before the session
 * was (a bad argument of a data call). Data never goes to the log, only its
 * length. */
#include "crypto/mech_ops.h"
#include "crypto/mech_table.h"
#include "global/p11_global.h"
#include "misc/p11_trace.h"
#include "object/obj_object.h"
#include "session/sess_session.h"

namespace {

/* The context of the session an entry point works on. */
enum class Op { Encrypt, Decrypt, Digest, Sign, Verify, SignRecover, VerifyRecover };

// An untyped context pointer with the kind that tells mechOperationInit and mechOperationFree how
// to treat it. Both values must come from the same row of ContextOf.
struct ContextRef {
    void *context;
    u32 kind;
};

// Maps an operation to its own context inside the session. The reference points into the session,
// so it is valid only while the library mutex keeps that session alive.
ContextRef ContextOf(P11Session *s, Op op)
{
    switch (op) {
    case Op::Encrypt:
        return {&s->encrypt, kP11OpEncrypt};
    case Op::Decrypt:
        return {&s->decrypt, kP11OpDecrypt};
    case Op::Digest:
        return {&s->digest, kP11OpDigest};
    case Op::Sign:
        return {&s->sign, kP11OpSign};
    case Op::Verify:
        return {&s->verify, kP11OpVerify};
    case Op::SignRecover:
        // The recover operations have contexts of their own but share the kind of plain signing
        // and verifying. Ending one therefore leaves a plain signature on the same session
        // untouched.
        return {&s->signRecover, kP11OpSign};
    default:
        return {&s->verifyRecover, kP11OpVerify};
    }
}

/* When a call ends its operation. */
enum class End {
    Single,    /* unless 0x150 or a successful length query */
    Final,     /* as Single, but a length query answering 0 ends it too */
    Always,    /* whatever the result */
    Update,    /* on any failure but 0x150 */
    UpdateAny, /* on any failure */
};

// Decides from the result whether the operation is over. query means that no output buffer was
// given, and length is the value the call left in the caller's length variable.
bool Ends(End rule, CK_RV rv, bool query, CK_ULONG length)
{
    switch (rule) {
    case End::Single:
        // A good answer to a length query keeps the operation, so that the caller can come back
        // with a buffer; a good answer with a buffer ends it.
        return rv != CKR_BUFFER_TOO_SMALL && !(rv == CKR_OK && query);
    case End::Final:
        // A query answering 16 keeps the operation for the call that fetches the 16 bytes. A query
        // answering 0 ends it, since no output is left to fetch.
        return rv != CKR_BUFFER_TOO_SMALL && !(rv == CKR_OK && query && length != 0);
    case End::Always:
        return true;
    case End::Update:
        // Success must not end a multi-part operation, as more parts or the final call follow.
        return rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL;
    default:
        return rv != CKR_OK;
    }
}

// Frees the context under its own kind. The caller must hold the library mutex and a session
// pointer found under it.
void EndOperation(P11Session *s, Op op)
{
    const ContextRef c = ContextOf(s, op);
    mechOperationFree(c.context, c.kind);
}

/* A data call failed before it found its session (a bad argument): the
 * session the handle names, if any, ends its operation all the same. */
CK_RV EndByHandle(CK_SESSION_HANDLE h, Op op, End rule, CK_RV rv)
{
    // The failure is judged as no query with length 0, so under the rules used here any code but a
    // short buffer ends the operation. rv itself is handed back unchanged on every path.
    if (h == 0 || !P11IsInitialized() || !Ends(rule, rv, false, 0))
        return rv;
    // RunData may arrive here with the mutex already held; that works because the library mutex is
    // recursive, and the unlock below gives back just this one level.
    P11MutexLock();
    P11Session *s = nullptr;
    // The initialised state is tested again under the mutex, since a C_Finalize may have run while
    // this call waited. A handle that names no session ends nothing.
    if (P11IsInitialized() && SessFind(h, nullptr, nullptr, &s) == CKR_OK && s)
        EndOperation(s, op);
    P11MutexUnlock();
    return rv;
}

/* The token call a member left in the job, made with the library mutex and
 * the slot lock given back; then the mutex again. *s becomes the session
 * whose operation the job was of, or null when that operation ended
 * meanwhile (its session closed, the library finalised), and nothing of it
 * may be touched then. */
CK_RV RunJob(P11Entry &e, CK_SESSION_HANDLE h, Op op, P11EncryptJob &job, P11Session **s)
{
    // Gives up all locks, so other calls can proceed during the token call. From here on the old
    // session pointer and its context are stale and must be looked up again by handle.
    e.Unlock();
    const CK_RV rv = job.Run();
    *s = nullptr;
    P11Session *now = nullptr;
    // Only the library mutex is taken back, not the slot lock: what remains is bookkeeping on the
    // session. The result of the token call is returned even when the session is gone.
    if (e.Lock(false) != CKR_OK || SessFind(h, nullptr, nullptr, &now) != CKR_OK || !now)
        return rv;
    // The cast holds because jobs are made by encryption alone, whose context is a
    // P11CipherContext. Another kind of operation that used jobs would need its own cast here.
    auto *ctx = static_cast<P11CipherContext *>(ContextOf(now, op).context);
    // An active context is not proof enough: another thread may have ended this operation and
    // begun a new one on the same session meanwhile. The serial tells the two apart, so the new
    // one is neither fed nor ended by this job.
    if (!ctx->active || ctx->serial != job.serial)
        return rv;
    // A short buffer keeps the operation for a retry, so the job returns to the context what it
    // had taken. This must happen before the session is reported back and the end rule runs.
    if (rv == CKR_BUFFER_TOO_SMALL)
        job.GiveBack(ctx);
    *s = now;
    return rv;
}

/* Lock, session, the work (which may leave a job), and the end rule. */
template <typename Work>
CK_RV RunData(P11Entry &e, CK_SESSION_HANDLE h, bool slotLock, Op op, End rule, const void *out,
              const CK_ULONG *outLen, Work work, P11EncryptJob *job = nullptr)
{
    u64 slot = 0;
    P11Session *s = nullptr;
    // A host cipher (its key and mechanism are in the context) needs no slot
    // lock; anything else takes it once the session is found.
    const bool cipher = op == Op::Encrypt || op == Op::Decrypt;
    // Ciphers first find their session under the library mutex alone, because the choice about the
    // slot lock depends on the context stored in that session.
    CK_RV rv = e.LockSession(h, slotLock && !cipher, nullptr, &slot, &s);
    if (rv == CKR_OK && slotLock && cipher) {
        const auto *ctx = static_cast<const P11CipherContext *>(ContextOf(s, op).context);
        // The active flag is tested first, so the mechanism and key of an unused context are never
        // consulted. Such a call takes the slot lock like a token operation.
        if (!ctx->active || !mechRunsInHost(ctx->mechanism, ctx->key))
            rv = e.AddSlotLock(slot);
    }
    // No work has run yet, but a data call that fails at this stage still falls under its end
    // rule, so the operation is ended through the handle.
    if (rv != CKR_OK)
        return EndByHandle(h, op, rule, rv);
    // The work runs with the locks held and gets the slot, the session and the untyped context,
    // which it casts to the type belonging to op.
    rv = work(slot, s, ContextOf(s, op).context);
    // A pending job means the work only prepared the token call. Its result replaces the one from
    // the work, and s is replaced by the session as found after the wait.
    if (job && job->pending) {
        rv = RunJob(e, h, op, *job, &s);
        if (!s)
            return rv;
    }
    // The length is read after the work, because the rule for final calls needs the answer and not
    // the size the caller passed in. Calls without output pass null for both, which is harmless as
    // their rules ignore query and length.
    if (Ends(rule, rv, out == nullptr, outLen ? *outLen : 0))
        EndOperation(s, op);
    return rv;
}

/* Digests run in the host on data the caller gives: they take the library
 * mutex but not the token's slot lock (an interprocess lock and its traces,
 * most of a short digest's time). C_DigestKey reads a key and takes it. */
constexpr bool kDigestSlotLock = false;

/* The initialisations: none ends an operation. */
CK_RV RunInit(P11Entry &e, CK_SESSION_HANDLE h, Op op, const CK_MECHANISM *mechanism,
              CK_OBJECT_HANDLE key, u32 recover)
{
    u64 slot = 0;
    P11Session *s = nullptr;
    // Digests need no slot lock while kDigestSlotLock is false, and ciphers need none when the
    // mechanism and key run in the host. Signing and verifying fall to false and take it.
    const bool host = op == Op::Digest ? !kDigestSlotLock
                                       : (op == Op::Encrypt || op == Op::Decrypt) &&
                                             mechRunsInHost(mechanism->mechanism, key);
    CK_RV rv = e.LockSession(h, !host, nullptr, &slot, &s);
    if (rv != CKR_OK)
        return rv;
    // The mechanism is checked after the session, so a call with both a bad handle and an
    // unsupported mechanism reports the handle.
    if ((rv = mechCheckSupported(mechanism)) != CKR_OK)
        return rv;
    const ContextRef c = ContextOf(s, op);
    return mechOperationInit(slot, s, c.context, key, mechanism, recover, c.kind);
}

// Runs ahead of the argument checks, so the log shows the values as the caller gave them,
// including those the call then refuses.
void TraceInit(P11Entry &e, CK_SESSION_HANDLE h, const CK_MECHANISM *m, CK_OBJECT_HANDLE key,
               bool withKey)
{
    P11_VALUE("hSession", h);
    P11_TRACE_MECHANISM(m);
    if (withKey)
        P11_VALUE("hKey", key);
    (void)e;
}

/* The initialisations with a key (all but C_DecryptInit, which answers
 * its own codes): the argument checks in order, then the dispatch. */
CK_RV KeyedInit(P11Entry &e, CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, Op op,
                u32 recover)
{
    // The second call is made for its log line; the test itself has already been decided.
    if (!P11IsInitialized()) {
        e.Initialized(__LINE__);
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (h == 0)
        return CKR_SESSION_HANDLE_INVALID;
    // A missing mechanism answers as an invalid one here, where C_DecryptInit answers bad
    // arguments. Encryption and signing return it without a log line; verification and the recover
    // operations log it.
    if (!m) {
        if (op != Op::Encrypt && op != Op::Sign)
            P11_ERROR(" input Param error !\n");
        return CKR_MECHANISM_INVALID;
    }
    if (key == 0)
        return CKR_KEY_HANDLE_INVALID;
    const CK_RV rv = RunInit(e, h, op, m, key, recover);
    if (rv == CKR_MECHANISM_INVALID && op == Op::SignRecover)
        P11_ERROR(" Mechanism error  !\n");
    return rv;
}

} // namespace

extern "C" {

// ---- Initialisations ----

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11_ENTER("C_EncryptInit");
    TraceInit(p11_, hSession, pMechanism, hKey, true);
    // The initialisation runs while the argument of P11_LEAVE is evaluated, so the locks it takes
    // are still held when it returns, and Leave then releases them.
    P11_LEAVE(KeyedInit(p11_, hSession, pMechanism, hKey, Op::Encrypt, 0));
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11_ENTER("C_DecryptInit");
    TraceInit(p11_, hSession, pMechanism, hKey, true);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // The order matters to callers: with both the mechanism and the key missing, the answer is bad
    // arguments and not a bad key handle.
    if (!pMechanism || hSession == 0) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    }
    if (hKey == 0) // a missing key is a bad key handle, as for the other initialisations
        P11_LEAVE(CKR_KEY_HANDLE_INVALID);
    CK_RV rv = RunInit(p11_, hSession, Op::Decrypt, pMechanism, hKey, 0);
    if (rv == 0x15) // a key that could not be read
        rv = CKR_KEY_HANDLE_INVALID;
    P11_LEAVE(rv);
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    P11_ENTER("C_DigestInit");
    TraceInit(p11_, hSession, pMechanism, 0, false);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // Only the mechanism has to be checked here, since RunInit reads it. A zero session is left to
    // LockSession.
    if (!pMechanism) {
        P11_ERROR_NUMBER(28);
        P11_LEAVE(CKR_MECHANISM_INVALID);
    }
    const CK_RV rv = RunInit(p11_, hSession, Op::Digest, pMechanism, 0, 0);
    if (rv != CKR_OK)
        P11_ERROR(" Digeset Init fail error\n");
    P11_LEAVE(rv);
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11_ENTER("C_SignInit");
    TraceInit(p11_, hSession, pMechanism, hKey, true);
    P11_LEAVE(KeyedInit(p11_, hSession, pMechanism, hKey, Op::Sign, 0));
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    P11_ENTER("C_VerifyInit");
    TraceInit(p11_, hSession, pMechanism, hKey, true);
    P11_LEAVE(KeyedInit(p11_, hSession, pMechanism, hKey, Op::Verify, 0));
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey)
{
    P11_ENTER("C_SignRecoverInit");
    TraceInit(p11_, hSession, pMechanism, hKey, true);
    // The 1 marks a recover operation for mechOperationInit. The kind is the same as for plain
    // signing, so this flag is what tells the two apart there.
    P11_LEAVE(KeyedInit(p11_, hSession, pMechanism, hKey, Op::SignRecover, 1));
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey)
{
    P11_ENTER("C_VerifyRecoverInit");
    TraceInit(p11_, hSession, pMechanism, hKey, true);
    P11_LEAVE(KeyedInit(p11_, hSession, pMechanism, hKey, Op::VerifyRecover, 1));
}

// ---- Encryption ----

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    P11_ENTER("C_Encrypt");
    P11_VALUE("hSession", hSession);
    P11_VALUE("data len:", ulDataLen);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // Returned directly, without EndByHandle: handle 0 names no session whose operation could end.
    if (hSession == 0)
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    // Empty input counts as a bad argument, and a bad argument costs the caller the running
    // operation: the next C_Encrypt needs a new C_EncryptInit.
    if (!pulEncryptedDataLen || !pData || ulDataLen == 0) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Encrypt, End::Single, CKR_ARGUMENTS_BAD));
    }
    // The job lives in this frame and not in the lambda, because RunData runs it after the lambda
    // has returned.
    P11EncryptJob job;
    const CK_RV rv = RunData(
        p11_, hSession, true, Op::Encrypt, End::Single, pEncryptedData, pulEncryptedDataLen,
        [&](u64 slot, P11Session *s, void *c) {
            auto *ctx = static_cast<P11CipherContext *>(c);
            // Checked before the mechanism layer sees the context, so a call without C_EncryptInit
            // gets its own code and no job is left behind.
            if (!ctx->active) {
                P11_ERROR_NUMBER(32);
                return CKR_OPERATION_NOT_INITIALIZED;
            }
            return mechEncrypt(slot, s, ctx, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen,
                               &job);
        },
        &job);
    // The length is read only on success. For a length query this logs the size the caller has to
    // provide.
    if (rv == CKR_OK)
        P11_VALUE("encrypted data Len:", *pulEncryptedDataLen);
    P11_LEAVE(rv);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    P11_ENTER("C_EncryptUpdate");
    P11_VALUE("hSession", hSession);
    P11_VALUE("data len:", ulPartLen);
    if (hSession == 0)
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    // Tested ahead of the initialised check, so bad arguments win over an uninitialised library.
    // EndByHandle tests the library state itself and then leaves everything alone.
    if (!pulEncryptedPartLen || !pPart || ulPartLen == 0) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Encrypt, End::Update, CKR_ARGUMENTS_BAD));
    }
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // No job is passed, so a part is processed from start to end with the locks held. A short
    // output buffer keeps the operation, and the same part can be given again.
    const CK_RV rv =
        RunData(p11_, hSession, true, Op::Encrypt, End::Update, pEncryptedPart, pulEncryptedPartLen,
                [&](u64 slot, P11Session *s, void *c) {
                    return mechEncryptUpdate(slot, s, static_cast<P11CipherContext *>(c), pPart,
                                             ulPartLen, pEncryptedPart, pulEncryptedPartLen);
                });
    if (rv == CKR_OK)
        P11_VALUE("encrypted data Len:", *pulEncryptedPartLen);
    P11_LEAVE(rv);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen)
{
    P11_ENTER("C_EncryptFinal");
    P11_VALUE("hSession", hSession);
    if (hSession == 0)
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    if (!pulLastEncryptedPartLen) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Encrypt, End::Final, CKR_ARGUMENTS_BAD));
    }
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    P11EncryptJob job;
    // Like C_Encrypt, the last step may leave a job that runs without the locks. The Final rule
    // lets a query that finds no remaining output close the operation at once, with no second call
    // needed.
    const CK_RV rv = RunData(
        p11_, hSession, true, Op::Encrypt, End::Final, pLastEncryptedPart, pulLastEncryptedPartLen,
        [&](u64 slot, P11Session *s, void *c) {
            return mechEncryptFinal(slot, s, static_cast<P11CipherContext *>(c), pLastEncryptedPart,
                                    pulLastEncryptedPartLen, &job);
        },
        &job);
    if (rv == CKR_OK)
        P11_VALUE("last encrypted datalen:", *pulLastEncryptedPartLen);
    P11_LEAVE(rv);
}

// ---- Decryption ----

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    P11_ENTER("C_Decrypt");
    P11_VALUE("hSession", hSession);
    P11_VALUE("ulEncryptedDataLen", ulEncryptedDataLen);
    // A zero session is answered as a bad argument, unlike in C_Encrypt, and EndByHandle returns
    // at once for it. An input length of 0 is not refused here but passed to mechDecrypt.
    if (!pEncryptedData || hSession == 0 || !pulDataLen) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Decrypt, End::Single, CKR_ARGUMENTS_BAD));
    }
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // The slot lock is asked for, but RunData leaves it out when the stored mechanism and key run
    // in the host. No job is used, so a token decryption keeps its locks to the end.
    const CK_RV rv =
        RunData(p11_, hSession, true, Op::Decrypt, End::Single, pData, pulDataLen,
                [&](u64 slot, P11Session *s, void *c) {
                    return mechDecrypt(slot, s, static_cast<P11CipherContext *>(c), pEncryptedData,
                                       ulEncryptedDataLen, pData, pulDataLen);
                });
    if (rv == CKR_OK)
        P11_VALUE("ulDataLen", *pulDataLen);
    P11_LEAVE(rv);
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    P11_ENTER("C_DecryptUpdate");
    P11_VALUE("hSession", hSession);
    P11_VALUE("ulEncryptedPartLen", ulEncryptedPartLen);
    // Here an input length of 0 is refused, and the refusal ends the decryption under the Update
    // rule.
    if (!pEncryptedPart || hSession == 0 || !pulPartLen || ulEncryptedPartLen == 0) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Decrypt, End::Update, CKR_ARGUMENTS_BAD));
    }
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    const CK_RV rv =
        RunData(p11_, hSession, true, Op::Decrypt, End::Update, pPart, pulPartLen,
                [&](u64 slot, P11Session *s, void *c) {
                    return mechDecryptUpdate(slot, s, static_cast<P11CipherContext *>(c),
                                             pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
                });
    // Any other result is logged as an error, including a short buffer, after which the operation
    // is still running.
    if (rv == CKR_OK)
        P11_VALUE("decrypted data len", *pulPartLen);
    else
        P11_ERROR("MechDecryptUpdate error");
    P11_LEAVE(rv);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    P11_ENTER("C_DecryptFinal");
    P11_VALUE("hSession", hSession);
    // Tested before the session, so a call with neither a length pointer nor a session answers bad
    // arguments.
    if (!pulLastPartLen) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Decrypt, End::Final, CKR_ARGUMENTS_BAD));
    }
    if (hSession == 0)
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // After a query that answers 0 the operation is already over, and a following C_DecryptFinal
    // finds no active one. After a query that answers more, the caller must fetch the data with a
    // second call.
    const CK_RV rv =
        RunData(p11_, hSession, true, Op::Decrypt, End::Final, pLastPart, pulLastPartLen,
                [&](u64 slot, P11Session *s, void *c) {
                    return mechDecryptFinal(slot, s, static_cast<P11CipherContext *>(c), pLastPart,
                                            pulLastPartLen);
                });
    if (rv == CKR_OK)
        P11_VALUE("last decrypted data len", *pulLastPartLen);
    P11_LEAVE(rv);
}

// ---- Digests ----

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    P11_ENTER("C_Digest");
    P11_VALUE("hSession", hSession);
    P11_VALUE("ulDataLen:", ulDataLen);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // An empty message is refused here and ends the digest, even if it is in the middle of a
    // multi-part run.
    if (!pulDigestLen || !pData || ulDataLen == 0) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Digest, End::Single, CKR_ARGUMENTS_BAD));
    }
    // Asking for the length with a null pDigest keeps the context, so the caller repeats the call
    // with the same data and a buffer.
    const CK_RV rv = RunData(p11_, hSession, kDigestSlotLock, Op::Digest, End::Single, pDigest,
                             pulDigestLen, [&](u64 slot, P11Session *s, void *c) {
                                 return mechDigest(slot, s, static_cast<P11DigestContext *>(c),
                                                   pData, ulDataLen, pDigest, pulDigestLen);
                             });
    if (rv == CKR_OK)
        P11_VALUE("ulDataLen:", *pulDigestLen);
    P11_LEAVE(rv);
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    P11_ENTER("C_DigestUpdate");
    P11_VALUE("hSession", hSession);
    P11_VALUE("ulDataLen:", ulPartLen);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (ulPartLen == 0 || !pPart) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Digest, End::UpdateAny, CKR_ARGUMENTS_BAD));
    }
    // UpdateAny ends the digest on any failure at all: a part has no output buffer, so no result
    // calls for a retry.
    P11_LEAVE(RunData(p11_, hSession, kDigestSlotLock, Op::Digest, End::UpdateAny, nullptr, nullptr,
                      [&](u64 slot, P11Session *s, void *c) {
                          return mechDigestUpdate(slot, s, static_cast<P11DigestContext *>(c),
                                                  pPart, ulPartLen);
                      }));
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    P11_ENTER("C_DigestKey");
    P11_VALUE("hSession", hSession);
    P11_VALUE("hKey", hKey);
    // A missing key ends the running digest like any other failed part, but only if the library is
    // initialised, which EndByHandle checks. The answer is the key-handle error in both cases.
    if (hKey == 0)
        P11_LEAVE(EndByHandle(hSession, Op::Digest, End::UpdateAny, CKR_KEY_HANDLE_INVALID));
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // Unlike the other digest calls, this one asks for the slot lock, as looking up a key may
    // involve the token.
    P11_LEAVE(RunData(
        p11_, hSession, true, Op::Digest, End::UpdateAny, nullptr, nullptr,
        [&](u64 slot, P11Session *s, void *c) {
            // The reference stays in scope until the digest has taken the value, since value is
            // read from the attribute list that belongs to it.
            ObjRef key;
            CK_RV rv = ObjGetByHandle(&key, slot, s, hKey);
            if (rv != CKR_OK)
                return rv;
            CK_ULONG objectClass = 0;
            const u8 *value = nullptr;
            u64 length = 0;
            // The class is tested before the value is asked for, so only a secret key gets that
            // far. A public or private key, or a secret key whose value cannot be had, is
            // indigestible and ends the digest.
            if (!mechAttrUlong(key.list, CKA_CLASS, &objectClass) ||
                objectClass != CKO_SECRET_KEY || !mechAttr(key.list, CKA_VALUE, &value, &length)) {
                P11_ERROR_NUMBER(85);
                return CKR_KEY_INDIGESTIBLE;
            }
            // The value goes in as an ordinary part: a 16-byte key changes the digest as
            // C_DigestUpdate with the same 16 bytes would.
            return mechDigestUpdate(slot, s, static_cast<P11DigestContext *>(c), value, length);
        }));
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    P11_ENTER("C_DigestFinal");
    P11_VALUE("hSession", hSession);
    if (!pulDigestLen) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Digest, End::Single, CKR_ARGUMENTS_BAD));
    }
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // The Single rule is enough here: a length query keeps the digest whatever length it reports,
    // and the call that delivers the value ends it.
    const CK_RV rv = RunData(p11_, hSession, kDigestSlotLock, Op::Digest, End::Single, pDigest,
                             pulDigestLen, [&](u64 slot, P11Session *s, void *c) {
                                 return mechDigestFinal(slot, s, static_cast<P11DigestContext *>(c),
                                                        pDigest, pulDigestLen);
                             });
    if (rv == CKR_OK)
        P11_VALUE("hashed data len:", *pulDigestLen);
    P11_LEAVE(rv);
}

// ---- Signatures ----

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    P11_ENTER("C_Sign");
    P11_VALUE("C_Sign Start", 0);
    P11_VALUE("hSession", hSession);
    P11_VALUE("ulDataLen", ulDataLen);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // Tested before the session, so a zero handle together with bad data answers bad arguments;
    // EndByHandle then has nothing to end.
    if (!pulSignatureLen || !pData || ulDataLen == 0) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Sign, End::Single, CKR_ARGUMENTS_BAD));
    }
    if (hSession == 0)
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    // The library mutex only: the token operations open their own
    // transactions.
    const CK_RV rv = RunData(p11_, hSession, false, Op::Sign, End::Single, pSignature,
                             pulSignatureLen, [&](u64 slot, P11Session *s, void *c) {
                                 return mechSign(slot, s, static_cast<P11SignContext *>(c), pData,
                                                 ulDataLen, pSignature, pulSignatureLen);
                             });
    if (rv == CKR_OK)
        P11_VALUE("ulSignatureLen", *pulSignatureLen);
    P11_LEAVE(rv);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    P11_ENTER("C_SignUpdate");
    P11_VALUE("hSession", hSession);
    P11_VALUE("ulDataLen", ulPartLen);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0)
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    // The pointer is tested before the length, so a null part of length 0 is an error that ends
    // the signature, while a valid pointer with length 0 succeeds below.
    if (!pPart) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Sign, End::UpdateAny, CKR_ARGUMENTS_BAD));
    }
    // The session is not looked up on this path: the call succeeds even when the handle names no
    // session or no signature has been started.
    if (ulPartLen == 0)
        P11_LEAVE(CKR_OK); // nothing to add: nothing locked or changed
    P11_LEAVE(RunData(p11_, hSession, true, Op::Sign, End::UpdateAny, nullptr, nullptr,
                      [&](u64 slot, P11Session *s, void *c) {
                          auto *ctx = static_cast<P11SignContext *>(c);
                          const CK_RV rv = mechSignUpdate(slot, s, ctx, pPart, ulPartLen);
                          // The mark is set only once a part has been accepted. A failed part
                          // leaves it as it was, and the UpdateAny rule then ends the operation.
                          if (rv == CKR_OK)
                              ctx->updated = 1;
                          return rv;
                      }));
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    P11_ENTER("C_SignFinal");
    P11_VALUE("hSession", hSession);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0)
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    if (!pulSignatureLen)
        P11_LEAVE(EndByHandle(hSession, Op::Sign, End::Single, CKR_ARGUMENTS_BAD));
    // A null pSignature asks for the length and keeps the parts gathered so far, as does a buffer
    // that is too short. Any other result ends the signature.
    const CK_RV rv = RunData(p11_, hSession, true, Op::Sign, End::Single, pSignature,
                             pulSignatureLen, [&](u64 slot, P11Session *s, void *c) {
                                 return mechSignFinal(slot, s, static_cast<P11SignContext *>(c),
                                                      pSignature, pulSignatureLen);
                             });
    if (rv == CKR_OK)
        P11_VALUE("SignatureLen", *pulSignatureLen);
    P11_LEAVE(rv);
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    P11_ENTER("C_SignRecover");
    P11_VALUE("hSession", hSession);
    P11_VALUE("ulDataLen", ulDataLen);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0)
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    if (!pulSignatureLen || !pData || ulDataLen == 0) {
        P11_ERROR(" input Param error !\n");
        P11_LEAVE(EndByHandle(hSession, Op::SignRecover, End::Single, CKR_ARGUMENTS_BAD));
    }
    // Works on the signRecover context, so neither a failure nor a success here touches a
    // signature begun with C_SignInit on the same session.
    const CK_RV rv =
        RunData(p11_, hSession, true, Op::SignRecover, End::Single, pSignature, pulSignatureLen,
                [&](u64 slot, P11Session *s, void *c) {
                    return mechSignRecover(slot, s, static_cast<P11SignContext *>(c), pData,
                                           ulDataLen, pSignature, pulSignatureLen);
                });
    if (rv == CKR_OK)
        P11_VALUE("signed dataLen", *pulSignatureLen);
    P11_LEAVE(rv);
}

// ---- Verification ----

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    P11_ENTER("C_Verify");
    P11_VALUE("C_Verify Start", 0);
    P11_VALUE("hSession", hSession);
    P11_VALUE("data Len", ulDataLen);
    P11_VALUE("signed datalen", ulSignatureLen);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // Even a call that never reaches the signature check uses up the verification: a retry has to
    // start again with C_VerifyInit.
    if (!pSignature || !pData || ulSignatureLen == 0 || ulDataLen == 0) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Verify, End::Always, CKR_ARGUMENTS_BAD));
    }
    // A verification returns no data, so there is nothing to query or retry. It ends on a match,
    // on a mismatch and on any error alike.
    P11_LEAVE(RunData(p11_, hSession, true, Op::Verify, End::Always, nullptr, nullptr,
                      [&](u64 slot, P11Session *s, void *c) {
                          return mechVerify(slot, s, static_cast<P11SignContext *>(c), pData,
                                            ulDataLen, pSignature, ulSignatureLen);
                      }));
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    P11_ENTER("C_VerifyUpdate");
    P11_VALUE("hSession", hSession);
    P11_VALUE("data Len", ulPartLen);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    }
    // An empty part is an error that ends the verification, whereas C_SignUpdate accepts one
    // without effect. Callers that treat both the same way must skip empty parts themselves.
    if (ulPartLen == 0 || !pPart) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Verify, End::UpdateAny, CKR_ARGUMENTS_BAD));
    }
    P11_LEAVE(RunData(p11_, hSession, true, Op::Verify, End::UpdateAny, nullptr, nullptr,
                      [&](u64 slot, P11Session *s, void *c) {
                          auto *ctx = static_cast<P11SignContext *>(c);
                          const CK_RV rv = mechVerifyUpdate(slot, s, ctx, pPart, ulPartLen);
                          // Set after the part has been accepted, as in C_SignUpdate, so a
                          // rejected first part never marks the context as updated.
                          if (rv == CKR_OK)
                              ctx->updated = 1;
                          return rv;
                      }));
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    P11_ENTER("C_VerifyFinal");
    P11_VALUE("hSession", hSession);
    P11_VALUE("signature len", ulSignatureLen);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    }
    // Only the pointer is tested. A signature length of 0 goes on to mechVerifyFinal, where
    // C_Verify would refuse it at the door.
    if (!pSignature) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::Verify, End::Always, CKR_ARGUMENTS_BAD));
    }
    P11_LEAVE(RunData(p11_, hSession, true, Op::Verify, End::Always, nullptr, nullptr,
                      [&](u64 slot, P11Session *s, void *c) {
                          return mechVerifyFinal(slot, s, static_cast<P11SignContext *>(c),
                                                 pSignature, ulSignatureLen);
                      }));
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    P11_ENTER("C_VerifyRecover");
    P11_VALUE("hSession", hSession);
    P11_VALUE("ulSignatureLen", ulSignatureLen);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hSession == 0)
        P11_LEAVE(CKR_SESSION_HANDLE_INVALID);
    if (!pulDataLen || !pSignature || ulSignatureLen == 0) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(EndByHandle(hSession, Op::VerifyRecover, End::Single, CKR_ARGUMENTS_BAD));
    }
    // This verification does return data, so it follows the Single rule and not Always: a length
    // query or a short buffer leaves the operation open for the call that fetches the data.
    P11_LEAVE(RunData(p11_, hSession, true, Op::VerifyRecover, End::Single, pData, pulDataLen,
                      [&](u64 slot, P11Session *s, void *c) {
                          return mechVerifyRecover(slot, s, static_cast<P11SignContext *>(c),
                                                   pSignature, ulSignatureLen, pData, pulDataLen);
                      }));
}

// ---- Keys ----

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    P11_ENTER("C_GenerateKey");
    P11_VALUE("hSession", hSession);
    P11_TRACE_MECHANISM(pMechanism);
    P11_TRACE_TEMPLATE(pTemplate, ulCount);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // A template with at least one attribute is required. A refusal here ends no operation, since
    // key calls do not work on any of the session's contexts.
    if (!pTemplate || !pMechanism || !phKey || ulCount == 0)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    // Checked before any lock is taken, so an unsupported mechanism is reported even when the
    // session is bad too. Whatever code the check gives, the caller sees an invalid mechanism.
    if (mechCheckSupported(pMechanism) != CKR_OK)
        P11_LEAVE(CKR_MECHANISM_INVALID);
    u64 slot = 0;
    P11Session *s = nullptr;
    // The slot lock is taken together with the session and held until Leave, so the whole
    // generation runs under it.
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, &slot, &s);
    if (rv == CKR_OK)
        rv = mechGenerateKey(s, slot, pMechanism, pTemplate, ulCount, phKey);
    if (rv == CKR_OK)
        P11_VALUE("hKey", *phKey);
    P11_LEAVE(rv);
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    P11_ENTER("C_GenerateKeyPair");
    P11_VALUE("hSession", hSession);
    P11_TRACE_MECHANISM(pMechanism);
    P11_VALUE("pPublicKeyTemplate", ulPublicKeyAttributeCount);
    P11_TRACE_TEMPLATE(pPublicKeyTemplate, ulPublicKeyAttributeCount);
    P11_VALUE("pPrivateKeyTemplate", ulPrivateKeyAttributeCount);
    P11_TRACE_TEMPLATE(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // Both templates must be present and hold at least one attribute, and both handle pointers
    // must be given, as the two handles are read for the log after success.
    if (!pMechanism || !pPublicKeyTemplate || !pPrivateKeyTemplate || !phPublicKey ||
        !phPrivateKey || ulPublicKeyAttributeCount == 0 || ulPrivateKeyAttributeCount == 0)
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    if (mechCheckSupported(pMechanism) != CKR_OK)
        P11_LEAVE(CKR_MECHANISM_INVALID);
    u64 slot = 0;
    P11Session *s = nullptr;
    // One lock spans the generation of both halves, so no other call that needs the library mutex
    // sees the pair half made.
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, &slot, &s);
    if (rv == CKR_OK)
        rv = mechGenerateKeyPair(s, slot, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                 pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                                 phPrivateKey);
    if (rv == CKR_OK) {
        P11_VALUE("hPublicKey", *phPublicKey);
        P11_VALUE("hPrivateKey", *phPrivateKey);
    }
    P11_LEAVE(rv);
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                CK_ULONG_PTR pulWrappedKeyLen)
{
    P11_ENTER("C_WrapKey");
    P11_VALUE("C_WrapKey Start", 0);
    P11_VALUE("hSession", hSession);
    P11_TRACE_MECHANISM(pMechanism);
    P11_VALUE("hWrappingKey", hWrappingKey);
    P11_VALUE("hKey", hKey);
    // The two pointer checks come before the initialised check, so they decide the answer even in
    // a library that has not been started.
    if (!pMechanism) {
        P11_ERROR(" Mechnism is NULL Error !In C_WrapKey() \n");
        P11_LEAVE(CKR_MECHANISM_INVALID);
    }
    if (!pulWrappedKeyLen) {
        P11_ERROR(" Param is not invalid error ! In C_WarpKey()\n");
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    }
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (mechCheckSupported(pMechanism) != CKR_OK) {
        P11_ERROR(" Mechanism is not invalid error !IN C_WrapKey()\n");
        P11_LEAVE(CKR_MECHANISM_INVALID);
    }
    u64 slot = 0;
    P11Session *s = nullptr;
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, &slot, &s);
    if (rv == CKR_OK) {
        // Neither the key handles nor a null pWrappedKey is refused before this point; mechWrapKey
        // decides about them. A failure of any kind is logged, a short buffer included.
        rv = mechWrapKey(s, slot, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
        if (rv != CKR_OK)
            P11_ERROR(" WarpKey fail error !  In C_WarpKey()\n");
    }
    if (rv == CKR_OK)
        P11_VALUE("wrapped key len:", *pulWrappedKeyLen);
    P11_LEAVE(rv);
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                  CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey)
{
    P11_VALUE("C_UnwrapKey Start", 0);
    P11_ENTER("C_UnwrapKey");
    P11_VALUE("hSession", hSession);
    P11_TRACE_MECHANISM(pMechanism);
    P11_VALUE("hUnwrappingKey", hUnwrappingKey);
    P11_VALUE("Wrapped key data", ulWrappedKeyLen);
    P11_TRACE_TEMPLATE(pTemplate, ulAttributeCount);
    if (!pMechanism) {
        P11_ERROR(" Mechnism is NULL Error !In C_UnwrapKey() \n");
        P11_LEAVE(CKR_MECHANISM_INVALID);
    }
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (mechCheckSupported(pMechanism) != CKR_OK) {
        P11_ERROR(" Mechanism is not invalid error !IN C_UnwrapKey()\n");
        P11_LEAVE(CKR_MECHANISM_INVALID);
    }
    // A template may be absent when its count is 0, unlike in C_GenerateKey. These checks follow
    // the mechanism check, so an unsupported mechanism is reported first.
    if ((ulAttributeCount && !pTemplate) || !phKey || !pWrappedKey) {
        P11_ERROR(" Param invalid error !IN C_UnwrapKey()\n");
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    }
    u64 slot = 0;
    P11Session *s = nullptr;
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, &slot, &s);
    if (rv == CKR_OK) {
        // The length of the wrapped key is not tested here and is left to mechUnwrapKey. The new
        // handle is logged only after success, when phKey has been filled.
        rv = mechUnwrapKey(s, slot, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                           pTemplate, ulAttributeCount, phKey);
        if (rv != CKR_OK)
            P11_ERROR(" Unwrap Key  error ! \n");
    }
    if (rv == CKR_OK)
        P11_VALUE("hKey", *phKey);
    P11_LEAVE(rv);
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey)
{
    P11_ENTER("C_DeriveKey");
    P11_VALUE("hSession", hSession);
    P11_VALUE("hBaseKey", hBaseKey);
    if (!P11_INITIALIZED())
        P11_LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED);
    // The session is found before the other arguments are looked at, so a bad handle wins over a
    // missing mechanism. No output is requested, because the call needs only the check and the
    // locks; the returns below release them through Leave.
    CK_RV rv = p11_.LockSession(hSession, true, nullptr, nullptr, nullptr);
    if (rv != CKR_OK)
        P11_LEAVE(rv);
    if (!pMechanism) {
        P11_ERROR(" Mechnism is NULL Error !In C_WrapKey() \n");
        P11_LEAVE(CKR_MECHANISM_INVALID);
    }
    if (mechCheckSupported(pMechanism) != CKR_OK) {
        P11_ERROR(" Mechanism is not invalid error !IN C_WrapKey()\n");
        P11_LEAVE(CKR_MECHANISM_INVALID);
    }
    if (ulAttributeCount && !pTemplate) {
        P11_ERROR_NUMBER(5);
        P11_LEAVE(CKR_ARGUMENTS_BAD);
    }
    rv = mechDeriveKey();
    P11_ERROR(" C_DeriveKey fail error !  In C_DeriveKey()\n");
    P11_LEAVE(rv);
}

} // extern "C"
