// The key object: one key in one slot with its applications and
// certificates, and its information operations.
#include <stdlib.h>

#include <vector>

#include "ko/ipc.h"
#include "ko/model_classes.h"
#include "ko/runtime.h"
#include "model_util.h"

namespace vorelin {

namespace {
// The serial number buffers below hold one byte more than this, so that an identifier of the full
// 64 bytes still has a zero behind it.
constexpr u32 kMediaIdRoom = 64;
constexpr u32 kAppListRoom = 16897;

// Narrow text to wide characters (at most size with the terminator).
bool ToWide(const char *text, wchar_t *out, u32 size)
{
    if (!out || size == 0)
        return false;
    // mbstowcs returns the count without the terminator and writes none when the text fills the
    // room, so the last place is set by hand. With size 4, "abcd" gives n = 4 and out becomes
    // "abc", which still counts as converted; false is left for bytes that are no valid text in
    // the current locale and for a missing buffer.
    const size_t n = mbstowcs(out, text, size);
    if (n == static_cast<size_t>(-1) || n >= size) {
        out[size - 1] = L'\0';
        return n != static_cast<size_t>(-1);
    }
    return true;
}
} // namespace

CCryptDevice::CCryptDevice(u32 slotId, IDeviceManager *manager, EnBool defaultAppMode)
    : m_u4SlotId(slotId), m_pManager(manager), m_hMutex(nullptr), m_bMultiApp(0),
      m_bDefaultAppMode(defaultAppMode), m_bRemoved(0)
{
    memset(m_pCerts, 0, sizeof m_pCerts);
    memset(m_pApps, 0, sizeof m_pApps);
    if (m_pManager)
        m_pManager->AddRef();
    KoMutexCreate(nullptr, &m_hMutex);
    // Image type 2 turns on the application table. A failed read leaves the flag 0, and the object
    // then lists certificates directly under the slot.
    BlkTokenInfoTag info;
    if (ReadTokenInfo(m_u4SlotId, &info) == KO_R_OK && info.u4ImageType == 2)
        m_bMultiApp = 1;
}

CCryptDevice::~CCryptDevice()
{
    // The tables are emptied while the mutex still exists, because both calls lock it. Clearing
    // the applications also closes their handles.
    ClearCerts();
    ClearApps();
    if (m_pManager)
        m_pManager->Release();
    if (m_hMutex)
        KoMutexDestroy(m_hMutex);
}

u32 CCryptDevice::Lock() { return KoMutexWait(m_hMutex, 0xFFFFFFFF); }

u32 CCryptDevice::Unlock() { return KoMutexRelease(m_hMutex); }

u32 CCryptDevice::GetSlotId() const { return m_u4SlotId; }

u32 CCryptDevice::GetSn(char *text, u32 size) const
{
    u8 id[kMediaIdRoom + 1] = {0};
    u32 length = kMediaIdRoom;
    KO_TRY(SlotGetMediaId(m_u4SlotId, id, &length));
    if (length > kMediaIdRoom)
        length = kMediaIdRoom;
    return KoGetReturnString(id, length, text, &size);
}

u32 CCryptDevice::GetSn(wchar_t *text, u32 size) const
{
    u8 id[kMediaIdRoom + 1] = {0};
    u32 length = kMediaIdRoom - 1;
    const u32 rv = SlotGetMediaId(m_u4SlotId, id, &length);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // The read was offered 63 bytes, so index 63 is free for the terminator. A reported length of
    // 16 ends the text at id[16]; 64 or more ends it at id[63].
    id[length < kMediaIdRoom ? length : kMediaIdRoom - 1] = '\0';
    if (!ToWide(reinterpret_cast<const char *>(id), text, size))
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CCryptDevice::GetSn()->error!!! Can't convert asnii to unicode");
    return rv;
}

u32 CCryptDevice::GetLabel(char *text, u32 size) const
{
    BlkTokenInfoTag info;
    KO_TRY(GetTokenInfo(&info));
    const u32 length =
        info.u4LabelLen < sizeof info.szLabel ? info.u4LabelLen : sizeof info.szLabel;
    return KoGetReturnString(info.szLabel, length, text, &size);
}

u32 CCryptDevice::GetLabel(wchar_t *text, u32 size) const
{
    BlkTokenInfoTag info;
    const u32 rv = GetTokenInfo(&info);
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // One byte longer than the field and zeroed first: a label that fills szLabel may have no
    // terminator of its own, and ToWide needs one.
    char label[sizeof info.szLabel + 1] = {0};
    memcpy(label, info.szLabel,
           info.u4LabelLen < sizeof info.szLabel ? info.u4LabelLen : sizeof info.szLabel);
    if (!ToWide(label, text, size))
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CCryptDevice::GetLabel()->error!!! Can't convert asnii to unicode");
    return rv;
}

EnBool CCryptDevice::IsPersonalKey() const { return 1; }

EnBool CCryptDevice::IsEnterpriseKey() const { return 0; }

// A reader of the tables (a window rebuilding the key's record) asks this
// after reading them: an object cleared meanwhile yields no certificate,
// which must not pass for a key without any.
EnBool CCryptDevice::IsDisconnected()
{
    // RefreshData asks this once at its start; InsertCert and InsertApp test the flag again under
    // the same lock, since the key can go in between.
    Lock();
    const EnBool removed = m_bRemoved;
    Unlock();
    return removed;
}

EnBool CCryptDevice::IsUserPinOriginal()
{
    EnBool original = 0;
    if (SlotGetPinInfo(m_u4SlotId, 1, nullptr, nullptr, &original) != KO_R_OK)
        return 0;
    return original == 1 ? 1 : 0;
}

u32 CCryptDevice::GetPinInfo(u32 pinType, u32 *maxRetry, u32 *remainRetry, EnBool *defaultPin)
{
    return GetPinInfo(m_u4SlotId, pinType, maxRetry, remainRetry, defaultPin);
}

u32 CCryptDevice::GetPinInfo(u32 handle, u32 pinType, u32 *maxRetry, u32 *remainRetry,
                             EnBool *defaultPin)
{
    return SlotGetPinInfo(Handle(handle), pinType, maxRetry, remainRetry, defaultPin);
}

u32 CCryptDevice::GetTokenInfo(BlkTokenInfoTag *info) const
{
    return ReadTokenInfo(m_u4SlotId, info);
}

EnBool CCryptDevice::IsSupportMultiApp() const { return m_bMultiApp; }

// Gives 0 for a key without application support and 1 in default application mode, both without
// looking at the table. Otherwise it walks the table through EnumApp and releases each reference
// it is handed. The lock is taken anew for each step, so a refresh running alongside can change
// the result midway.
u32 CCryptDevice::GetAppCount()
{
    if (!m_bMultiApp)
        return 0;
    if (m_bDefaultAppMode)
        return 1;
    u32 count = 0, position = 0;
    while (IApplication *app = EnumApp(position)) {
        app->Release();
        ++count;
    }
    return count;
}

u32 CCryptDevice::GetRemoteAuthParam(EnRemoteOp op, u8 *buffer, u32 *length)
{
    return SlotGetRemoteAuthParam(m_u4SlotId, op, buffer, length);
}

u32 CCryptDevice::GetUserProfile(u8 *, u32 *) { return KO_R_NOT_FOUND; }

u32 CCryptDevice::UpdateUserProfile(u8 *, u32) { return KO_R_NOT_FOUND; }

// ---- Certificates and applications ----

u32 CCryptDevice::CountCerts(u32 handle)
{
    // Counts on the key itself, not in m_pCerts, and so needs no refresh first. At most 64
    // containers are looked at, even if the service reports more.
    u32 handles[64], count = 64;
    u32 rv = SlotCntList(handle, handles, &count);
    if (rv != KO_R_OK) {
        KO_FAIL(rv);
        return 0;
    }
    u32 certs = 0;
    for (u32 i = 0; i < count && i < 64; ++i) {
        BlkCntAttrTag attr;
        memset(&attr, 0, sizeof attr);
        rv = SlotCntGetInfo(handles[i], &attr);
        if (rv != KO_R_OK) {
            KO_FAIL(rv);
            return 0;
        }
        // A container has a signing and an exchange side, each with its own certificate, so it
        // adds 0, 1 or 2.
        certs += (HoldsCert(attr.m_blkSignKey.m_u4ExistFlag) ? 1 : 0) +
                 (HoldsCert(attr.m_blkExchKey.m_u4ExistFlag) ? 1 : 0);
    }
    return certs;
}

u32 CCryptDevice::GetCertCount() { return CountCerts(m_u4SlotId); }

u32 CCryptDevice::GetCertCount(u32 appHandle) { return CountCerts(Handle(appHandle)); }

// A cursor over the table: start with position 0 and pass the same variable back. With entries at
// 0 and 2 the calls return the first with position 1, the second with position 3, then null with
// position kMaxCerts, after which further calls return null without locking. The caller releases
// each certificate it gets.
ICert *CCryptDevice::EnumCert(u32 &position)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CCryptDevice::EnumCert()->u4EnumIndex = %d",
            (int)position);
    if (position > kMaxCerts - 1)
        return nullptr;
    Lock();
    for (u32 i = position; i < kMaxCerts; ++i) {
        if (m_pCerts[i]) {
            ICert *cert = m_pCerts[i];
            // Taken under the lock: once that is released, ClearCerts may drop the table's
            // reference, and the log call below still uses the object.
            cert->AddRef();
            position = i + 1;
            Unlock();
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                    "CCryptDevice::EnumCert()-> CntHandle = 0x%08x, keyspec = %d",
                    (unsigned)cert->GetCntHandle(), (int)cert->GetKeySpec());
            return cert;
        }
    }
    position = kMaxCerts;
    Unlock();
    return nullptr;
}

