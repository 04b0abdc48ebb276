/* The press-the-key confirmation window and the key-generation progress
 * window, which live on the heap from begin to end while the token model
 * waits for the key; and the two dialogs built on a zeroed configuration. */
#include "ko/runtime.h"
#include "ko/slot.h"
#include "ko/ui_midware.h"
#include "ko/wipe.h"
#include "ui_client.h"

namespace {

void FreeBlock(tagBlkUiParam **block)
{
    KoMemSafeClear(*block, sizeof **block);
    KoMemFree(block);
}

/* A heap block of kind with body bytes at offset 312, prepared for showing. */
u32 BeginWindow(u32 kind, const BlkTokenUiCfgTag *cfg, const u8 *body, u32 bodyLen, u32 idRaise,
                tagBlkUiParam **out)
{
    if (!out)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    *out = nullptr;
    if (UiMidwareNoUi())
        return KO_R_OK;
    if (!cfg || !body)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // A window of the token models: what its failure names is its own.
    UiFailureClear();
    tagBlkUiParam *block = nullptr;
    if (KoMemAlloc(&block, nullptr, sizeof *block) != KO_R_OK)
        return KO_FAIL(KO_R_NO_MEMORY);
    KoMemSet(block, 0, sizeof *block);
    u32 rv = UiUtilsBuildHeader(kind, cfg, &block->blkHeader);
    block->blkHeader.uInteractionID += idRaise;
    block->blkHeader.u4ThreadId += idRaise;
    KoMemCopy(block->unUiData.abRaw, UI_BODY_SIZE, body, bodyLen);
    if (rv == KO_R_OK && cfg->u2DevInfoLen > UI_DEVINFO_MAX)
        rv = KO_R_TOO_SMALL;
    if (rv == KO_R_OK) {
        KoMemCopy(block->abContext, UI_DEVINFO_MAX, cfg->abDevInfo, cfg->u2DevInfoLen);
        block->u2ContextLen = cfg->u2DevInfoLen;
        if (!UiViewPrepare(block))
            rv = KO_R_SLOT_UI_FAILED;
    }
    if (rv != KO_R_OK) {
        FreeBlock(&block);
        return KO_FAIL(rv);
    }
    *out = block;
    return KO_R_OK;
}

u32 ShowBody(tagBlkUiParam *block, const u8 *body, u32 bodyLen)
{
    if (UiMidwareNoUi())
        return KO_R_OK;
    if (!block || !body)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    KoMemCopy(block->unUiData.abRaw, UI_BODY_SIZE, body, bodyLen);
    if (!UiViewShow(block))
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    return KO_R_OK;
}

bool IsNoBlock(const tagBlkUiParam *block)
{
    return block == nullptr || block == reinterpret_cast<const tagBlkUiParam *>(~uintptr_t(0));
}

/* A zeroed configuration: synchronous, no device information. */
u32 ShowPlain(u32 kind, const u8 *body, u32 bodyLen, tagBlkUiParam *block)
{
    BlkTokenUiCfgTag cfg;
    KoMemSet(&cfg, 0, sizeof cfg);
    KoMemSet(block, 0, sizeof *block);
    KO_TRY(UiUtilsBuildHeader(kind, &cfg, &block->blkHeader));
    KoMemCopy(block->unUiData.abRaw, UI_BODY_SIZE, body, bodyLen);
    if (!UiViewShow(block))
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 UiConfirmBegin(const BlkTokenUiCfgTag *pblkCfg, const u8 *pu1Body, tagBlkUiParam **ppblkParam)
{
    return BeginWindow(UI_KIND_CONFIRM, pblkCfg, pu1Body, UI_BODY_SIZE, 0, ppblkParam);
}

u32 UiConfirmUpdate(tagBlkUiParam *pblkParam, const u8 *pu1Body)
{
    return ShowBody(pblkParam, pu1Body, UI_BODY_SIZE);
}

u32 UiConfirmRefresh(tagBlkUiParam *pblkParam)
{
    if (UiMidwareNoUi())
        return KO_R_OK;
    if (!pblkParam)
        return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    if (!UiViewUpdate(pblkParam))
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    return KO_R_OK;
}

u32 UiConfirmWait(tagBlkUiParam *pblkParam, u32 u4TimeoutMs)
{
    if (UiMidwareNoUi())
        return KO_R_OK;
    if (!pblkParam)
        return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    const u32 command = pblkParam->blkHeader.enUiCmdType;
    const EnBool ok = UiViewWait(pblkParam, u4TimeoutMs);
    pblkParam->blkHeader.enUiCmdType = command;
    if (!ok)
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    return pblkParam->blkHeader.enRes == UI_RESULT_CANCEL ? KO_R_SLOT_CANCELLED : KO_R_OK;
}

u32 UiConfirmClose(tagBlkUiParam *pblkParam)
{
    if (UiMidwareNoUi())
        return KO_R_OK;
    if (IsNoBlock(pblkParam))
        return KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    if (!UiViewEnd(pblkParam))
        return KO_FAIL(KO_R_SLOT_UI_FAILED);
    return KO_R_OK;
}

/* The block is wiped and freed on every path, also when the window could not
 * be ended (the prompt server or the UI client gone): the callers forget their
 * pointer after this call, so a block kept here would be lost unwiped. */
u32 UiConfirmEnd(tagBlkUiParam **ppblkParam)
{
    if (!ppblkParam || IsNoBlock(*ppblkParam))
        return UiMidwareNoUi() ? KO_R_OK : KO_FAIL(KO_R_SLOT_BAD_HANDLE);
    const u32 rv = UiConfirmClose(*ppblkParam);
    FreeBlock(ppblkParam);
    return rv;
}

u32 UiKeyGenProgressBegin(const BlkTokenUiCfgTag *pblkCfg, const u8 *pu1Progress,
                          tagBlkUiParam **ppblkParam)
{
    // One above the thread id: an interaction of its own beside the thread's dialogs.
    return BeginWindow(UI_KIND_GEN_KEY_PROGRESS, pblkCfg, pu1Progress, 4, 1, ppblkParam);
}

u32 UiKeyGenProgressUpdate(tagBlkUiParam *pblkParam, const u8 *pu1Progress)
{
    return ShowBody(pblkParam, pu1Progress, 4);
}

u32 UiKeyGenProgressEnd(tagBlkUiParam **ppblkParam) { return UiConfirmEnd(ppblkParam); }

u32 UiSetLang(u32 u4Lang)
{
    if (UiMidwareNoUi())
        return KO_R_OK;
    tagBlkUiParam block;
    KO_TRY(ShowPlain(UI_KIND_SET_LANG, reinterpret_cast<const u8 *>(&u4Lang), 4, &block));
    return block.blkHeader.enRes == UI_RESULT_CANCEL ? KO_R_SLOT_CANCELLED : KO_R_OK;
}

u32 UiSelToken(u8 *pu1Record)
{
    if (UiMidwareNoUi())
        return KO_R_UI_SWITCHED_OFF;
    if (!pu1Record)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    tagBlkUiParam block;
    ko::WipeOnExit blockWipe(&block, sizeof block);
    KO_TRY(ShowPlain(UI_KIND_SELECT_TOKEN, pu1Record, UI_SELTOKEN_RECORD, &block));
    if (block.blkHeader.enRes != UI_RESULT_OK)
        return KO_R_SLOT_CANCELLED;
    const BlkUiSelTokenTag &sel = block.unUiData.blkSelToken;
    const u32 n = KoStrnlen(sel.szChosen, sizeof sel.szChosen);
    KoMemSet(pu1Record + 2048, 0, 260);
    KoMemCopy(pu1Record + 2048, 260, sel.szChosen, n);
    return KO_R_OK;
}

} // extern "C"
