// The model of the inserted keys behind every key-manager window, kept in
// step with the device events, and the user's actions on the selection.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "ko/ipc.h"
#include "ko/main_tool_manager.h"
#include "ko/model_classes.h"
#include "ko/runtime.h"
#include "model_util.h"

namespace vorelin {

namespace {
// Keeps a counted table with one record per slot, each owning references to a device, its
// applications and its certificates. A device event enters at HandleEvent, which changes the table
// through AddDevice, RemoveDevice or RefreshDevice and then calls the refresh hooks. The table and
// the SM2 hide flag are shared state, changed under one mutex that is released before the hooks
// run. User actions take another path: they ask the selection methods for a device, certificate or
// application, call it and release it, and leave the table alone. In this class the selection
// methods return null and the hooks do nothing.
constexpr u32 kTitleId = 0x00210017;
constexpr u32 kTextDeleted = 0x00210042;
constexpr u32 kTextRegisterFailed = 0x00210044;
constexpr u32 kTextRegistered = 0x00210045;
constexpr u32 kTextUnregisterFailed = 0x00210046;
constexpr u32 kTextUnregistered = 0x00210047;
constexpr u32 kNameRoom = 512;
// Counted in bytes for the narrow common name; the wide variant uses half as many characters. It
// is larger than kNameRoom, so an overlong name is read whole and then refused by FormatCertName.
constexpr u32 kCnRoom = 2048;
constexpr u32 kDateRoom = 32;
constexpr u32 kAppNameRoom = 33;
constexpr u32 kCertRoom = 10240;

// Converts a narrow name into a wide field; false when it cannot.
bool WideName(const char *text, wchar_t *field, size_t size)
{
    // mbstowcs writes no terminator when the text fills the field, so the last element is set by
    // hand. A name that is too long is therefore cut and still counts as converted; only a byte
    // sequence invalid in the current C locale gives false.
    const size_t n = mbstowcs(field, text, size);
    field[size - 1] = L'\0';
    return n != static_cast<size_t>(-1);
}

// Releases the key record's reference to the device of a certificate or
// application once the action is done with it.
struct DeviceRef {
    // Owned reference, or null when nothing was selected; callers test it before use, and the
    // destructor skips a null.
    ICryptDevice *device;
    explicit DeviceRef(ICryptDevice *d) : device(d) {}
    ~DeviceRef()
    {
        if (device)
            device->Release();
    }
    // A copy would release the same reference a second time, so copying is ruled out.
    DeviceRef(const DeviceRef &) = delete;
    DeviceRef &operator=(const DeviceRef &) = delete;
};
} // namespace

// The configuration is kept beyond the call, so the model takes its own reference, which the
// destructor gives back. The certificate store is a singleton that the destructor does not
// release.
CMainToolManager::CMainToolManager(IConfig *config)
    : m_hMutex(nullptr), m_pConfig(config), m_pCertStore(nullptr), m_u4KeyCount(0), m_u4Sm2Hidden(0)
{
    // From calloc rather than cleared in place: an allocation this large
    // comes cleared from the system, and its pages are then touched only
    // as keys fill the records. Every window holds such a model, and
    // clearing them at start cost tens of milliseconds of page faults
    // before the first window.
    m_blkKeys.reset(static_cast<BlkKeyRecordTag *>(calloc(kMaxKeys, sizeof(BlkKeyRecordTag))));
    // Thrown before the mutex and the configuration reference are taken: the destructor does not
    // run for an object whose constructor throws, so nothing may be held by hand at this point.
    if (!m_blkKeys)
        throw std::bad_alloc();
    KoMutexCreate(nullptr, &m_hMutex);
    m_pCertStore = IManagerFactory::GetInstance()->GetSingletonCertStore(config);
    if (m_pConfig)
        m_pConfig->AddRef();
}

// Runs without the lock, so no other thread may still be using the model. Only the first
// m_u4KeyCount records can own references; those beyond it are zeroed.
CMainToolManager::~CMainToolManager()
{
    for (u32 i = 0; i < m_u4KeyCount; ++i)
        ClearRecord(m_blkKeys[i]);
    m_u4KeyCount = 0;
    if (m_hMutex)
        KoMutexDestroy(m_hMutex);
    if (m_pConfig)
        m_pConfig->Release();
}

// Drops every reference the record owns, then zeroes it. An all-zero record is the empty state:
// null pointers mark unused entries, so clearing twice is harmless. Outside the destructor it must
// run under the lock.
void CMainToolManager::ClearRecord(BlkKeyRecordTag &record)
{
    for (BlkCertEntryTag &entry : record.m_blkCerts)
        if (entry.m_pCert)
            entry.m_pCert->Release();
    for (BlkAppEntryTag &entry : record.m_blkApps)
        if (entry.m_pApp)
            entry.m_pApp->Release();
    if (record.m_pDevice)
        record.m_pDevice->Release();
    memset(static_cast<void *>(&record), 0, sizeof record);
}

u32 CMainToolManager::Lock(u32 timeout)
{
    if (!m_hMutex)
        return KO_R_BAD_DATA;
    return KoMutexWait(m_hMutex, timeout);
}

u32 CMainToolManager::Unlock() { return KoMutexRelease(m_hMutex); }

// DEVICE_EVENT_LAST_REMOVED is accepted as well, although HandleEvent does nothing for it except
// release a device that came with it.
EnBool CMainToolManager::IsEventSupported(EnDeviceEventTag tag) const
{
    switch (tag) {
    case DEVICE_EVENT_INSERT:
    case DEVICE_EVENT_INSERT_EX:
    case DEVICE_EVENT_RESUME:
    case DEVICE_EVENT_REMOVE:
    case DEVICE_EVENT_CHANGE_8:
    case DEVICE_EVENT_CHANGE_16:
    case DEVICE_EVENT_CHANGE_512:
    case DEVICE_EVENT_LAST_REMOVED:
        return 1;
    default:
        return 0;
    }
}

// Consumes one reference to the device, whatever the event, so the caller must not release it
// again. A null device is ignored with KO_R_OK. For the resume and change events that refresh a
// record, the result of RefreshDevice is dropped and the hooks run anyway.
u32 CMainToolManager::HandleEvent(EnDeviceEventTag tag, ICryptDevice *device)
{
    u32 rv = KO_R_OK;
    if (device) {
        switch (tag) {
        case DEVICE_EVENT_RESUME:
        case DEVICE_EVENT_CHANGE_8:
        case DEVICE_EVENT_CHANGE_16:
            RefreshDevice(device);
            RefreshDeviceTree();
            RefreshButtons();
            break;
        case DEVICE_EVENT_REMOVE:
        case DEVICE_EVENT_CHANGE_512:
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "CMainToolManager::RemoveDevice()->slotid = %d, objectid=%d",
                    (int)device->GetSlotId(), (int)device->GetObjedtId());
            // The slot is asked again because an event may be handled late: if a key answers in
            // that slot by now, the removal is out of date and the record stays.
            if (!IsDeviceExisted(device->GetSlotId()))
                rv = OnRemoveDevice(device);
            break;
        case DEVICE_EVENT_INSERT:
        case DEVICE_EVENT_INSERT_EX:
            KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
                    "CMainToolManager::AddDevice()->slotid = %d, objectid=%d",
                    (int)device->GetSlotId(), (int)device->GetObjedtId());
            // The reverse check: a key that was pulled out again before its insert event was
            // handled is not added, and the result stays KO_R_OK.
            if (IsDeviceExisted(device->GetSlotId()))
                rv = OnInsertDevice(device);
            break;
        default:
            break;
        }
        // This gives back the event's own reference; a record made by AddDevice holds a separate
        // one.
        device->Release();
    }
    return rv;
}