ICert *CCryptDevice::EnumCert(u32 appHandle, u32 &position)
{
    if (position > kMaxCerts - 1)
        return nullptr;
    Lock();
    for (u32 i = position; i < kMaxCerts; ++i) {
        // The low 16 bits of a container handle name its application: 0x00030102 belongs to
        // 0x0102. appHandle is compared unmasked, so a value with higher bits set matches nothing.
        if (m_pCerts[i] && (m_pCerts[i]->GetCntHandle() & 0xFFFF) == appHandle) {
            ICert *cert = m_pCerts[i];
            cert->AddRef();
            position = i + 1;
            Unlock();
            return cert;
        }
    }
    position = kMaxCerts;
    Unlock();
    return nullptr;
}

ICert *CCryptDevice::GetCert(u32 cntHandle, u32 keySpec)
{
    Lock();
    for (ICert *cert : m_pCerts) {
        if (cert && cert->GetCntHandle() == cntHandle && cert->GetKeySpec() == keySpec) {
            cert->AddRef();
            Unlock();
            return cert;
        }
    }
    Unlock();
    return nullptr;
}

// Same cursor rules as EnumCert, including the reference the caller must release.
IApplication *CCryptDevice::EnumApp(u32 &position)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CCryptDevice::EnumApp()->u4EnumIndex = %d",
            (int)position);
    if (position > kMaxApps - 1)
        return nullptr;
    Lock();
    for (u32 i = position; i < kMaxApps; ++i) {
        if (m_pApps[i]) {
            IApplication *app = m_pApps[i];
            app->AddRef();
            position = i + 1;
            Unlock();
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                    "CCryptDevice::EnumCert()-> AppHandle = 0x%08x", (unsigned)app->GetAppHandle());
            return app;
        }
    }
    position = kMaxApps;
    Unlock();
    return nullptr;
}

