/* Applications. A GM key has real card applications and the slot service
 * hands each call to the model. A FAT key keeps one store for everything:
 * the slot service emulates named applications with marker files (the
 * configured prefix + the name) in the file store, shows a built-in default
 * application while no marker exists, and creates an application by
 * formatting the whole key. */
#include <string>

#include "ko/runtime.h"
#include "slot_frame.h"

namespace {

// Creates, lists, opens, deletes and closes applications on a token. The exported functions log
// the operation and pass their arguments to a worker, which begins a transaction and then branches
// on the token type; close and info go straight to the token's own operations. On a FAT key an
// application is in one of three states, namely no marker, a live marker or a marker flagged
// deleted, and create, list, open and delete must agree on what each means. Application handles
// carry the slot in the low byte and the application number in the next, which is 0 on a FAT key.
constexpr u32 kTokenGm = 2;
// Marker content: byte 0 holds the SO PIN retry count, byte 1 is set to 1, byte 2 is the state,
// and the rest stays zero.
constexpr u32 kMarkerSize = 32;
constexpr u32 kMarkerType = 1;
constexpr u32 kMarkerFlags = 2;    /* offset of the state byte */
constexpr u8 kMarkerDeleted = 0x1; /* state bit: application deleted */
constexpr u32 kNameMax = 32;
constexpr u32 kFileNameRoom = 4096;
constexpr u32 kHandleRoom = 512;
constexpr u32 kListRoom = 8449;
constexpr u32 kOpenListRoom = 128;
constexpr u32 kCntRoom = 32;
constexpr u32 kPinMax = 64;
constexpr u32 kInitParamSize = 392;
constexpr u32 kTokenInfoVersion = 2;
constexpr u32 kTokenInfoSize = 588;
constexpr u32 kDeleteWhole = 0x33;
constexpr u32 kR_AppExists = 0xE0603109u;
constexpr u32 kR_AppNotFound = 0xE060310Au;
constexpr u32 kR_ListOverflow = 0xE060310Bu;

// The structure is announced as version 2 with its own sizeof, so a changed layout has to stop the
// build here.
static_assert(sizeof(BlkTokenInfoTag) == kTokenInfoSize, "token information, version 2");

u32 PlatCfg(BlkPlatCfgTag **cfg)
{
    *cfg = nullptr;
    // A hook that succeeds without giving a record is an error too, so callers can dereference the
    // pointer after KO_TRY.
    KO_TRY(KO_CALL_ENTRY(*SlotCfgHooks(), pfnGetPlatCfg, cfg));
    return *cfg ? KO_R_OK : KO_FAIL(KO_R_SLOT_EMPTY_ENTRY);
}

/* The marker of an application: prefix + name, at most 32 characters. */
u32 MarkerName(const BlkPlatCfgTag &cfg, const char *app, std::string *out)
{
    // The length is bounded so that a prefix without a terminator is not read past its field.
    const std::string prefix(cfg.szAppNamePrefix,
                             strnlen(cfg.szAppNamePrefix, sizeof cfg.szAppNamePrefix - 1));
    *out = prefix + app;
    // With the prefix "vrc_app_" (8 characters) a name may have 24; one of 25 makes 33 and is
    // refused.
    return out->size() <= kNameMax ? KO_R_OK : KO_FAIL(KO_R_SLOT_BAD_ARG);
}

/* The handle of the marker file of that name, or 0xE060310A. */
u32 FindMarker(u32 slot, const std::string &marker, u32 *handle)
{
    // Markers are written as type 1, yet files of type 2 are searched as well, as they are for the
    // list.
    for (u32 type = 1; type <= 2; ++type) {
        u32 handles[kHandleRoom] = {};
        u32 count = kHandleRoom;
        KO_TRY(SlotFileEnum(slot, type, handles, &count));
        for (u32 i = 0; i < count; ++i) {
            char name[kFileNameRoom] = {};
            u32 length = sizeof name;
            // A file whose name cannot be read is passed over, so it does not hide a marker that
            // comes later.
            if (SlotFileGetName(slot, handles[i], name, &length) != KO_R_OK)
                continue;
            // The match is exact and case-sensitive. Comparing the length first keeps "app1" from
            // matching "app10".
            if (length == marker.size() && memcmp(name, marker.data(), length) == 0) {
                *handle = handles[i];
                return KO_R_OK;
            }
        }
    }
    // Returned without KO_FAIL because absence is an ordinary answer here, which LookUp turns into
    // *found = false.
    return kR_AppNotFound;
}

/* Looks the marker up; *found is false when there is none. */
u32 LookUp(u32 slot, const std::string &marker, bool *found, u32 *handle)
{
    const u32 rv = FindMarker(slot, marker, handle);
    *found = rv == KO_R_OK;
    // Failures other than "not found" are passed on, so a read error is not mistaken for a missing
    // marker. When nothing is found, *handle keeps its old value.
    return rv == KO_R_OK || rv == kR_AppNotFound ? KO_R_OK : KO_FAIL(rv);
}

u32 WriteMarker(u32 slot, const std::string &marker, u8 soRetry, u8 state)
{
    // This creates a new file, so no marker of that name should be left: FatCreate deletes an old
    // one first, and FatDelete gets here after finding none.
    u8 content[kMarkerSize] = {};
    content[0] = soRetry;
    content[1] = 1;
    content[kMarkerFlags] = state;
    u32 handle = 0;
    KO_TRY(SlotFileCreateViaName(slot, marker.c_str(), kMarkerSize, kMarkerType, &handle));
    KO_TRY(SlotFileWrite(slot, handle, content, 0, kMarkerSize));
    return KO_R_OK;
}

/* The FAT list: live marker names without the prefix, each with a NUL, then
 * one more NUL; the default application while no marker exists at all. */
u32 FatAppList(u32 slot, const TokenOps &ops, const BlkPlatCfgTag &cfg, std::string *list,
               bool *overflow)
{
    u32 handles[kHandleRoom] = {};
    u32 first = kHandleRoom;
    KO_TRY(SlotFileEnum(slot, 1, handles, &first));
    // Both enumerations share one array; if the first returns 500 handles, the second has room for
    // 12.
    u32 second = kHandleRoom - first;
    KO_TRY(SlotFileEnum(slot, 2, handles + first, &second));
    const std::string prefix(cfg.szAppNamePrefix,
                             strnlen(cfg.szAppNamePrefix, sizeof cfg.szAppNamePrefix - 1));
    bool deletedSeen = false;
    u32 room = kListRoom;
    *overflow = false;
    list->clear();
    for (u32 i = 0; i < first + second; ++i) {
        char name[kFileNameRoom] = {};
        u32 length = sizeof name;
        if (KO_CALL_ENTRY(ops, pfnTokenFileGetName, slot, 0, handles[i],
                          reinterpret_cast<u8 *>(name), &length) != KO_R_OK ||
            length == 0 || length >= kFileNameRoom)
            continue;
        // Files without the prefix are ordinary files and not applications.
        if (length < prefix.size() || memcmp(name, prefix.data(), prefix.size()) != 0)
            continue;
        u8 content[kMarkerSize] = {};
        if (KO_CALL_ENTRY(ops, pfnTokenFileRead, slot, 0, handles[i], content, 0, kMarkerSize) !=
            KO_R_OK) {
            // An unreadable marker is left out of the list and does not count as a deleted one, so
            // by itself it does not keep the default application from showing.
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s(): failed to read file, handle=0x%08x",
                    "SlotAppEnum", handles[i]);
            continue;
        }
        // A single deleted marker, whichever application it belongs to, keeps the default
        // application out of an otherwise empty list.
        if (content[kMarkerFlags] & kMarkerDeleted) {
            deletedSeen = true;
            continue;
        }
        // The name is cut at its first NUL, since a NUL ends an entry in the list.
        const std::string app(name + prefix.size(),
                              strnlen(name + prefix.size(), length - prefix.size()));
        // The 2 stands for the name's own NUL and the one that closes the list. With 10 bytes left
        // a name of 8 still fits, uses 9 and leaves 1 for the closing NUL. After the first name
        // that does not fit no more are added, so the list has no gaps.
        if (*overflow || app.size() + 2 > room) {
            room = 0;
            *overflow = true;
            continue;
        }
        list->append(app).push_back('\0');
        room -= (u32)app.size() + 1;
    }
    if (!deletedSeen && list->empty())
        list->append(cfg.szDefAppName, strnlen(cfg.szDefAppName, kNameMax)).push_back('\0');
    list->push_back('\0');
    return KO_R_OK;
}

