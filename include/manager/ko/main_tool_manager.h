/* The window-independent half of every key-manager window: the model of the
 * inserted keys (up to 32 records with their certificates and applications
 * and the names shown for them), kept in step with the device events, and
 * the user's actions on the selected key or certificate.
 *
 * Threads: events arrive on the binder's monitor thread, actions run on a
 * worker, the windows read the records on the GTK thread. The records, the
 * key count and the marks are changed only under Lock() and must be read
 * under it. */
#pragma once

#include <stdlib.h>

#include <memory>

#include "ko/manager_objects.h"

namespace vorelin {

struct BlkCertEntryTag {
    ICert *m_pCert;         /* one reference; null when free */
    wchar_t m_wszName[128]; /* display name */
    u32 m_u4Hidden;         /* 1: not listed in the tree */
};

struct BlkAppEntryTag {
    IApplication *m_pApp; /* one reference; null when free */
    wchar_t m_wszName[64];
};

struct BlkKeyRecordTag {
    ICryptDevice *m_pDevice; /* one reference */
    u32 m_u4Loaded;          /* 1 once names and certificates were read */
    wchar_t m_wszName[65];
    BlkCertEntryTag m_blkCerts[64];
    BlkAppEntryTag m_blkApps[64];
};

class CMainToolManager : public IMainToolManager, public CObject {
public:
    static constexpr u32 kMaxKeys = 32;
    static constexpr u32 kMaxCerts = 64;
    static constexpr u32 kMaxApps = 64;

    explicit CMainToolManager(IConfig *config);
    ~CMainToolManager() override;

    /* IDeviceEventHandler */
    u32 Lock(u32 timeout) override;
    u32 Unlock() override;
    EnBool IsEventSupported(EnDeviceEventTag tag) const override;
    u32 HandleEvent(EnDeviceEventTag tag, ICryptDevice *device) override;
    /* IManagerUI */
    u32 SetLanguage(u32 language) override;
    u32 RefreshUI() override;
    /* IMainToolManager */
    EnBool IsStandaloneVersion() const override;
    EnBool IsAdminVersion() const override;
    u32 OpenCustomerMainPage(EnUserTypeTag userType) override;
    u32 Activate(EnBool flag) override;
    ICryptDevice *GetSelectedDevice() override;
    ICert *GetSelectedCert() override;
    IApplication *GetSelectedApp() override;
    u32 ShowSm2Cert(EnBool hide) override;
    u32 AddDevice(ICryptDevice *device) override;
    u32 RemoveDevice(ICryptDevice *device) override;
    u32 RefreshDevice(ICryptDevice *device) override;
    u32 ViewCertContent() override;
    u32 GotoPersonalBankPage() override;
    u32 GotoCompanyBankPage() override;
    u32 ChangeUserPin() override;
    u32 VerifyUserPin() override;
    u32 RegisterCert() override;
    u32 UnregisterCert() override;
    u32 ReverseCertRegisterState() override;
    u32 ChangeDeviceLabel() override;
    u32 ReverseSM2ShowState() override;
    u32 FormatDevice() override;
    u32 FormatDevice(const BlkInitTokenParamTag *params) override;
    u32 VerifySoPin() override;
    u32 ChangeSoPin() override;
    u32 UnlockUserPin() override;
    u32 DeleteCert() override;
    u32 DeleteApp() override;
    u32 EditUserProfile() override;
    u32 ViewSystemAndDeviceInfo() override;
    u32 Set2GSignTimeOut(u32 seconds) override;
    u32 FingerPrintManager() override;

    virtual u32 ChangeAuthPin();
    virtual u32 PromptMessage(u32 kind, u32 titleId, u32 textId);
    virtual u32 PromptMessage(u32 kind, const wchar_t *title, const wchar_t *text);
    virtual u32 OnInsertDevice(ICryptDevice *device);
    virtual u32 OnRemoveDevice(ICryptDevice *device);
    virtual u32 OnRefreshDevice(ICryptDevice *device);
    virtual u32 OnCertSelectChange(ICryptDevice *device, ICert *cert);
    virtual u32 RefreshButtons();
    virtual u32 RefreshDeviceTree();
    virtual u32 FormatDeviceName(const ICryptDevice *device, wchar_t *text, u32 size);
    virtual u32 FormatCertName(const ICert *cert, wchar_t *text, u32 size);
    virtual u32 FormatDeviceName(const ICryptDevice *device, char *text, u32 size);
    virtual u32 FormatCertName(const ICert *cert, char *text, u32 size);
    virtual EnBool IsDeviceExisted(u32 slotId);

protected:
    /* Fills one certificate entry from a certificate (the entry takes the
     * reference); 0xE0600003 when the name cannot be converted. */
    u32 FillCertEntry(BlkCertEntryTag &entry, ICert *cert);
    /* Releases the entries and the key of a record and clears it. */
    static void ClearRecord(BlkKeyRecordTag &record);
    u32 RefreshRecord(BlkKeyRecordTag &record, ICryptDevice *device);
    /* The application handle of an action on a multi-application key. */
    u32 SelectedHandle(ICryptDevice *device, u32 *handle);

    struct FreeRecords {
        void operator()(BlkKeyRecordTag *records) const { free(records); }
    };

    void *m_hMutex;
    IConfig *m_pConfig;
    ICertStore *m_pCertStore;
    /* kMaxKeys records, cleared (1.6 MiB: see the constructor). */
    std::unique_ptr<BlkKeyRecordTag[], FreeRecords> m_blkKeys;
    u32 m_u4KeyCount;
    u32 m_u4Sm2Hidden;
};

} // namespace vorelin
