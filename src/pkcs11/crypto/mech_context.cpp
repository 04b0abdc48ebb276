/*
 * Ends the operations kept in a session's contexts and marks those whose token key has been
 * destroyed. mechOperationFree casts the context by its kind, releases the buffers, hash objects
 * and key attributes it owns and then zeroes it, so active drops to 0 and a second call finds
 * nothing to release. mechForgetHeldKey frees nothing: it sets gone on the matching held keys, and
 * the context keeps its resources until mechOperationFree runs.
 */
#include "crypto/mech_context.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "crypto/mech_ops.h"
#include "ko/hash.h"
#include "ko/pklib.h"
#include "ko/wipe.h"
#include "session/sess_session.h"

namespace {

void FreeParam(u8 **param, u64 *len)
{
    free(*param);
    *param = nullptr;
    *len = 0;
}

void FreeHeld(P11HeldKey *held)
{
    if (held->attrs)
        ObjFree(held->attrs);
    held->attrs = nullptr;
}

// Marks only an active operation that holds its key. Without held attributes no mark is needed,
// since the handle is looked up again at the next data call.
void Forget(P11HeldKey *held, CK_OBJECT_HANDLE heldKey, CK_OBJECT_HANDLE key, u8 active)
{
    if (active && held->attrs && heldKey == key)
        held->gone = 1;
}

void FreeDigest(P11DigestContext *ctx)
{
    FreeParam(&ctx->param, &ctx->paramLen);
    if (ctx->state.hash)
        KoHashRelease(ctx->state.hash);
    memset(ctx, 0, sizeof *ctx);
}

} // namespace

bool mechIsHmac(CK_MECHANISM_TYPE type)
{
    switch (type) {
    case CKM_MD2_HMAC:
    case CKM_MD2_HMAC_GENERAL:
    case CKM_MD5_HMAC:
    case CKM_MD5_HMAC_GENERAL:
    case CKM_SHA_1_HMAC:
    case CKM_SHA_1_HMAC_GENERAL:
    case CKM_SHA256_HMAC:
    case CKM_SHA256_HMAC_GENERAL:
    case CKM_SHA384_HMAC:
    case CKM_SHA384_HMAC_GENERAL:
    case CKM_SHA512_HMAC:
    case CKM_SHA512_HMAC_GENERAL:
        return true;
    default:
        return false;
    }
}

CK_RV mechOperationFree(void *context, u32 kind)
{
    if (!context)
        return CKR_ARGUMENTS_BAD;
    // The kind alone picks the cast, so it must match the real type of the context.
    switch (kind) {
    case kP11OpEncrypt:
    case kP11OpDecrypt: {
        auto *ctx = static_cast<P11CipherContext *>(context);
        FreeParam(&ctx->param, &ctx->paramLen);
        // Wiped over the whole inputCap, not just inputLen, and before the free.
        if (ctx->input) // may hold plain text of a decryption
            ko::Wipe(ctx->input, ctx->inputCap);
        FreeParam(&ctx->input, &ctx->inputLen);
        FreeHeld(&ctx->held);
        memset(ctx, 0, sizeof *ctx); // the pending bytes too
        return CKR_OK;
    }
    case kP11OpSign:
    case kP11OpVerify: {
        auto *ctx = static_cast<P11SignContext *>(context);
        if (ctx->tokenHash)
            PKLibHashRelease(ctx->tokenHash);
        FreeParam(&ctx->param, &ctx->paramLen);
        // FreeDigest releases the hash alone, so the HMAC goes first, while ctx->mechanism can
        // still be tested.
        if (mechIsHmac(ctx->mechanism) && ctx->digest.state.hmac)
            KoHmacRelease(ctx->digest.state.hmac);
        ctx->digest.state.hmac = nullptr;
        FreeDigest(&ctx->digest);
        FreeHeld(&ctx->held);
        memset(ctx, 0, sizeof *ctx);
        return CKR_OK;
    }
    case kP11OpDigest:
        FreeDigest(static_cast<P11DigestContext *>(context));
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

void mechForgetHeldKey(P11Session *session, CK_OBJECT_HANDLE key)
{
    for (P11CipherContext *c : {&session->encrypt, &session->decrypt})
        Forget(&c->held, c->key, key, c->active);
    for (P11SignContext *c :
         {&session->sign, &session->verify, &session->signRecover, &session->verifyRecover})
        Forget(&c->held, c->key, key, c->active);
}
