/* The configuration wrapper and the dialog base shared by every dialog. */
#include <chrono>
#include <thread>

#include "ko/prompt_server.h"
#include "ko/runtime.h"

namespace {
u32 ReadBe32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
} // namespace

// The blob starts with its own length as a big-endian word, so bytes 00 00 01 2C mean 300 bytes
// from offset 4. A failed init leaves store_ null, which the other methods test before using it.
CConfig::CConfig()
{
    if (KoCfgInit(g_pu1ConfigProjStd + 4, ReadBe32(g_pu1ConfigProjStd), &store_) != KO_R_OK)
        store_ = nullptr;
}

CConfig::~CConfig()
{
    if (store_)
        KoCfgRelease(store_);
}

/* The prompt server always shows the product language, Simplified Chinese. */
u32 CConfig::GetProductLanguage(u32 *language)
{
    *language = KO_LANG_ZH_CN;
    return KO_R_OK;
}

u32 CConfig::SetLanguage(u32 language)
{
    if (!store_)
        return KO_FAIL(KO_R_BAD_DATA);
    // Only the low byte is passed on: 0x0804 becomes 0x04.
    return KoCfgSetLangId(store_, language & 0xFFu);
}

u32 CConfig::GetString(u32 id, char *buffer, u32 size)
{
    if (!store_)
        return KO_FAIL(KO_R_BAD_DATA);
    u32 len = size;
    return KoCfgGetString(store_, id, buffer, &len);
}

u32 CConfig::GetU4(u32 id, u32 defaultValue)
{
    if (!store_)
        return defaultValue;
    u32 value = 0;
    // The type held in the id selects the getter; narrower values are widened, and a failed read
    // yields defaultValue.
    switch (KO_CFG_TYPE(id)) {
    case KO_CFG_TYPE_U8: {
        u8 v = 0;
        return KoCfgGetU1(store_, id, &v) == KO_R_OK ? v : defaultValue;
    }
    case KO_CFG_TYPE_U16: {
        u16 v = 0;
        return KoCfgGetU2(store_, id, &v) == KO_R_OK ? v : defaultValue;
    }
    default:
        return KoCfgGetU4(store_, id, &value) == KO_R_OK ? value : defaultValue;
    }
}

std::mutex GUIBase::s_GuiMutex;

// Tried every 20 ms rather than waited on: a stop must end the wait, and a
// timed lock is one the race detector cannot follow.
std::unique_lock<std::mutex> GUIBase::TakeScreen()
{
    std::unique_lock<std::mutex> screen(s_GuiMutex, std::defer_lock);
    while (!StopRequested() && !screen.try_lock())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // After a stop the lock may come back unowned, so the caller must test it before drawing.
    return screen;
}

GUIBase::GUIBase(const tagBlkUiParam *request, std::unique_ptr<CConfig> config)
    : m_config(std::move(config))
{
    if (request)
        KoMemCopy(&m_blk, sizeof m_blk, request, sizeof m_blk);
    else
        KoMemSet(&m_blk, 0, sizeof m_blk);
    // Preset to cancel, so a dialog that ends without setting a result reports no consent.
    m_blk.blkHeader.enRes = UI_RESULT_CANCEL;
}

GUIBase::~GUIBase() { KoMemSafeClear(&m_blk, sizeof m_blk); }

u32 GUIBase::GetResponse(void *out, u32 *length)
{
    // Shares m_blkLock with Finish, so the block is not copied while Finish settles the result.
    std::lock_guard<std::mutex> lock(m_blkLock);
    return KoGetReturnData(&m_blk, sizeof m_blk, out, length);
}

void GUIBase::Finish()
{
    std::lock_guard<std::mutex> lock(m_blkLock);
    if (m_blk.blkHeader.enRes != UI_RESULT_OK)
        m_blk.blkHeader.enRes = UI_RESULT_CANCEL;
    // Set after the result is settled, so whoever sees the flag finds the final value.
    m_finished.store(1);
}
