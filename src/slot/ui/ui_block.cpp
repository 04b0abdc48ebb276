/* Protection of the dialog block's body: 3DES-ECB under a key derived from
 * the block's seed, the same rule on both sides of the session. */
#include "ko/ui_block.h"

#include "ko/cipher.h"
#include "ko/runtime.h"
#include "ko/uiprotect.h"
#include "ko/wipe.h"

namespace {

/* Runs the body through the cipher in one direction; the body is replaced
 * only when the whole step succeeded. */
u32 CipherBody(tagBlkUiParam *block, bool encipher)
{
    u8 key[24];
    // Registered before the key is derived, so the return for a failed derivation clears the
    // buffer too.
    ko::WipeOnExit keyWipe(key, sizeof key);
    u32 keyLen = sizeof key;
    // The key depends on the 16 seed bytes in the header, which this function leaves in clear, so
    // the receiver of the block can derive the same key.
    if (!SafeCommunication::TripleDes168GenKey(block->blkHeader.abSeed, 16, key, &keyLen))
        return KO_FAIL(KO_R_BAD_DATA);
    // When deciphering, this buffer holds the dialog's plain body, PINs included, hence its own
    // wipe.
    u8 scratch[UI_BODY_SIZE];
    ko::WipeOnExit scratchWipe(scratch, sizeof scratch);
    u32 outLen = sizeof scratch;
    const u8 *body = block->unUiData.abRaw;
    const u32 rv = encipher
                       ? KoSymmEncEcb(KO_SYMM_3DES_3KEY, key, body, UI_BODY_SIZE, scratch, &outLen)
                       : KoSymmDecEcb(KO_SYMM_3DES_3KEY, key, body, UI_BODY_SIZE, scratch, &outLen);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // A shorter output would leave part of scratch unset, and the copy below takes all
    // UI_BODY_SIZE bytes.
    if (outLen != UI_BODY_SIZE)
        return KO_FAIL(KO_R_BAD_DATA);
    KoMemCopy(block->unUiData.abRaw, UI_BODY_SIZE, scratch, UI_BODY_SIZE);
    // Set after the body is replaced, so flag and contents agree: after a failure both are as they
    // were.
    block->blkHeader.u4Encrypted = encipher ? 1u : 0u;
    return KO_R_OK;
}

} // namespace

extern "C" u32 UiParamEnc(tagBlkUiParam *pblkParam)
{
    if (pblkParam == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    // A second pass would encipher the ciphertext, and a single UiParamDec could not undo that.
    if (pblkParam->blkHeader.u4Encrypted == 1u)
        return KO_R_OK;
    return CipherBody(pblkParam, true);
}

extern "C" u32 UiParamDec(tagBlkUiParam *pblkParam)
{
    if (pblkParam == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    if (pblkParam->blkHeader.u4Encrypted == 0u)
        return KO_R_OK;
    return CipherBody(pblkParam, false);
}

// Must run before UiParamEnc, which derives its key from the seed settled here.
extern "C" u32 UiParamSeal(tagBlkUiParam *pblkParam)
{
    if (pblkParam == nullptr)
        return KO_FAIL(KO_R_INVALID_ARG);
    BlkUiHeaderTag &h = pblkParam->blkHeader;
    // A seed already present is kept, so repeated exchanges on one block stay under the same key.
    if (KoMemCmpValue(h.abSeed, 0, sizeof h.abSeed) == 0 &&
        !SafeCommunication::GenRand(h.abSeed, sizeof h.abSeed))
        return KO_FAIL(KO_R_RANDOM_FAILED);
    u8 fresh[16];
    ko::WipeOnExit freshWipe(fresh, sizeof fresh);
    if (!SafeCommunication::GenRand(fresh, sizeof fresh))
        return KO_FAIL(KO_R_RANDOM_FAILED);
    // The first call passes no buffer and only asks for the length, which is checked against
    // abAuthBlock before the second call writes there.
    u32 authLen = 0;
    if (!SafeCommunication::SetAuthenticationParam(fresh, sizeof fresh, nullptr, &authLen) ||
        authLen > sizeof h.abAuthBlock)
        return KO_FAIL(KO_R_BAD_DATA);
    KoMemSet(h.abAuthBlock, 0, sizeof h.abAuthBlock);
    if (!SafeCommunication::SetAuthenticationParam(fresh, sizeof fresh, h.abAuthBlock, &authLen))
        return KO_FAIL(KO_R_BAD_DATA);
    return KO_R_OK;
}