/* The GM model's own list, as the card gives it. */
u32 GmAppList(u32 slot, const TokenOps &ops, std::string *list)
{
    std::string buffer(kListRoom, '\0');
    u32 length = kListRoom;
    KO_TRY(KO_CALL_ENTRY(ops, pfnTokenAppEnum, slot, reinterpret_cast<u8 *>(&buffer[0]), &length));
    // Checked before the length is used to copy from the buffer.
    if (length > kListRoom)
        return KO_FAIL(KO_R_GENERAL);
    list->assign(buffer.data(), length);
    return KO_R_OK;
}

u32 Enum(u32 u4SlotId, char *pcAppList, u32 *pu4Len)
{
    ko::slot::Transaction t;
    KO_TRY(t.Begin(u4SlotId));
    if (!pu4Len)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    std::string list;
    if (t.Type() == kTokenGm) {
        KO_TRY(GmAppList(t.Slot(), t.Ops(), &list));
    } else {
        BlkPlatCfgTag *cfg = nullptr;
        KO_TRY(PlatCfg(&cfg));
        bool overflow = false;
        KO_TRY(FatAppList(u4SlotId, t.Ops(), *cfg, &list, &overflow));
        // Nothing is copied out on overflow. The length returned is that of the names gathered so
        // far, with the closing NUL.
        if (overflow) {
            *pu4Len = (u32)list.size();
            return KO_FAIL(kR_ListOverflow);
        }
    }
    KO_TRY(KoGetReturnData(list.data(), (u32)list.size(), pcAppList, pu4Len));
    // A list without names is a lone NUL of length 1 and is reported as 0. The shortest real list,
    // a one-letter name, has length 3.
    if (*pu4Len <= 1)
        *pu4Len = 0; // an empty list
    return KO_R_OK;
}