IApplication *CCryptDevice::GetDefaultApp()
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "CCryptDevice::GetDefaultApp()");
    Lock();
    IApplication *found = nullptr;
    for (IApplication *app : m_pApps) {
        if (!app)
            continue;
        BlkAppInfoTag info;
        memset(&info, 0, sizeof info);
        info.m_u4Size = sizeof info;
        const u32 rv = SlotAppGetInfo(app->GetAppHandle(), &info);
        if (rv != KO_R_OK) {
            KO_FAIL(rv);
            break;
        }
        // The default application has zero in bits 8 to 15 of its handle: 0x0001 gives 0 and is
        // taken, 0x0102 gives 1 and is passed over. ListApps applies the same test.
        if ((app->GetAppHandle() >> 8 & 0xFF) == 0) {
            found = app;
            found->AddRef();
            break;
        }
    }
    Unlock();
    return found;
}

u32 CCryptDevice::InsertCert(u32 cntHandle, u32 keySpec)
{
    Lock();
    // A refresh that began before the removal cleared the tables fills
    // nothing back (nor the reference cycle the clearing broke).
    if (m_bRemoved) {
        Unlock();
        return KO_FAIL(KO_R_SLOT_BAD_SLOT);
    }
    int freeIndex = -1;
    // The whole table is searched before a place is used, since an equal entry may follow a gap.
    // freeIndex ends on the highest free place, so an empty table fills from the end and EnumCert
    // meets the latest addition first.
    for (u32 i = 0; i < kMaxCerts; ++i) {
        if (!m_pCerts[i]) {
            freeIndex = static_cast<int>(i);
        } else if (m_pCerts[i]->GetCntHandle() == cntHandle &&
                   m_pCerts[i]->GetKeySpec() == keySpec) {
            Unlock();
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                    "CCryptDevice::InsertCert()->cert already exist");
            return KO_R_OK;
        }
    }
    if (freeIndex < 0) {
        Unlock();
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "CCryptDevice::InsertCert()->buffer too small");
        return KO_R_BUFFER_TOO_SMALL;
    }
    // Built and stored under the lock, so two refreshes cannot choose the same place. The
    // certificate is given this object, and the table's reference is the one ClearCerts or
    // ClearDeletedCert releases.
    m_pCerts[freeIndex] = IManagerFactory::GetInstance()->CreateCert(this, cntHandle, keySpec);
    Unlock();
    return KO_R_OK;
}