// Matches by slot id, not by pointer, so a different device object for the same slot also finds
// the record. The id is read first, since clearing the record may release the last reference to
// the device. A slot without a record is logged and still gives KO_R_OK.
u32 CMainToolManager::RemoveDevice(ICryptDevice *device)
{
    const u32 slotId = device->GetSlotId();
    Lock(0xFFFFFFFF);
    for (u32 i = 0; i < m_u4KeyCount; ++i) {
        if (m_blkKeys[i].m_pDevice && m_blkKeys[i].m_pDevice->GetSlotId() == slotId) {
            // Must come before the move, which overwrites the record and would lose the references
            // it owns.
            ClearRecord(m_blkKeys[i]);
            // Closes the gap so that the used records stay contiguous. With three keys and i = 1,
            // one record moves from index 2 to index 1; when the last key is removed, zero bytes
            // move.
            memmove(static_cast<void *>(&m_blkKeys[i]), &m_blkKeys[i + 1],
                    (m_u4KeyCount - i - 1) * sizeof m_blkKeys[0]);
            // The old last record is now a bitwise duplicate of its neighbour, or already empty.
            // It is zeroed without releasing anything, because its references moved along with the
            // bytes.
            memset(static_cast<void *>(&m_blkKeys[m_u4KeyCount - 1]), 0, sizeof m_blkKeys[0]);
            --m_u4KeyCount;
            Unlock();
            return KO_R_OK;
        }
    }
    Unlock();
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__,
            "CMainToolManager::RemoveDevice()->Device not found, u4SlotId = %d", (int)slotId);
    return KO_R_OK;
}

