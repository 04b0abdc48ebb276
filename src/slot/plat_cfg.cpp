/* Platform configuration record: the product settings copied once from the
 * built-in configuration store, and the driver start record inside it. */
#include "ko/slot_config.h"
#include "ko/fork.h"
#include "ko/runtime.h"
#include "plat_cfg_build.h"
#include "ko/slot_ui.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

BlkPlatCfgTag g_platCfg;
/* Set once the record is whole; readers after that take no lock. The first
 * build runs under the lock, so two threads never write the record at once
 * and none reads it half written. */
std::atomic<bool> g_platCfgBuilt{false};
std::mutex g_platCfgBuild;

// A record built before a fork stays; a build another thread was running
// at the fork is done again by the child, under a lock of its own.
[[maybe_unused]] const bool g_forkHandled = ko::AtForkChild([] { ko::Renew(g_platCfgBuild); });

/* Byte order of the blob's leading length word. */
u32 ReadBe32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3]; }

/* Reads one item into a field; a failure is logged at the caller's line. */
struct Reader {
    KoCfgUse *store;
    u32 rv = KO_R_OK;

    bool U4(u32 id, u32 *field, u32 line)
    {
        if (rv == KO_R_OK && (rv = KoCfgGetU4(store, id, field)) != KO_R_OK)
            KoLogResultAt(rv, __FILE__, line);
        return rv == KO_R_OK;
    }
    bool Raw(u32 id, u8 *field, u32 *fieldLength, u32 line)
    {
        if (rv != KO_R_OK)
            return false;
        *fieldLength = 64;
        if ((rv = KoCfgGetValue(store, id, field, fieldLength)) != KO_R_OK) {
            *fieldLength = 0;
            KoLogResultAt(rv, __FILE__, line);
        }
        return rv == KO_R_OK;
    }
    bool Text(u32 id, char *field, u32 room, u32 line)
    {
        u32 length = room;
        if (rv == KO_R_OK && (rv = KoCfgGetString(store, id, field, &length)) != KO_R_OK)
            KoLogResultAt(rv, __FILE__, line);
        return rv == KO_R_OK;
    }
};

#define READ_U4(id, field) r.U4((id), &(field), __LINE__)
#define READ_RAW(id, field, len) r.Raw((id), (field), &(len), __LINE__)
#define READ_TEXT(id, field) r.Text((id), (field), sizeof(field), __LINE__)

/* Policy blocks: first-word item, enabled bit of item 0x00040001, second-word item. */
const struct {
    u32 mode;
    u32 bit;
    u32 second;
} kPolicy[7] = {
    {0x00120009u, 0, 0x00120037u}, {0x0012000Bu, 2, 0x00120039u}, {0x0012000Cu, 3, 0x0012003Au},
    {0x0012000Du, 4, 0x0012003Bu}, {0x0012000Eu, 5, 0x0012003Cu}, {0x0012000Au, 1, 0x00120038u},
    {0x00120035u, 7, 0x0012003Du},
};

/* Press-the-key tips: countdown item and closable bit of item 0x0014001F. */
const struct {
    u32 seconds;
    u32 bit;
} kTips[7] = {
    {0x00140013u, 1},  {0x00140014u, 6}, {0x00140015u, 8},  {0x00140012u, 5},
    {0x00140016u, 10}, {0x0014001Du, 2}, {0x0014001Cu, 12},
};
/* Tips 8 and 9 share bit 13. */
const struct {
    u32 seconds;
    u32 bit;
} kTipsExt[2] = {{0x00140046u, 13}, {0x00140048u, 13}};

const u32 kModelWords[7] = {0x00140022u, 0x00140023u, 0x00140024u, 0x00140021u,
                            0x00140025u, 0x00140020u, 0x00140026u};
const u32 kModelOptions[6] = {0x0012003Fu, 0x00120040u, 0x00120041u,
                              0x00120042u, 0x00120043u, 0x00120044u};

