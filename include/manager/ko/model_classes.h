/* The implementations behind the key manager's interfaces, made only by the
 * factory: the configuration, the key object with its tables and actions,
 * the application and certificate objects, and the factory itself. */
#pragma once

#include "ko/cfg_store.h"
#include "ko/manager_objects.h"

namespace vorelin {

class CConfig : public IConfig, public CObject {
public:
    CConfig();
    CConfig(const u8 *data, u32 length);
    ~CConfig() override;

    u32 GetProductLanguage(u32 *language) override;
    u32 SaveProductLanguage(u32 language) override;
    u32 SetLanguage(u32 language) override;
    u32 GetU4(u32 id, u32 defaultValue) const override;
    u32 GetU4(u32 id, u32 *value) const override;
    const wchar_t *GetString(u32 id, const wchar_t *defaultText) override;
    const char *GetString(u32 id, const char *defaultText) override;
    u32 GetString(u32 id, wchar_t *text, u32 size) override;
    u32 GetString(u32 id, char *text, u32 size) override;
    u32 GetValue(u32 id, u8 *data, u32 *length) override;

    /* Holds the result of GetString(id, default): one per process. */
    static char szValue[2048];

private:
    KoCfgUse *m_pStore;
};

class CApplication : public IApplication, public CObject {
public:
    CApplication(ICryptDevice *device, u32 appHandle);
    ~CApplication() override;
    u32 GetAppHandle() const override;
    u32 GetAppName(u8 *name, u32 *length) const override;
    ICryptDevice *GetDevice() const override;

private:
    ICryptDevice *m_pDevice;
    u32 m_u4AppHandle;
};

class CCert : public ICert, public CObject {
public:
    CCert(ICryptDevice *device, u32 cntHandle, u32 keySpec);
    ~CCert() override;
    u32 GetCntHandle() const override;
    u32 GetKeySpec() const override;
    EnBool IsSm2() const override;
    u32 GetCntName(wchar_t *text, u32 size) const override;
    u32 GetCntName(char *text, u32 size) const override;
    u32 GetCertData(u8 *data, u32 *length) const override;
    u32 GetDateInfo(int *daysLeft, wchar_t *from, u32 fromSize, wchar_t *to,
                    u32 toSize) const override;
    u32 GetDateInfo(int *daysLeft, char *from, u32 fromSize, char *to, u32 toSize) const override;
    u32 GetCn(wchar_t *text, u32 size) const override;
    u32 GetCn(char *text, u32 size) const override;
    u32 GetDn(wchar_t *text, u32 size) const override;
    u32 GetDn(char *text, u32 size) const override;
    ICryptDevice *GetDevice() const override;

private:
    ICryptDevice *m_pDevice;
    u32 m_u4CntHandle;
    u32 m_u4KeySpec;
};

/* Days from now until the end of a validity given as a local-time text
 * YYYYMMDDhhmmss: (end - 86399 - now) / 86400, truncated toward zero. */
u32 CertDaysLeft(const char *notAfter, i64 now, int *daysLeft);
/* The part of a DN text from the first "CN=" to the next ',' (or the end). */
u32 CertCnOfDn(const char *dn, char *text, u32 size);

class CCryptDevice : public ICryptDevice, public CObject {
public:
    static constexpr u32 kMaxCerts = 256;
    static constexpr u32 kMaxApps = 255;

    CCryptDevice(u32 slotId, IDeviceManager *manager, EnBool defaultAppMode);
    ~CCryptDevice() override;