// Replaces any record of the same slot, so a slot is never listed twice and a key inserted again
// moves to the end of the table.
u32 CMainToolManager::AddDevice(ICryptDevice *device)
{
    // Holds the device through the call: RemoveDevice may drop a record's reference to this same
    // object, which could be the last one.
    device->AddRef();
    Lock(0xFFFFFFFF);
    // Takes the mutex again on the same thread, so the mutex has to admit its owner a second time.
    RemoveDevice(device);
    u32 rv = KO_R_OK;
    // Tested after the removal, so a full table still accepts a key whose slot was already in it:
    // the count has just dropped to kMaxKeys - 1.
    if (m_u4KeyCount == kMaxKeys) {
        rv = KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    } else {
        BlkKeyRecordTag &record = m_blkKeys[m_u4KeyCount];
        memset(static_cast<void *>(&record), 0, sizeof record);
        // This second reference belongs to the record and is released by ClearRecord; the one
        // taken at the top is given back at the end.
        device->AddRef();
        record.m_pDevice = device;
        ++m_u4KeyCount;
        // The result is not passed on: the key stays listed and KO_R_OK is returned even if its
        // names or certificates could not be read.
        RefreshRecord(record, device);
    }
    Unlock();
    device->Release();
    return rv;
}

// Takes over the caller's reference to the certificate. It reads m_u4Sm2Hidden and so must run
// under the lock, as it does from RefreshRecord.
u32 CMainToolManager::FillCertEntry(BlkCertEntryTag &entry, ICert *cert)
{
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
            "CMainToolManager::RefreshDevice()->Enum Cert: CntHandle = 0x%08x, keyspec = %d",
            (unsigned)cert->GetCntHandle(), (int)cert->GetKeySpec());
    char name[kNameRoom] = {0};
    // If formatting fails, the buffer stays empty and the certificate is still listed, with an
    // empty name.
    FormatCertName(cert, name, sizeof name);
    // Stored before the conversion that can fail, so that the record already owns the certificate
    // then and the next clearing releases it.
    entry.m_pCert = cert;
    // Entries are rebuilt on each refresh, so the current hide state is applied again here;
    // otherwise hidden SM2 certificates would reappear.
    entry.m_u4Hidden = cert->IsSm2() == 1 ? m_u4Sm2Hidden : 0;
    if (!WideName(name, entry.m_wszName, sizeof entry.m_wszName / sizeof(wchar_t))) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CMainToolManager::RefreshDevice()->Enum CertName: wchar_t to char fault");
        return KO_FAIL(KO_R_BAD_DATA);
    }
    return KO_R_OK;
}