u32 CCryptDevice::InsertApp(u32 appHandle)
{
    Lock();
    if (m_bRemoved) { // as in InsertCert
        Unlock();
        SlotAppClose(appHandle);
        return KO_FAIL(KO_R_SLOT_BAD_SLOT);
    }
    int freeIndex = -1;
    for (u32 i = 0; i < kMaxApps; ++i) {
        if (!m_pApps[i]) {
            freeIndex = static_cast<int>(i);
        } else if (m_pApps[i]->GetAppHandle() == appHandle) {
            Unlock();
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                    "CCryptDevice::InsertApp()->cert already exist");
            // The entry already stands for this handle, so the opening ListApps made for this pass
            // is closed again; otherwise each refresh would leave one more open.
            return SlotAppClose(appHandle);
        }
    }
    if (freeIndex < 0) {
        Unlock();
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "CCryptDevice::InsertApp()->buffer too small");
        return KO_R_BUFFER_TOO_SMALL;
    }
    m_pApps[freeIndex] = IManagerFactory::GetInstance()->CreateApp(this, appHandle);
    Unlock();
    return KO_R_OK;
}

u32 CCryptDevice::ClearCerts()
{
    Lock();
    for (ICert *&cert : m_pCerts) {
        if (cert) {
            cert->Release();
            cert = nullptr;
        }
    }
    Unlock();
    return KO_R_OK;
}

u32 CCryptDevice::ClearApps()
{
    Lock();
    for (IApplication *&app : m_pApps) {
        if (app) {
            // Closed before the release, because the handle is read from the object and the
            // release may destroy it.
            SlotAppClose(app->GetAppHandle());
            app->Release();
            app = nullptr;
        }
    }
    Unlock();
    return KO_R_OK;
}

// An application or certificate is dropped when the key says it is gone; a
// key that went away says nothing of it, and the refresh fails with its code
// instead of leaving the key listed without them.
u32 CCryptDevice::ClearDelectApp()
{
    Lock();
    u32 rv = KO_R_OK;
    for (IApplication *&app : m_pApps) {
        if (!app)
            continue;
        BlkAppInfoTag info;
        memset(&info, 0, sizeof info);
        info.m_u4Size = sizeof info;
        rv = SlotAppGetInfo(app->GetAppHandle(), &info);
        // Tested before the general failure below: the same code would otherwise close and drop an
        // application that is merely out of reach.
        if (KeyWentAway(rv))
            break;
        if (rv != KO_R_OK) {
            SlotAppClose(app->GetAppHandle());
            app->Release();
            app = nullptr;
        }
    }
    Unlock();
    return KeyWentAway(rv) ? KO_FAIL(rv) : KO_R_OK;
}