u32 FatCreate(u32 slot, const BlkPlatCfgTag &cfg, const char *name, const u8 *soPin, u32 soPinLen,
              u32 soRetry, const u8 *userPin, u32 userPinLen, u32 userRetry)
{
    std::string marker;
    // The existence check comes before the format, which could not be taken back. Without a name
    // no marker is checked or written.
    if (name) {
        KO_TRY(MarkerName(cfg, name, &marker));
        bool found = false;
        u32 handle = 0;
        KO_TRY(LookUp(slot, marker, &found, &handle));
        u8 state = 0;
        // A deleted marker, or one whose state cannot be read, counts as absent.
        if (found && SlotFileRead(slot, handle, &state, kMarkerFlags, 1) == KO_R_OK &&
            !(state & kMarkerDeleted))
            return KO_FAIL(kR_AppExists);
    }
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    info.u4Size = sizeof info;
    info.u4Version = kTokenInfoVersion;
    KO_TRY(SlotGetTokenInfo(slot, &info));
    // A plain format that keeps the key's label and sets the user PIN's
    // retry count; it leaves the configured default PINs on the key.
    u8 param[kInitParamSize] = {};
    // Limits the copy to the label field, whatever length the token reports.
    const u32 labelLen =
        info.u4LabelLen < sizeof info.szLabel ? info.u4LabelLen : (u32)sizeof info.szLabel;
    memcpy(param + 8, info.szLabel, labelLen);
    // The format parameters are filled by offset: label at 8, its length at 72, user PIN retries
    // at 144. Just the low byte of the retry count is kept.
    memcpy(param + 72, &labelLen, sizeof labelLen);
    param[144] = (u8)userRetry;
    // The first step that changes the key. An existing application or a failed read above leaves
    // everything as it was.
    KO_TRY(SlotInitToken(slot, reinterpret_cast<const BlkInitTokenParamTag *>(param)));
    // The format has put the configured default PINs on the key, so those serve as the old PINs in
    // both changes. The SO PIN is optional, and without one the default stays; the user PIN is
    // always changed.
    if (soPin && soPinLen)
        KO_TRY(SlotChangePin(slot, 2, cfg.u1DefSoPin, cfg.u4DefSoPinLen, soPin, soPinLen));
    KO_TRY(SlotChangePin(slot, 1, cfg.u1DefUserPin, cfg.u4DefUserPinLen, userPin, userPinLen));
    if (name) {
        // Looked up again because the handle found earlier dates from before the format. A marker
        // that is still there, such as a deleted one, is replaced by a live one.
        bool found = false;
        u32 handle = 0;
        KO_TRY(LookUp(slot, marker, &found, &handle));
        if (found)
            KO_TRY(SlotFileDelete(slot, handle));
        KO_TRY(WriteMarker(slot, marker, (u8)soRetry, 0));
    }
    return KO_R_OK;
}