    u32 GetSlotId() const override;
    u32 GetSn(char *text, u32 size) const override;
    u32 GetSn(wchar_t *text, u32 size) const override;
    u32 GetLabel(char *text, u32 size) const override;
    u32 GetLabel(wchar_t *text, u32 size) const override;
    EnBool IsPersonalKey() const override;
    EnBool IsEnterpriseKey() const override;
    u32 GetCertCount() override;
    u32 GetCertCount(u32 appHandle) override;
    ICert *EnumCert(u32 &position) override;
    ICert *EnumCert(u32 appHandle, u32 &position) override;
    ICert *GetCert(u32 cntHandle, u32 keySpec) override;
    EnBool IsUserPinOriginal() override;
    u32 GetPinInfo(u32 pinType, u32 *maxRetry, u32 *remainRetry, EnBool *defaultPin) override;
    u32 GetPinInfo(u32 handle, u32 pinType, u32 *maxRetry, u32 *remainRetry,
                   EnBool *defaultPin) override;
    EnBool IsDisconnected() override;
    u32 PromptMsg(u32 code, u32 kind) override;
    u32 CheckAndAlertBlockedPin(u32 pinType) override;
    u32 CheckAndAlertBlockedPin(u32 handle, u32 pinType) override;
    u32 VerifyPin(u32 pinType, const char *pin) override;
    u32 VerifyPin(u32 handle, u32 pinType, const char *pin) override;
    u32 ChangePin(u32 pinType, const char *oldPin, const char *newPin) override;
    u32 ChangePin(u32 handle, u32 pinType, const char *oldPin, const char *newPin) override;
    u32 ChangeOrginalPin(u32 pinType) override;
    u32 ChangeLabel(const char *label) override;
    u32 UnblockUserPin(const char *soPin, const char *newPin) override;
    u32 UnblockUserPin(u32 handle, const char *soPin, const char *newPin) override;
    u32 RemoteUnblockUserPin(const u8 *value, u32 valueLen, const u8 *data, u32 dataLen,
                             const u8 *pin, u32 pinLen) override;
    u32 RemoteUnblockUserPin() override;
    u32 GetRemoteAuthParam(EnRemoteOp op, u8 *buffer, u32 *length) override;
    u32 DeleteCert(u32 cntHandle, u32 keySpec, u32 pinType) override;
    u32 DeleteCnt(u32 cntHandle, u32 pinType) override;
    u32 DeleteApp(u32 appHandle) override;
    u32 Format(EnBool confirm) override;
    u32 Format(const BlkInitTokenParamTag *params, EnBool confirm) override;
    u32 GetUserProfile(u8 *data, u32 *length) override;
    u32 UpdateUserProfile(u8 *data, u32 length) override;
    u32 RefreshData() override;
    u32 ClearData() override;
    u32 Set2GSignTimeOut(u32 seconds) override;
    u32 RegisterFingerPrint(u32 handle, u32 verifyType, u32 fingerType, u8 fingerIndex,
                            const char *alias) override;
    u32 UnregFingerPrint(u32 handle, u32 verifyType, u32 fingerType, u8 fingerIndex) override;
    u32 EnumFingerPrintInfo(u32 handle, u32 pinType, BlkFpEnumInfoTag *info) override;
    u32 UnblockFingerPrint(u32 handle, u32 verifyType, u32 fingerType) override;
    u32 VerifyFingerPrint(u32 handle, u32 pinType) override;
    IApplication *EnumApp(u32 &position) override;
    IApplication *GetDefaultApp() override;
    u32 GetAppCount() override;
    EnBool IsSupportMultiApp() const override;
    u32 GetTokenInfo(BlkTokenInfoTag *info) const override;

    virtual u32 Lock();
    virtual u32 Unlock();
    virtual u32 ListApps();
    virtual u32 ClearApps();
    virtual u32 ClearDelectApp();
    virtual u32 InsertApp(u32 appHandle);
    virtual u32 ListCerts();
    virtual u32 ClearCerts();
    virtual u32 ClearDeletedCert();
    virtual u32 InsertCert(u32 cntHandle, u32 keySpec);

    /* The delete flags of a key spec from its container's two existence words. */
    static u32 DeleteFlags(u32 keySpec, u32 signExist, u32 exchExist);

private:
    u32 Handle(u32 handle) const { return m_bMultiApp ? handle : m_u4SlotId; }
    u32 CountCerts(u32 handle);
    /* The change loop from its dialog step. */
    u32 ChangePinLoop(u32 handle, u32 pinType);
    template <class Dialog>
    u32 DialogLoop(Dialog dialog, u32 kind);
    /* Verifies a PIN through the dialog, showing a failure with kind 4;
     * a cancelled dialog is returned without a message. */
    u32 UiVerify(u32 handle, u32 pinType, u32 mode);

    u32 m_u4SlotId;
    IDeviceManager *m_pManager;
    void *m_hMutex;
    ICert *m_pCerts[kMaxCerts];
    IApplication *m_pApps[kMaxApps];
    EnBool m_bMultiApp;
    EnBool m_bDefaultAppMode;
    /* Set by ClearData, which the device manager runs when the key is
     * removed: the object stands for that insertion only and never holds
     * the key's data again (a later insertion gets an object of its own). */
    EnBool m_bRemoved;
};

class CManagerFactory : public IManagerFactory, public CObject {
public:
    CManagerFactory();
    ~CManagerFactory() override;

    ICertStore *GetSingletonCertStore(IConfig *config) override;
    IDeviceManager *GetSingletonDeviceManager(IConfig *config) override;
    IMainToolManager *GetSingletonMainToolManager(IConfig *config) override;
    INotificationManager *GetSingletonNotificationManager(IConfig *config) override;
    IConfig *CreateConfig(u32 language) override;
    ICert *CreateCert(ICryptDevice *device, u32 cntHandle, u32 keySpec) override;
    ICryptDevice *CreateDevice(u32 slotId, IDeviceManager *manager) override;
    IApplication *CreateApp(ICryptDevice *device, u32 appHandle) override;

    static IManagerFactory *s_pSingletonFactory;

private:
    ICertStore *m_pCertStore;
    IDeviceManager *m_pDeviceManager;
    IMainToolManager *m_pMainToolManager;
    INotificationManager *m_pNotificationManager;
};

} // namespace vorelin