u32 CCryptDevice::ClearDeletedCert()
{
    Lock();
    u32 rv = KO_R_OK;
    for (ICert *&cert : m_pCerts) {
        if (!cert)
            continue;
        BlkCntAttrTag attr;
        memset(&attr, 0, sizeof attr);
        rv = SlotCntGetInfo(cert->GetCntHandle(), &attr);
        if (KeyWentAway(rv))
            break;
        // A certificate object goes with its container, or when the container remains and just the
        // certificate of this key spec was deleted from it.
        if (rv != KO_R_OK || !(ExistWord(attr, cert->GetKeySpec()) & KO_CNT_HAS_CERT)) {
            cert->Release();
            cert = nullptr;
        }
    }
    Unlock();
    return KeyWentAway(rv) ? KO_FAIL(rv) : KO_R_OK;
}

u32 CCryptDevice::ListApps()
{
    KO_TRY(ClearDelectApp());
    std::vector<char> names(kAppListRoom, '\0');
    u32 length = kAppListRoom;
    KO_TRY(SlotAppEnum(m_u4SlotId, names.data(), &length));
    // The list is a run of zero-terminated names closed by an empty one: "A", "BC" is read at
    // offsets 0 and 2 and ends at 5. The zero forced into the last byte keeps strlen inside the
    // buffer when the list fills it.
    names[kAppListRoom - 1] = '\0';
    for (const char *name = names.data(); *name && name < names.data() + kAppListRoom;
         name += strlen(name) + 1) {
        u32 handle = 0;
        KO_TRY(SlotAppOpen(m_u4SlotId, name, &handle));
        if (m_bDefaultAppMode) {
            BlkAppInfoTag info;
            memset(&info, 0, sizeof info);
            info.m_u4Size = sizeof info;
            KO_TRY(SlotAppGetInfo(handle, &info));
            // The handle had to be opened to be examined. In default application mode an
            // application other than the default one is closed again at once and gets no entry.
            if ((handle >> 8 & 0xFF) != 0) {
                KO_TRY(SlotAppClose(handle));
                continue;
            }
        }
        InsertApp(handle);
    }
    return KO_R_OK;
}

u32 CCryptDevice::ListCerts()
{
    KO_TRY(ClearDeletedCert());
    std::vector<u32> handles;
    // The handles are copied under the lock and the key is then read without it, so that these
    // calls do not hold up readers of the tables. A key without applications has its containers
    // directly under the slot id.
    Lock();
    if (m_bMultiApp) {
        for (IApplication *app : m_pApps)
            if (app)
                handles.push_back(app->GetAppHandle());
    } else {
        handles.push_back(m_u4SlotId);
    }
    Unlock();
    u32 rv = KO_R_OK;
    for (u32 owner : handles) {
        u32 cnts[128], count = 128;
        KO_TRY(SlotCntList(owner, cnts, &count));
        for (u32 i = 0; i < count && i < 128; ++i) {
            BlkCntAttrTag attr;
            memset(&attr, 0, sizeof attr);
            KO_TRY(SlotCntGetInfo(cnts[i], &attr));
            attr.m_szName[sizeof attr.m_szName - 1] = '\0';
            for (u32 spec : {2u, 1u}) {
                if (!HoldsCert(ExistWord(attr, spec)))
                    continue;
                KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "Find Cert: cnt name = %s, keyspec = %d",
                        attr.m_szName, (int)spec);
                rv = InsertCert(cnts[i], spec);
            }
        }
    }
    return rv;
}

u32 CCryptDevice::RefreshData()
{
    // The slot id may already name the key's next insertion.
    if (IsDisconnected() == 1)
        return KO_FAIL(KO_R_SLOT_BAD_SLOT);
    u32 rv = KO_R_OK;
    // Applications are listed first because ListCerts takes the owners of the containers from the
    // application table. After a failure there the certificate table stays as it was.
    if (m_bMultiApp) {
        rv = ListApps();
        if (rv != KO_R_OK)
            return KO_FAIL(rv);
    }
    rv = ListCerts();
    if (rv != KO_R_OK)
        KO_FAIL(rv);
    return rv;
}

u32 CCryptDevice::ClearData()
{
    Lock();
    // Set before the tables are emptied. A running refresh either inserted earlier, and its entry
    // is cleared below, or takes the lock later and is refused; clearing first would let it add an
    // entry that stays.
    m_bRemoved = 1;
    Unlock();
    u32 rv = ClearCerts();
    if (m_bMultiApp)
        rv = ClearApps();
    return rv;
}

} // namespace vorelin
