/* The key manager's object model: reference-counted objects behind pure
 * interfaces. Every interface derives virtually from IObject and every
 * implementation from its interface first and CObject second, so one object
 * has one reference count whatever interface pointer reaches it.
 *
 * Reference rule: an operation that returns an interface pointer returns it
 * with one added reference that the caller releases; a pointer handed in as
 * an argument is borrowed unless the operation says it keeps a reference. */
#pragma once

#include <atomic>
#include <cstddef>
#include <wchar.h>

#include "ko/base.h"
#include "ko/slot_ops.h"

namespace vorelin {

/* Operation of the remote unblock and format commands (slot service values). */
typedef u32 EnRemoteOp;

/* The manager's own device event tags. */
enum EnDeviceEventTag : u32 {
    DEVICE_EVENT_INSERT = 1,
    DEVICE_EVENT_INSERT_EX = 2,
    DEVICE_EVENT_RESUME = 3,
    DEVICE_EVENT_REMOVE = 4,
    DEVICE_EVENT_INSERT_ORIGINAL_PIN = 6,
    DEVICE_EVENT_SO_PIN_INFO = 7,
    DEVICE_EVENT_CHANGE_8 = 11,
    DEVICE_EVENT_CHANGE_32 = 12,
    DEVICE_EVENT_CHANGE_64 = 13,
    DEVICE_EVENT_CHANGE_128 = 14,
    DEVICE_EVENT_CHANGE_256 = 15,
    DEVICE_EVENT_CHANGE_16 = 16,
    DEVICE_EVENT_CHANGE_512 = 17,
    DEVICE_EVENT_LAST_REMOVED = 18,
};

enum EnUserTypeTag : u32 {
    USER_TYPE_PERSONAL = 1,
    USER_TYPE_ENTERPRISE = 2,
};

class IObject {
public:
    virtual ~IObject() {}
    virtual u32 AddRef() = 0;
    virtual u32 Release() = 0;
    virtual u32 GetObjedtId() const = 0;
};

/* Process-wide object id counter: the first object gets 1, ids are never reused. */
extern std::atomic<u32> g_u4ObjectIdNext;

class CObject : public virtual IObject {
public:
    CObject();
    CObject(const CObject &other);
    CObject &operator=(const CObject &other);
    ~CObject() override;