/* Builds the whole record into rec; the store's error on the first failing item. */
u32 BuildPlatCfg(KoCfgUse *store, BlkPlatCfgTag *rec)
{
    Reader r{store};
    READ_U4(KO_CFG_ID_PRODUCT_ID, rec->u4ProductId);
    READ_U4(0x00020010u, rec->u4UserPinMinLen);
    READ_U4(0x00020011u, rec->u4UserPinMaxLen);
    READ_RAW(0x00000012u, rec->u1DefUserPin, rec->u4DefUserPinLen);
    READ_U4(0x00020013u, rec->u4SoPinMinLen);
    READ_U4(0x00020014u, rec->u4SoPinMaxLen);
    READ_RAW(0x00000015u, rec->u1DefSoPin, rec->u4DefSoPinLen);
    READ_U4(0x00020016u, rec->u4KeyMinLen);
    READ_U4(0x00020017u, rec->u4KeyMaxLen);
    READ_RAW(0x00000018u, rec->u1DefKey, rec->u4DefKeyLen);
    READ_U4(0x00020019u, rec->u4LabelMinLen);
    READ_U4(0x0002001Au, rec->u4LabelMaxLen);
    READ_TEXT(0x0001001Bu, rec->szDefLabel);
    READ_U4(0x00120006u, rec->u4FormatWithPin);
    READ_U4(0x00120033u, rec->u4NewKeyUsage);
    READ_U4(0x00120032u, rec->u4SnSource);
    READ_U4(KO_CFG_ID_PIN_CACHE_PLACE, rec->u4PinCachePlace);

    u32 enabled = 0;
    READ_U4(KO_CFG_ID_POLICY_ENABLED, enabled);
    for (u32 k = 0; k < 7; ++k) {
        READ_U4(kPolicy[k].mode, rec->blkPolicy[k].u4Mode);
        rec->blkPolicy[k].u4Enabled = (enabled >> kPolicy[k].bit) & 1u;
        READ_U4(kPolicy[k].second, rec->blkPolicy[k].u4SecondMode);
    }
    if (r.rv != KO_R_OK)
        return r.rv;

    BlkDrvInitParamTag &drv = rec->blkDrvInitParam;
    drv.m_u4ProductId = rec->u4ProductId;
    memset(drv.m_u1VendorData, 0, sizeof drv.m_u1VendorData);
    READ_U4(KO_CFG_ID_DEV_TYPE_MASK, drv.m_u4TypeMask);
    if (r.rv != KO_R_OK)
        return r.rv;
    drv.m_hidInclude.m_u4Count = drv.m_ccidInclude.m_u4Count = drv.m_msdInclude.m_u4Count = 32;
    drv.m_hidExclude.m_u4Count = drv.m_ccidExclude.m_u4Count = drv.m_msdExclude.m_u4Count = 32;
    CustImpGetDevList(store, 1, drv.m_hidInclude.m_u4Ids, &drv.m_hidInclude.m_u4Count,
                      drv.m_ccidInclude.m_u4Ids, &drv.m_ccidInclude.m_u4Count,
                      drv.m_msdInclude.m_u4Ids, &drv.m_msdInclude.m_u4Count);
    CustImpGetDevList(store, 0, drv.m_hidExclude.m_u4Ids, &drv.m_hidExclude.m_u4Count,
                      drv.m_ccidExclude.m_u4Ids, &drv.m_ccidExclude.m_u4Count,
                      drv.m_msdExclude.m_u4Ids, &drv.m_msdExclude.m_u4Count);

    READ_U4(KO_CFG_ID_NO_UI, rec->u4NoUi);
    READ_U4(0x00120011u, rec->u4UiOption);
    u32 closable = 0;
    READ_U4(KO_CFG_ID_TIP_CLOSABLE, closable);
    for (u32 k = 0; k < 7; ++k) {
        READ_U4(kTips[k].seconds, rec->blkTip[k].u4Countdown);
        rec->blkTip[k].u4Closable = (closable >> kTips[k].bit) & 1u;
    }
    READ_TEXT(0x0001000Fu, rec->szCspName);
    for (u32 k = 0; k < 7; ++k)
        READ_U4(kModelWords[k], rec->u4ModelWord[k]);
    if (r.rv != KO_R_OK)
        return r.rv;

    /* From here on the texts go into token information and PKCS#11 fields,
     * which stay English whatever the desktop's language. */
    KO_TRY(KoCfgSetLangId(store, KO_LANG_EN));
    READ_U4(0x00140030u, rec->u4DevAuthSetting);
    READ_TEXT(0x00110031u, rec->szDefAppName);
    READ_TEXT(0x0001000Bu, rec->szIssuer);
    READ_TEXT(0x00010007u, rec->szManufacturer);
    rec->u4Reserved = 0;
    READ_TEXT(0x00010006u, rec->szShortManufacturer);
    READ_TEXT(0x0011002Du, rec->szP11LibDesc);
    READ_TEXT(0x0011002Eu, rec->szP11TokenDesc);
    READ_RAW(0x0010002Fu, rec->u1DefUserPinTlv, rec->u4DefUserPinTlvLen);
    for (u32 k = 0; k < 6; ++k)
        READ_U4(kModelOptions[k], rec->u4ModelOption[k]);
    READ_U4(0x00140045u, rec->u4TimeOut[0]);
    READ_U4(0x00140047u, rec->u4TimeOut[1]);
    for (u32 k = 0; k < 2; ++k) {
        READ_U4(kTipsExt[k].seconds, rec->blkTipExt[k].u4Countdown);
        rec->blkTipExt[k].u4Closable = (closable >> kTipsExt[k].bit) & 1u;
    }
    READ_U4(0x00140049u, rec->u4FpRetryLimit);
    if (r.rv != KO_R_OK)
        return r.rv;

    u32 prefixSize = sizeof rec->szAppNamePrefix;
    KO_TRY(KoGetReturnString("vrc_app_", 8, rec->szAppNamePrefix, &prefixSize));
    rec->u4KeyGenTipDialog = 0;
    rec->u4ModelSwitch = 1;
    rec->u4PinCacheSwitch = 0;
    rec->u4UseDefaultApp = rec->szDefAppName[0] != '\0' ? 1u : 0u;
    return KO_R_OK;
}

} // namespace