// After the record was rebuilt from the key object's tables: the device
// manager clears them when the key is removed, possibly while they were read,
// and a record left without certificates then says nothing true of the key.
static u32 KeyRemoved(ICryptDevice *device)
{
    return device->IsDisconnected() == 1 ? KO_FAIL(KO_R_SLOT_BAD_SLOT) : KO_R_OK;
}

// Rebuilds one record's names and entries; runs under the model's lock.
u32 CMainToolManager::RefreshRecord(BlkKeyRecordTag &record, ICryptDevice *device)
{
    // The old certificates go before anything is read, so a refresh that breaks off leaves a
    // shorter list rather than outdated entries.
    for (BlkCertEntryTag &entry : record.m_blkCerts) {
        if (entry.m_pCert)
            entry.m_pCert->Release();
        memset(static_cast<void *>(&entry), 0, sizeof entry);
    }
    // Set ahead of the reads that can fail, so it is 1 even in a record whose refresh broke off.
    record.m_u4Loaded = 1;
    char label[kNameRoom] = {0};
    KO_TRY(FormatDeviceName(device, label, sizeof label));
    if (!WideName(label, record.m_wszName, sizeof record.m_wszName / sizeof(wchar_t))) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "CMainToolManager::RefreshDevice() DeviceName: wchar_t to char fault");
        return KO_FAIL(KO_R_BAD_DATA);
    }
    // Counts across all applications: the certificates form one flat list, and kMaxCerts limits
    // the key as a whole. If the first application fills entries 0 and 1, the second starts at 2.
    u32 next = 0;
    if (device->IsSupportMultiApp() == 0) {
        u32 position = 0;
        // The room is tested before EnumCert is called, so no certificate is fetched without an
        // entry to own it. Nothing here moves position; EnumCert has to advance it through the
        // argument.
        while (next < kMaxCerts) {
            ICert *cert = device->EnumCert(position);
            if (!cert)
                break;
            KO_TRY(FillCertEntry(record.m_blkCerts[next++], cert));
        }
        return KeyRemoved(device);
    }
    for (BlkAppEntryTag &entry : record.m_blkApps) {
        if (entry.m_pApp)
            entry.m_pApp->Release();
        memset(static_cast<void *>(&entry), 0, sizeof entry);
    }
    u32 appPosition = 0;
    for (u32 a = 0; a < kMaxApps; ++a) {
        IApplication *app = device->EnumApp(appPosition);
        if (!app)
            break;
        char name[kAppNameRoom] = {0};
        u32 length = sizeof name;
        const u32 rv = app->GetAppName(reinterpret_cast<u8 *>(name), &length);
        if (rv != KO_R_OK) {
            // The application is not in the record yet, so this path must release it itself. Once
            // stored in the entry below, it is released with the record.
            app->Release();
            return KO_FAIL(rv);
        }
        // Guards against a name that fills all 33 bytes: at most 32 characters are kept.
        name[sizeof name - 1] = '\0';
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__,
                "CMainToolManager::RefreshDevice()->Enum App: AppHandle = 0x%08x, AppName is %s",
                (unsigned)app->GetAppHandle(), name);
        BlkAppEntryTag &entry = record.m_blkApps[a];
        entry.m_pApp = app;
        if (!WideName(name, entry.m_wszName, sizeof entry.m_wszName / sizeof(wchar_t))) {
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                    "CMainToolManager::RefreshDevice()->Enum App: char to wchar_t fault");
            return KO_FAIL(KO_R_BAD_DATA);
        }
        // Starts over for each application, unlike next, because each has its own enumeration.
        u32 position = 0;
        while (next < kMaxCerts) {
            ICert *cert = device->EnumCert(app->GetAppHandle(), position);
            if (!cert)
                break;
            KO_TRY(FillCertEntry(record.m_blkCerts[next++], cert));
        }
    }
    return KeyRemoved(device);
}