    u32 AddRef() override;
    u32 Release() override;
    u32 GetObjedtId() const override;

private:
    std::atomic<i32> m_i4RefCount;
    u32 m_u4ObjectId;
};

class IConfig;
class ICryptDevice;
class IApplication;
class ICert;
class IDeviceManager;
class IMainToolManager;
class ICertStore;           /* the program has none */
class INotificationManager; /* the program has none */

class IConfig : public virtual IObject {
public:
    ~IConfig() override {}
    virtual u32 GetProductLanguage(u32 *language) = 0;
    virtual u32 SaveProductLanguage(u32 language) = 0;
    virtual u32 SetLanguage(u32 language) = 0;
    virtual u32 GetU4(u32 id, u32 defaultValue) const = 0;
    virtual u32 GetU4(u32 id, u32 *value) const = 0;
    virtual const wchar_t *GetString(u32 id, const wchar_t *defaultText) = 0;
    virtual const char *GetString(u32 id, const char *defaultText) = 0;
    virtual u32 GetString(u32 id, wchar_t *text, u32 size) = 0;
    virtual u32 GetString(u32 id, char *text, u32 size) = 0;
    virtual u32 GetValue(u32 id, u8 *data, u32 *length) = 0;
};

class IApplication : public virtual IObject {
public:
    ~IApplication() override {}
    virtual u32 GetAppHandle() const = 0;
    virtual u32 GetAppName(u8 *name, u32 *length) const = 0;
    virtual ICryptDevice *GetDevice() const = 0;
};

class ICert : public virtual IObject {
public:
    ~ICert() override {}
    virtual u32 GetCntHandle() const = 0;
    virtual u32 GetKeySpec() const = 0;
    virtual EnBool IsSm2() const = 0;
    virtual u32 GetCntName(wchar_t *text, u32 size) const = 0;
    virtual u32 GetCntName(char *text, u32 size) const = 0;
    virtual u32 GetCertData(u8 *data, u32 *length) const = 0;
    virtual u32 GetDateInfo(int *daysLeft, wchar_t *from, u32 fromSize, wchar_t *to,
                            u32 toSize) const = 0;
    virtual u32 GetDateInfo(int *daysLeft, char *from, u32 fromSize, char *to,
                            u32 toSize) const = 0;
    virtual u32 GetCn(wchar_t *text, u32 size) const = 0;
    virtual u32 GetCn(char *text, u32 size) const = 0;
    virtual u32 GetDn(wchar_t *text, u32 size) const = 0;
    virtual u32 GetDn(char *text, u32 size) const = 0;
    virtual ICryptDevice *GetDevice() const = 0;
};

class ICryptDevice : public virtual IObject {
public:
    ~ICryptDevice() override {}
    virtual u32 GetSlotId() const = 0;
    virtual u32 GetSn(char *text, u32 size) const = 0;
    virtual u32 GetSn(wchar_t *text, u32 size) const = 0;
    virtual u32 GetLabel(char *text, u32 size) const = 0;
    virtual u32 GetLabel(wchar_t *text, u32 size) const = 0;
    virtual EnBool IsPersonalKey() const = 0;
    virtual EnBool IsEnterpriseKey() const = 0;
    virtual u32 GetCertCount() = 0;
    virtual u32 GetCertCount(u32 appHandle) = 0;
    virtual ICert *EnumCert(u32 &position) = 0;
    virtual ICert *EnumCert(u32 appHandle, u32 &position) = 0;
    virtual ICert *GetCert(u32 cntHandle, u32 keySpec) = 0;
    virtual EnBool IsUserPinOriginal() = 0;
    virtual u32 GetPinInfo(u32 pinType, u32 *maxRetry, u32 *remainRetry, EnBool *defaultPin) = 0;
    virtual u32 GetPinInfo(u32 handle, u32 pinType, u32 *maxRetry, u32 *remainRetry,
                           EnBool *defaultPin) = 0;
    virtual EnBool IsDisconnected() = 0;
    /* Actions: PIN, label, format, deletion, fingerprints, messages. */
    virtual u32 PromptMsg(u32 code, u32 kind) = 0;
    virtual u32 CheckAndAlertBlockedPin(u32 pinType) = 0;
    virtual u32 CheckAndAlertBlockedPin(u32 handle, u32 pinType) = 0;
    virtual u32 VerifyPin(u32 pinType, const char *pin) = 0;
    virtual u32 VerifyPin(u32 handle, u32 pinType, const char *pin) = 0;
    virtual u32 ChangePin(u32 pinType, const char *oldPin, const char *newPin) = 0;
    virtual u32 ChangePin(u32 handle, u32 pinType, const char *oldPin, const char *newPin) = 0;
    virtual u32 ChangeOrginalPin(u32 pinType) = 0;
    virtual u32 ChangeLabel(const char *label) = 0;
    virtual u32 UnblockUserPin(const char *soPin, const char *newPin) = 0;
    virtual u32 UnblockUserPin(u32 handle, const char *soPin, const char *newPin) = 0;
    virtual u32 RemoteUnblockUserPin(const u8 *value, u32 valueLen, const u8 *data, u32 dataLen,
                                     const u8 *pin, u32 pinLen) = 0;
    virtual u32 RemoteUnblockUserPin() = 0;
    virtual u32 GetRemoteAuthParam(EnRemoteOp op, u8 *buffer, u32 *length) = 0;
    virtual u32 DeleteCert(u32 cntHandle, u32 keySpec, u32 pinType) = 0;
    virtual u32 DeleteCnt(u32 cntHandle, u32 pinType) = 0;
    virtual u32 DeleteApp(u32 appHandle) = 0;
    virtual u32 Format(EnBool confirm) = 0;
    virtual u32 Format(const BlkInitTokenParamTag *params, EnBool confirm) = 0;
    virtual u32 GetUserProfile(u8 *data, u32 *length) = 0;
    virtual u32 UpdateUserProfile(u8 *data, u32 length) = 0;
    virtual u32 RefreshData() = 0;
    virtual u32 ClearData() = 0;
    virtual u32 Set2GSignTimeOut(u32 seconds) = 0;
    virtual u32 RegisterFingerPrint(u32 handle, u32 verifyType, u32 fingerType, u8 fingerIndex,
                                    const char *alias) = 0;
    virtual u32 UnregFingerPrint(u32 handle, u32 verifyType, u32 fingerType, u8 fingerIndex) = 0;
    virtual u32 EnumFingerPrintInfo(u32 handle, u32 pinType, BlkFpEnumInfoTag *info) = 0;
    virtual u32 UnblockFingerPrint(u32 handle, u32 verifyType, u32 fingerType) = 0;
    virtual u32 VerifyFingerPrint(u32 handle, u32 pinType) = 0;
    virtual IApplication *EnumApp(u32 &position) = 0;
    virtual IApplication *GetDefaultApp() = 0;
    virtual u32 GetAppCount() = 0;
    virtual EnBool IsSupportMultiApp() const = 0;
    virtual u32 GetTokenInfo(BlkTokenInfoTag *info) const = 0;
};

class IDeviceEventHandler : public virtual IObject {
public:
    ~IDeviceEventHandler() override {}
    virtual u32 Lock(u32 timeout) = 0;
    virtual u32 Unlock() = 0;
    virtual EnBool IsEventSupported(EnDeviceEventTag tag) const = 0;
    /* Receives one reference to the device, which it releases. */
    virtual u32 HandleEvent(EnDeviceEventTag tag, ICryptDevice *device) = 0;
};

class IDeviceManager : public virtual IObject {
public:
    ~IDeviceManager() override {}
    virtual u32 Init() = 0;
    virtual u32 Init(const char *path) = 0;
    virtual u32 SetUiLangId(u32 language) = 0;
    virtual u32 Final() = 0;
    virtual ICryptDevice *GetDevice(u32 slotId) const = 0;
    virtual ICryptDevice *GetDevice(const char *serial) const = 0;
    virtual u32 GetDeviceCount() const = 0;
    virtual ICryptDevice *EnumDevice(u32 &position) = 0;
    virtual u32 RegisterEventHandler(IDeviceEventHandler *handler) = 0;
    virtual u32 UnregisterEventHandler(IDeviceEventHandler *handler) = 0;
    virtual u32 UnregisterAllHandler() = 0;
    virtual u32 BroadcastMessage(EnDeviceEventTag tag, ICryptDevice *device) = 0;
};

class IManagerUI : public IDeviceEventHandler {
public:
    ~IManagerUI() override {}
    virtual u32 SetLanguage(u32 language) = 0;
    virtual u32 RefreshUI() = 0;
};

class IMainToolManager : public IManagerUI {
public:
    ~IMainToolManager() override {}
    virtual EnBool IsStandaloneVersion() const = 0;
    virtual EnBool IsAdminVersion() const = 0;
    virtual u32 OpenCustomerMainPage(EnUserTypeTag userType) = 0;
    virtual u32 Activate(EnBool flag) = 0;
    virtual ICryptDevice *GetSelectedDevice() = 0;
    virtual ICert *GetSelectedCert() = 0;
    virtual IApplication *GetSelectedApp() = 0;
    virtual u32 ShowSm2Cert(EnBool hide) = 0;
    virtual u32 AddDevice(ICryptDevice *device) = 0;
    virtual u32 RemoveDevice(ICryptDevice *device) = 0;
    virtual u32 RefreshDevice(ICryptDevice *device) = 0;
    virtual u32 ViewCertContent() = 0;
    virtual u32 GotoPersonalBankPage() = 0;
    virtual u32 GotoCompanyBankPage() = 0;
    virtual u32 ChangeUserPin() = 0;
    virtual u32 VerifyUserPin() = 0;
    virtual u32 RegisterCert() = 0;
    virtual u32 UnregisterCert() = 0;
    virtual u32 ReverseCertRegisterState() = 0;
    virtual u32 ChangeDeviceLabel() = 0;
    virtual u32 ReverseSM2ShowState() = 0;
    virtual u32 FormatDevice() = 0;
    virtual u32 FormatDevice(const BlkInitTokenParamTag *params) = 0;
    virtual u32 VerifySoPin() = 0;
    virtual u32 ChangeSoPin() = 0;
    virtual u32 UnlockUserPin() = 0;
    virtual u32 DeleteCert() = 0;
    virtual u32 DeleteApp() = 0;
    virtual u32 EditUserProfile() = 0;
    virtual u32 ViewSystemAndDeviceInfo() = 0;
    virtual u32 Set2GSignTimeOut(u32 seconds) = 0;
    virtual u32 FingerPrintManager() = 0;
};

/* Makes the main window for the factory's GetSingletonMainToolManager (the
 * windows' library installs it; the model has no window of its own). It
 * returns the window's IMainToolManager part with one reference. */
typedef IMainToolManager *(*PFN_CreateMainToolManager)(IConfig *config);

class IManagerFactory : public virtual IObject {
public:
    ~IManagerFactory() override {}
    /* The one factory of the process: no added reference, never released. */
    static IManagerFactory *GetInstance();