u32 Create(u32 u4SlotId, const char *szAppName, const u8 *pu1SoPin, u32 u4SoPinLen,
           u32 u4SoPinRetry, const u8 *pu1UserPin, u32 u4UserPinLen, u32 u4UserPinRetry,
           u32 u4CreateFileRights, u32 *pu4AppHandle)
{
    // The session check runs before the transaction begins, so a refused session never touches the
    // slot.
    KO_TRY(KO_CALL_ENTRY(*SlotHooks(), pfnCheckSession));
    ko::slot::Transaction t;
    KO_TRY(t.Begin(u4SlotId));
    const bool gm = t.Type() == kTokenGm;
    // A FAT key may be created without a name, which formats it and writes no marker. A GM
    // application needs a name.
    if ((szAppName || gm) && !ko::slot::NameOk(szAppName))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The 64-byte limit holds for both token types; the configured PIN ranges further down are
    // applied to GM alone.
    if (!pu4AppHandle || !pu1UserPin || u4UserPinLen == 0 || u4UserPinLen > kPinMax)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    BlkPlatCfgTag *cfg = nullptr;
    KO_TRY(PlatCfg(&cfg));
    if (!gm) {
        KO_TRY(FatCreate(u4SlotId, *cfg, szAppName, pu1SoPin, u4SoPinLen, u4SoPinRetry, pu1UserPin,
                         u4UserPinLen, u4UserPinRetry));
        *pu4AppHandle = u4SlotId & 0xFFu;
        return KO_R_OK;
    }
    // Both ends of the configured ranges are allowed. The SO PIN, optional on a FAT key, is
    // required here.
    if (!pu1SoPin || u4SoPinLen < cfg->u4SoPinMinLen || u4SoPinLen > cfg->u4SoPinMaxLen ||
        u4UserPinLen < cfg->u4UserPinMinLen || u4UserPinLen > cfg->u4UserPinMaxLen)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    // The number the card gives goes into the second byte of the handle: slot 3 with application 2
    // makes 0x0203.
    u32 app = 0;
    KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenAppCreate, t.Slot(), szAppName, pu1SoPin, u4SoPinLen,
                         u4SoPinRetry, pu1UserPin, u4UserPinLen, u4UserPinRetry, u4CreateFileRights,
                         &app));
    *pu4AppHandle = (u4SlotId & 0xFFu) | (app & 0xFFu) << 8;
    return KO_R_OK;
}