// Gives KO_R_NOT_FOUND when no record has the device's slot, which differs from a record that was
// found but could not be rebuilt.
u32 CMainToolManager::RefreshDevice(ICryptDevice *device)
{
    const u32 slotId = device->GetSlotId();
    bool matched = false;
    u32 rv = KO_R_OK;
    Lock(0xFFFFFFFF);
    for (u32 i = 0; i < m_u4KeyCount; ++i) {
        if (m_blkKeys[i].m_pDevice && m_blkKeys[i].m_pDevice->GetSlotId() == slotId) {
            matched = true;
            rv = RefreshRecord(m_blkKeys[i], device);
            if (rv != KO_R_OK)
                break;
        }
    }
    Unlock();
    if (!matched)
        return KO_R_NOT_FOUND;
    return rv;
}

// The hooks run after AddDevice has released the lock. When the table is full, the error is
// returned and they are not called.
u32 CMainToolManager::OnInsertDevice(ICryptDevice *device)
{
    KO_TRY(AddDevice(device));
    RefreshDeviceTree();
    RefreshButtons();
    return KO_R_OK;
}

u32 CMainToolManager::OnRemoveDevice(ICryptDevice *device)
{
    KO_TRY(RemoveDevice(device));
    RefreshDeviceTree();
    RefreshButtons();
    return KO_R_OK;
}

// Unlike the refresh branch of HandleEvent, a failed refresh is reported here and the hooks are
// then skipped.
u32 CMainToolManager::OnRefreshDevice(ICryptDevice *device)
{
    KO_TRY(RefreshDevice(device));
    RefreshDeviceTree();
    RefreshButtons();
    return KO_R_OK;
}

// Asks the slot itself, not the table. Only the success of the call counts: the id is discarded,
// and any error is taken as no key present.
EnBool CMainToolManager::IsDeviceExisted(u32 slotId)
{
    u8 id[64];
    u32 length = sizeof id;
    return SlotGetMediaId(slotId, id, &length) == KO_R_OK ? 1 : 0;
}

// Despite the name, a nonzero argument hides. Only entries present now change; m_u4Sm2Hidden keeps
// its value, and entries filled later follow that.
u32 CMainToolManager::ShowSm2Cert(EnBool hide)
{
    Lock(0xFFFFFFFF);
    for (u32 i = 0; i < m_u4KeyCount; ++i)
        for (BlkCertEntryTag &entry : m_blkKeys[i].m_blkCerts)
            if (entry.m_pCert && entry.m_pCert->IsSm2() == 1)
                entry.m_u4Hidden = hide;
    Unlock();
    RefreshDeviceTree();
    return KO_R_OK;
}

u32 CMainToolManager::ReverseSM2ShowState()
{
    Lock(0xFFFFFFFF);
    // Flipped under the same lock as the entries, so a refresh on another thread cannot fill new
    // entries with the old state in between.
    m_u4Sm2Hidden = m_u4Sm2Hidden == 1 ? 0 : 1;
    for (u32 i = 0; i < m_u4KeyCount; ++i)
        for (BlkCertEntryTag &entry : m_blkKeys[i].m_blkCerts)
            if (entry.m_pCert && entry.m_pCert->IsSm2() == 1)
                entry.m_u4Hidden = m_u4Sm2Hidden;
    Unlock();
    RefreshDeviceTree();
    RefreshButtons();
    return KO_R_OK;
}

u32 CMainToolManager::FormatDeviceName(const ICryptDevice *device, char *text, u32 size)
{
    return device->GetLabel(text, size);
}