u32 KoPlatCfgBuild(const u8 *records, u32 length, u32 language, BlkPlatCfgTag *rec)
{
    if (!records || !rec)
        return KO_FAIL(KO_R_INVALID_ARG);
    KoCfgUse *store = nullptr;
    KO_TRY(KoCfgInit(records, length, &store));
    u32 rv = KoCfgSetLangId(store, language);
    if (rv == KO_R_OK)
        rv = BuildPlatCfg(store, rec);
    KoCfgRelease(store);
    if (rv == KO_R_OK && rec->u4ProductId == 0)
        rv = KO_R_BAD_DATA; // a product id of 0 could never mark the record as built
    return rv;
}

extern "C" {

u32 GetPlatCfg(BlkPlatCfgTag **record)
{
    if (!record)
        return KO_FAIL(KO_R_INVALID_ARG);
    *record = nullptr;
    if (g_platCfgBuilt.load(std::memory_order_acquire)) {
        *record = &g_platCfg;
        return KO_R_OK;
    }
    std::lock_guard<std::mutex> lock(g_platCfgBuild);
    if (g_platCfgBuilt.load(std::memory_order_relaxed)) {
        *record = &g_platCfg;
        return KO_R_OK;
    }
    u32 language = 0;
    KO_TRY(KoOsGetLanguage(&language));
    const u8 *blob = g_pu1ConfigProjStd;

    /* Built aside and published whole: a failed build leaves no half-filled
     * record behind for a later call to hand out. */
    BlkPlatCfgTag *rec = nullptr;
    u32 rv = KoMemAlloc(&rec, nullptr, sizeof(BlkPlatCfgTag));
    if (rv == KO_R_OK)
        rv = KoPlatCfgBuild(blob + 4, ReadBe32(blob), language, rec);
    if (rv == KO_R_OK) {
        memcpy(&g_platCfg, rec, sizeof g_platCfg);
        g_platCfgBuilt.store(true, std::memory_order_release);
        *record = &g_platCfg;
    }
    if (rec) {
        KoMemSafeClear(rec, sizeof(BlkPlatCfgTag)); // default PINs and key
        KoMemFree(&rec);
    }
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    return KO_R_OK;
}

void CustImpParseIdList(char *text, u32 *ids, u32 *count)
{
    if (!count)
        return;
    const u32 capacity = *count;
    *count = 0;
    if (!text || !ids || text[0] == '\0' || capacity == 0)
        return;
    u32 taken = 0;
    const char *piece = text;
    while (taken < capacity) {
        const char *bar = strchr(piece, '|');
        char *end = nullptr;
        const unsigned long value = strtoul(piece, &end, 16);
        if (end != piece)
            ids[taken] = (u32)value;
        ++taken;
        if (!bar || bar[1] == '\0')
            break; // the last piece, or a trailing '|' ends the list
        piece = bar + 1;
    }
    *count = taken;
}

void CustImpGetDevList(KoCfgUse *store, u32 include, u32 *hidIds, u32 *hidCount, u32 *ccidIds,
                       u32 *ccidCount, u32 *massIds, u32 *massCount)
{
    struct {
        const char *marker;
        u32 *ids;
        u32 *count;
    } lists[3] = {
        {"HID=", hidIds, hidCount}, {"PCSC=", ccidIds, ccidCount}, {"SCSI=", massIds, massCount}};
    u32 capacity[3] = {0, 0, 0};
    for (u32 k = 0; k < 3; ++k) {
        if (!lists[k].count)
            continue;
        capacity[k] = lists[k].ids ? *lists[k].count : 0;
        if (lists[k].ids)
            memset(lists[k].ids, 0, capacity[k] * sizeof(u32));
        *lists[k].count = 0;
    }
    char text[2048];
    u32 length = sizeof text;
    const u32 id = include == 1 ? KO_CFG_ID_DEV_INCLUDE : KO_CFG_ID_DEV_EXCLUDE;
    const u32 rv = KoCfgGetString(store, id, text, &length);
    if (rv != KO_R_OK) {
        KO_LOG_RESULT(rv);
        return;
    }
    for (u32 k = 0; k < 3; ++k) {
        const char *at = strstr(text, lists[k].marker);
        if (!at || !lists[k].count)
            continue;
        char part[2048];
        const char *start = at + strlen(lists[k].marker);
        const char *end = strchr(start, ',');
        const size_t n = end ? (size_t)(end - start) : strlen(start);
        memcpy(part, start, n);
        part[n] = '\0';
        u32 count = capacity[k];
        CustImpParseIdList(part, lists[k].ids, &count);
        *lists[k].count = count;
    }
}

u32 CustImpGetNoUiFlag(u32 *flag)
{
    if (!flag)
        return KO_R_INVALID_ARG;
    *flag = 0; // this product always keeps its dialogs
    return KO_R_OK;
}

u32 PlatformSlotCheckSession(void) { return KoOsProcRunInRemoteSession() ? 0xE0603011u : KO_R_OK; }

u32 PlatformGetCfgFlag(u32 slot, u32 kind, u32 *out)
{
    (void)slot;
    if (!out)
        return KO_R_INVALID_ARG;
    *out = 0;
    if (kind == 1) {
        BlkPlatCfgTag *rec = nullptr;
        KO_TRY(GetPlatCfg(&rec));
        *out = rec->u4PinCachePlace;
    }
    return KO_R_OK;
}

const PlatformCfgHooksTag PlatformCfgHooks = {
    sizeof(PlatformCfgHooksTag),
    GetPlatCfg,
    nullptr, /* FAT model's filler: set where the FAT model is built */
    nullptr, /* GM model's filler: set where the GM model is built */
    nullptr,
};

/* Hooks marked "later" belong to the container, signing and dialog code of
 * the slot service; their owners fill them in. */
const PlatformSlotHooksTag PlatformSlotHooks = {
    sizeof(PlatformSlotHooksTag),
    nullptr,                       /* 1 */
    nullptr,                       /* 2 */
    nullptr,                       /* 3 */
    nullptr,                       /* 4 */
    PlatformCntCreateHook,         /* 5 */
    nullptr,                       /* 6 */
    nullptr,                       /* 7 */
    PlatformCntWriteCertHook,      /* 8 */
    PlatformParseSignDataTypeStd,  /* 9 */
    nullptr,                       /* 10 */
    nullptr,                       /* 11 */
    PlatformGetCfgByType,          /* 12 */
    PlatformGetCfgFlag,            /* 13 */
    PlatformUiVerifyPinWithFpOnPC, /* 14 */
    PlatformUiChangePinOnPC,       /* 15 */
    nullptr,                       /* 16 */
    PlatformGetSignLen,            /* 17 */
    nullptr,                       /* 18 */
    PlatformSlotCheckSession,      /* 19 */
    CustImpGetNoUiFlag,            /* 20 */
};

} // extern "C"