u32 Open(u32 u4SlotId, const char *szAppName, u32 *pu4AppHandle)
{
    ko::slot::Transaction t;
    KO_TRY(t.Begin(u4SlotId));
    if (!ko::slot::NameOk(szAppName) || !pu4AppHandle)
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (t.Type() == kTokenGm) {
        u32 app = 0;
        KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenAppOpen, t.Slot(), szAppName, &app));
        *pu4AppHandle = (u4SlotId & 0xFFu) | (app & 0xFFu) << 8;
        return KO_R_OK;
    }
    BlkPlatCfgTag *cfg = nullptr;
    KO_TRY(PlatCfg(&cfg));
    std::string marker;
    KO_TRY(MarkerName(*cfg, szAppName, &marker));
    bool found = false;
    u32 handle = 0;
    KO_TRY(LookUp(u4SlotId, marker, &found, &handle));
    if (found) {
        u8 content[kMarkerSize] = {};
        // Finding the file is not enough, since a deleted application keeps its marker and must be
        // refused.
        KO_TRY(SlotFileRead(u4SlotId, handle, content, 0, kMarkerSize));
        if (content[kMarkerFlags] & kMarkerDeleted)
            return KO_FAIL(kR_AppNotFound);
    } else {
        // Only the default application opens without a marker.
        char list[kOpenListRoom] = {};
        u32 length = sizeof list;
        // Three things must hold: the list can be read, its first entry is the default name, and
        // that name was asked for. The comparison stops at the first NUL, so it sees just the
        // first entry. SlotAppEnum begins its own transaction inside this one, so transactions
        // must be able to nest.
        const bool isDefault = SlotAppEnum(u4SlotId, list, &length) == KO_R_OK &&
                               strncmp(list, cfg->szDefAppName, sizeof list) == 0 &&
                               strncmp(szAppName, cfg->szDefAppName, kNameMax + 1) == 0;
        if (!isDefault)
            return KO_FAIL(kR_AppNotFound);
    }
    *pu4AppHandle = u4SlotId & 0xFFu;
    return KO_R_OK;
}

u32 FatDelete(u32 slot, const BlkPlatCfgTag &cfg, const char *name)
{
    std::string marker;
    KO_TRY(MarkerName(cfg, name, &marker));
    bool found = false;
    u32 handle = 0;
    KO_TRY(LookUp(slot, marker, &found, &handle));
    if (!found) {
        // Without a marker the default application is the one that can be deleted; other names do
        // not exist.
        if (strncmp(name, cfg.szDefAppName, kNameMax + 1) != 0)
            return KO_FAIL(kR_AppNotFound);
        // A deleted marker hides the default application from the list.
        KO_TRY(WriteMarker(slot, marker, 0, kMarkerDeleted));
    } else {
        u8 state = 0;
        KO_TRY(SlotFileRead(slot, handle, &state, kMarkerFlags, 1));
        // Deleting twice is reported as "not found", the same answer Open gives for such a marker.
        if (state & kMarkerDeleted)
            return KO_FAIL(kR_AppNotFound);
        state = kMarkerDeleted;
        // Only the state byte is rewritten. The file stays and keeps the default application
        // hidden, while a later create treats the name as free.
        KO_TRY(SlotFileWrite(slot, handle, &state, kMarkerFlags, 1));
    }
    // The key holds one store: the application's containers are all of them.
    u32 cnts[kCntRoom] = {};
    // The capacity goes in and the number of containers comes back; the loop is bounded by both,
    // so it stays inside the array.
    u32 count = kCntRoom;
    KO_TRY(SlotCntList(slot, cnts, &count));
    for (u32 i = 0; i < count && i < kCntRoom; ++i)
        KO_TRY(SlotCntDelete(cnts[i], kDeleteWhole));
    return KO_R_OK;
}

u32 Delete(u32 u4SlotId, const char *szAppName)
{
    ko::slot::Transaction t;
    KO_TRY(t.Begin(u4SlotId));
    if (!ko::slot::NameOk(szAppName))
        return KO_FAIL(KO_R_SLOT_BAD_ARG);
    if (t.Type() != kTokenGm) {
        BlkPlatCfgTag *cfg = nullptr;
        KO_TRY(PlatCfg(&cfg));
        return FatDelete(u4SlotId, *cfg, szAppName);
    }
    u32 app = 0;
    // Opening first makes a wrong name fail before the delete is tried. The number it returns is
    // not used afterwards, as the delete goes by name.
    KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenAppOpen, t.Slot(), szAppName, &app));
    KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenAppDelete, t.Slot(), szAppName));
    // Other processes drop what they hold of the application.
    KO_TRY(KO_CALL_ENTRY(t.Ops(), pfnTokenRaiseEvent, t.Slot(), 0x400u));
    return KO_R_OK;
}

} // namespace