u32 CMainToolManager::FormatDeviceName(const ICryptDevice *device, wchar_t *text, u32 size)
{
    return device->GetLabel(text, size);
}

u32 CMainToolManager::FormatCertName(const ICert *cert, char *text, u32 size)
{
    char cn[kCnRoom] = {0};
    char from[kDateRoom] = {0}, to[kDateRoom] = {0};
    KO_TRY(cert->GetCn(cn, sizeof cn));
    KO_TRY(cert->GetDateInfo(nullptr, from, sizeof from, to, sizeof to));
    // The 20 covers two brackets, a dash, two dates of at most eight characters and the
    // terminator: 3 + 16 + 1. With a size of 512, a common name of 492 bytes just fits and one of
    // 493 is refused, so the dates are never cut off.
    if (strlen(cn) + 20 > size)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    KoStrPrintf(text, size, "%s(%.8s-%.8s)", cn, from, to);
    return KO_R_OK;
}

// The certificate's wide names are not supported: nothing is written.
u32 CMainToolManager::FormatCertName(const ICert *cert, wchar_t *, u32 size)
{
    // The reading and room checks still run, so those errors come first; KO_R_GENERAL is returned
    // once both pass.
    wchar_t cn[kCnRoom / 2];
    KO_TRY(cert->GetCn(cn, kCnRoom / 2));
    if (wcslen(cn) + 20 > size)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    return KO_R_GENERAL;
}

u32 CMainToolManager::SetLanguage(u32 language)
{
    if (m_pConfig)
        m_pConfig->SetLanguage(language);
    RefreshUI();
    return KO_R_OK;
}

u32 CMainToolManager::RefreshUI() { return KO_R_OK; }

u32 CMainToolManager::RefreshButtons() { return KO_R_OK; }

u32 CMainToolManager::RefreshDeviceTree() { return KO_R_OK; }

u32 CMainToolManager::OnCertSelectChange(ICryptDevice *, ICert *) { return RefreshButtons(); }

// A device returned from here must carry a reference for the caller, since DeviceRef and
// GetSelectedApp release it after use. Null means no selection.
ICryptDevice *CMainToolManager::GetSelectedDevice() { return nullptr; }

// The same ownership rule holds: each action that gets a certificate releases it.
ICert *CMainToolManager::GetSelectedCert() { return nullptr; }

// The selected application is the default one of the selected device. The caller must release it;
// the device reference is only needed to ask for it.
IApplication *CMainToolManager::GetSelectedApp()
{
    ICryptDevice *device = GetSelectedDevice();
    if (!device)
        return nullptr;
    IApplication *app = device->GetDefaultApp();
    device->Release();
    return app;
}

// Both texts start empty, so without a configuration the other overload receives two empty
// strings. Each has room for 256 wide characters with the terminator.
u32 CMainToolManager::PromptMessage(u32 kind, u32 titleId, u32 textId)
{
    // Wide texts come from the configuration; the hook below shows nothing.
    wchar_t title[256] = {0}, text[256] = {0};
    if (m_pConfig) {
        m_pConfig->GetString(titleId, title, 256);
        m_pConfig->GetString(textId, text, 256);
    }
    return PromptMessage(kind, title, text);
}

u32 CMainToolManager::PromptMessage(u32, const wchar_t *, const wchar_t *) { return KO_R_OK; }

// ---- Actions ----

u32 CMainToolManager::SelectedHandle(ICryptDevice *device, u32 *handle)
{
    // The PIN calls take one handle for two kinds of key: the slot id if the key has no multiple
    // applications, otherwise the handle of the selected application. On failure, *handle is not
    // written.
    if (device->IsSupportMultiApp() == 0) {
        *handle = device->GetSlotId();
        return KO_R_OK;
    }
    IApplication *app = GetSelectedApp();
    if (!app)
        return KO_FAIL(kResultNoApp);
    *handle = app->GetAppHandle();
    // Only the numeric handle is needed from here on, so the application need not outlive this
    // call.
    app->Release();
    return KO_R_OK;
}