    virtual ICertStore *GetSingletonCertStore(IConfig *config) = 0;
    virtual IDeviceManager *GetSingletonDeviceManager(IConfig *config) = 0;
    virtual IMainToolManager *GetSingletonMainToolManager(IConfig *config) = 0;
    virtual INotificationManager *GetSingletonNotificationManager(IConfig *config) = 0;
    virtual IConfig *CreateConfig(u32 language) = 0;
    virtual ICert *CreateCert(ICryptDevice *device, u32 cntHandle, u32 keySpec) = 0;
    virtual ICryptDevice *CreateDevice(u32 slotId, IDeviceManager *manager) = 0;
    virtual IApplication *CreateApp(ICryptDevice *device, u32 appHandle) = 0;
};

/* Installs the maker of the main window (before the first
 * GetSingletonMainToolManager call). */
void SetMainToolManagerCreator(PFN_CreateMainToolManager creator);

/* Called, on the thread of the action, when no window of the prompt server
 * could be shown at all for a key object's action (its dialog or message
 * failed with the UI failure code, and the slot service's reason is that
 * no server could be reached, started or heard from: KO_UI_FAIL_*, given
 * as reason): the user has then been told nothing, and the program tells
 * them itself. The windows' library installs it with the context it is
 * handed back; a null handler removes it, and once that call has returned
 * the one removed runs no more. */
typedef void (*PFN_NoPromptWindow)(void *context, u32 reason);
void SetNoPromptWindowHandler(PFN_NoPromptWindow handler, void *context);

} // namespace vorelin