extern "C" {

u32 SlotAppCreate(u32 u4SlotId, const char *szAppName, const u8 *pu1SoPin, u32 u4SoPinLen,
                  u32 u4SoPinRetry, const u8 *pu1UserPin, u32 u4UserPinLen, u32 u4UserPinRetry,
                  u32 u4CreateFileRights, u32 *pu4AppHandle)
{
    KO_OP_ENTER("SlotAppCreate", "u4SlotId", u4SlotId);
    // The worker runs in a lambda so that its early returns come back here and still pass through
    // KO_OP_LEAVE.
    return KO_OP_LEAVE(ko::Guard(__FILE__, __LINE__, [&] {
        return Create(u4SlotId, szAppName, pu1SoPin, u4SoPinLen, u4SoPinRetry, pu1UserPin,
                      u4UserPinLen, u4UserPinRetry, u4CreateFileRights, pu4AppHandle);
    }));
}

u32 SlotAppEnum(u32 u4SlotId, char *pcAppList, u32 *pu4Len)
{
    KO_OP_ENTER("SlotAppEnum", "u4SlotId", u4SlotId);
    return KO_OP_LEAVE(
        ko::Guard(__FILE__, __LINE__, [&] { return Enum(u4SlotId, pcAppList, pu4Len); }));
}

u32 SlotAppOpen(u32 u4SlotId, const char *szAppName, u32 *pu4AppHandle)
{
    KO_OP_ENTER("SlotAppOpen", "u4SlotId", u4SlotId);
    return KO_OP_LEAVE(
        ko::Guard(__FILE__, __LINE__, [&] { return Open(u4SlotId, szAppName, pu4AppHandle); }));
}

u32 SlotAppDelete(u32 u4SlotId, const char *szAppName)
{
    KO_OP_ENTER("SlotAppDelete", "u4SlotId", u4SlotId);
    return KO_OP_LEAVE(ko::Guard(__FILE__, __LINE__, [&] { return Delete(u4SlotId, szAppName); }));
}

u32 SlotAppClose(u32 u4AppHandle)
{
    KO_OP_ENTER("SlotAppClose", "u4AppHandle", u4AppHandle);
    ko::slot::Transaction t;
    const u32 rv = t.Begin(KO_HANDLE_SLOT(u4AppHandle));
    // Written out instead of using KO_TRY, whose return would skip KO_OP_LEAVE.
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // There is no branch on the token type: a FAT handle carries application 0, and the model's
    // own close receives that number.
    return KO_OP_LEAVE(
        KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenAppClose, t.Slot(), KO_HANDLE_APP(u4AppHandle))));
}

u32 SlotAppGetInfo(u32 u4AppHandle, BlkAppInfoTag *pblkAppInfo)
{
    KO_OP_ENTER("SlotAppGetInfo", "u4AppHandle", u4AppHandle);
    ko::slot::Transaction t;
    const u32 rv = t.Begin(KO_HANDLE_SLOT(u4AppHandle));
    if (rv != KO_R_OK)
        return KO_OP_LEAVE(KO_FAIL(rv));
    // Checked after the transaction has begun, so a bad slot is reported ahead of a missing output
    // pointer.
    if (!pblkAppInfo)
        return KO_OP_LEAVE(KO_FAIL(KO_R_SLOT_BAD_ARG));
    return KO_OP_LEAVE(KO_STEP(KO_CALL_ENTRY(t.Ops(), pfnTokenAppGetInfo, t.Slot(),
                                             KO_HANDLE_APP(u4AppHandle), pblkAppInfo)));
}

} // extern "C"