u32 CMainToolManager::VerifyUserPin()
{
    // DeviceRef releases the device on each way out, including an early return when no handle can
    // be found.
    DeviceRef key(GetSelectedDevice());
    if (!key.device)
        return kResultNoSelection;
    u32 handle = 0;
    KO_TRY(SelectedHandle(key.device, &handle));
    // The second argument selects the PIN: 1 here for the user, 2 in VerifySoPin. ChangeUserPin
    // and ChangeSoPin use the same two values.
    return key.device->VerifyPin(handle, 1, nullptr);
}

u32 CMainToolManager::VerifySoPin()
{
    DeviceRef key(GetSelectedDevice());
    if (!key.device)
        return kResultNoSelection;
    u32 handle = 0;
    KO_TRY(SelectedHandle(key.device, &handle));
    const u32 rv = key.device->VerifyPin(handle, 2, nullptr);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 CMainToolManager::ChangeUserPin()
{
    DeviceRef key(GetSelectedDevice());
    if (!key.device)
        return kResultNoSelection;
    u32 handle = 0;
    KO_TRY(SelectedHandle(key.device, &handle));
    const u32 rv = key.device->ChangePin(handle, 1, nullptr, nullptr);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 CMainToolManager::ChangeSoPin()
{
    DeviceRef key(GetSelectedDevice());
    if (!key.device)
        return kResultNoSelection;
    u32 handle = 0;
    KO_TRY(SelectedHandle(key.device, &handle));
    const u32 rv = key.device->ChangePin(handle, 2, nullptr, nullptr);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 CMainToolManager::UnlockUserPin()
{
    DeviceRef key(GetSelectedDevice());
    if (!key.device)
        return kResultNoSelection;
    u32 handle = 0;
    KO_TRY(SelectedHandle(key.device, &handle));
    const u32 rv = key.device->UnblockUserPin(handle, nullptr, nullptr);
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

u32 CMainToolManager::ChangeDeviceLabel()
{
    DeviceRef key(GetSelectedDevice());
    // The call finishes before key is destroyed, so the device is held throughout it. The format
    // and timeout actions below rely on the same order.
    return key.device ? key.device->ChangeLabel(nullptr) : kResultNoSelection;
}

u32 CMainToolManager::FormatDevice()
{
    DeviceRef key(GetSelectedDevice());
    return key.device ? key.device->Format(1) : kResultNoSelection;
}

u32 CMainToolManager::FormatDevice(const BlkInitTokenParamTag *params)
{
    DeviceRef key(GetSelectedDevice());
    return key.device ? key.device->Format(params, 1) : kResultNoSelection;
}

u32 CMainToolManager::Set2GSignTimeOut(u32 seconds)
{
    DeviceRef key(GetSelectedDevice());
    return key.device ? key.device->Set2GSignTimeOut(seconds) : kResultNoSelection;
}

// Deletes on the device only; the table is not changed here. The certificate stays held until the
// end because its handle and key spec are needed for the call.
u32 CMainToolManager::DeleteCert()
{
    ICert *cert = GetSelectedCert();
    if (!cert)
        return kResultNoSelection;
    DeviceRef key(cert->GetDevice());
    // This is the answer when the certificate has no device; no message appears then, as PromptMsg
    // needs one.
    u32 rv = KO_R_NOT_FOUND;
    if (key.device)
        rv = key.device->DeleteCert(cert->GetCntHandle(), cert->GetKeySpec(), 1);
    // Success is announced through this model's own prompt, other failures through the device. A
    // cancelled action or a blocked PIN gets no message here, only its result code.
    if (rv == KO_R_OK)
        PromptMessage(0, kTitleId, kTextDeleted);
    else if (rv != kResultCancelled && rv != kResultPinBlocked && key.device)
        key.device->PromptMsg(rv, 0);
    cert->Release();
    return rv;
}

// Works like DeleteCert, with the application's own device and handle; the table is again left as
// it is.
u32 CMainToolManager::DeleteApp()
{
    IApplication *app = GetSelectedApp();
    if (!app)
        return kResultNoSelection;
    DeviceRef key(app->GetDevice());
    u32 rv = KO_R_NOT_FOUND;
    if (key.device)
        rv = key.device->DeleteApp(app->GetAppHandle());
    if (rv == KO_R_OK)
        PromptMessage(0, kTitleId, kTextDeleted);
    else if (rv != kResultCancelled && rv != kResultPinBlocked && key.device)
        key.device->PromptMsg(rv, 0);
    app->Release();
    return rv;
}

// Reads the certificate into a temporary buffer and discards it, so the caller learns only whether
// the data could be read within kCertRoom bytes. With nothing selected it returns KO_R_NOT_FOUND,
// not kResultNoSelection as the other certificate actions do.
u32 CMainToolManager::ViewCertContent()
{
    ICert *cert = GetSelectedCert();
    if (!cert)
        return KO_R_NOT_FOUND;
    u8 *data = static_cast<u8 *>(malloc(kCertRoom));
    u32 length = kCertRoom;
    // A failed allocation skips the read and becomes KO_R_NO_MEMORY; free accepts the null
    // pointer, so both cases share the cleanup.
    const u32 rv = data ? cert->GetCertData(data, &length) : KO_R_NO_MEMORY;
    free(data);
    cert->Release();
    return rv == KO_R_OK ? rv : KO_FAIL(rv);
}

// This program has no certificate store: registration fails without one.
u32 CMainToolManager::RegisterCert()
{
    ICert *cert = GetSelectedCert();
    if (!cert)
        return kResultNoSelection;
    // The certificate served only to prove that something is selected, so it is released before
    // the message.
    cert->Release();
    PromptMessage(2, kTitleId, kTextRegisterFailed);
    (void)kTextRegistered;
    return KO_R_UNSUPPORTED;
}

u32 CMainToolManager::UnregisterCert()
{
    ICert *cert = GetSelectedCert();
    if (!cert)
        return kResultNoSelection;
    cert->Release();
    PromptMessage(2, kTitleId, kTextUnregisterFailed);
    (void)kTextUnregistered;
    return KO_R_UNSUPPORTED;
}

// Gives the same result as the two actions above, but without a message.
u32 CMainToolManager::ReverseCertRegisterState()
{
    ICert *cert = GetSelectedCert();
    if (!cert)
        return kResultNoSelection;
    cert->Release();
    return KO_R_UNSUPPORTED;
}

// Both bank page actions return this result, so they report KO_R_GENERAL.
u32 CMainToolManager::OpenCustomerMainPage(EnUserTypeTag) { return KO_R_GENERAL; }

u32 CMainToolManager::GotoPersonalBankPage() { return OpenCustomerMainPage(USER_TYPE_PERSONAL); }

u32 CMainToolManager::GotoCompanyBankPage() { return OpenCustomerMainPage(USER_TYPE_ENTERPRISE); }

EnBool CMainToolManager::IsStandaloneVersion() const { return 0; }

EnBool CMainToolManager::IsAdminVersion() const { return 0; }

// This and the actions below do nothing and report success, so KO_R_OK from them does not show
// that anything was done.
u32 CMainToolManager::Activate(EnBool) { return KO_R_OK; }

u32 CMainToolManager::EditUserProfile() { return KO_R_OK; }

u32 CMainToolManager::ViewSystemAndDeviceInfo() { return KO_R_OK; }

u32 CMainToolManager::FingerPrintManager() { return KO_R_OK; }

u32 CMainToolManager::ChangeAuthPin() { return KO_R_OK; }

} // namespace vorelin
