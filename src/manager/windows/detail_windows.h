/* The three windows the main window opens for the selected key or
 * certificate: certificate details, device status and the fingerprint
 * manager. Each is made at start-up and registered for the device events,
 * built once when first opened, shown again for every request,
 * only hidden when the user closes it, and hidden when its key is pulled
 * out. They are device-event handlers; the event thread only records a
 * removal and hands it to the GTK thread, which hides the window and
 * releases what it held. */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "gtk_ui_basic.h"
#include "ko/cert.h"
#include "ko/main_tool_manager.h"
#include "ko/slot_device.h"
#include "ko/runtime.h"

/* What the detail windows share: the configuration and the hand-over of a
 * key's removal to the GTK thread. */
class CDetailWindow : public CWindow, public vorelin::CMainToolManager {
public:
    CDetailWindow(int index, vorelin::IConfig *config, GtkWindow *parent);
    ~CDetailWindow() override;

    u32 HandleEvent(vorelin::EnDeviceEventTag tag, vorelin::ICryptDevice *device) override;

protected:
    /* Whether a removal of this key concerns the window (event thread). */
    virtual bool ConcernsRemoval(u32 removedObjectId) = 0;
    /* Hides the window and releases what it holds (GTK thread). */
    virtual void OnRemoved() = 0;
    std::string Text(u32 id);

    vorelin::IConfig *m_pConfig;
    /* The object id of the key the window holds (0: none). */
    std::atomic<u32> m_heldId{0};

private:
    static gboolean ApplyRemoval(gpointer self);
    std::atomic<u32> m_removed{0};
};

class CertInfoDlg : public CDetailWindow {
public:
    CertInfoDlg(vorelin::IConfig *config, GtkWindow *parent);
    ~CertInfoDlg() override;

    int Create(int index, GtkWindow *parent) override;
    int OnInit() override;
    int DoDelete() override;
    void RsetCert(vorelin::ICert *cert);

    /* The common name of a DN text (the DN text ends after it from then on
     * when a comma follows). */
    static u32 GetCn(char *dn, char *out, size_t size);
    /* The texts the window shows, for tests. */
    const char *SubjectDn() const { return m_szSubjectDn; }

protected:
    bool ConcernsRemoval(u32) override;
    void OnRemoved() override;

private:
    u32 GetCertInfo();
    void RenewUI();
    void AddRow(const char *key, const char *value);
    std::string ValidityText() const;
    static void RefreshText(GtkTreeSelection *, gpointer self);
    void ReleaseCert();

    CTreeView m_table;
    vorelin::ICert *m_pCert = nullptr;
    std::vector<u8> m_der;
    BlkCertInfoTag m_blkCert;
    char m_szSubjectDn[4096];
    char m_szIssuerDn[4096];
    char m_szSubjectCn[4096];
    char m_szIssuerCn[4096];
    char m_szFrom[50];
    char m_szTo[50];
    int m_nDaysLeft = 0;
};

class CDevStatusInfoDlg : public CDetailWindow {
public:
    CDevStatusInfoDlg(vorelin::IConfig *config, GtkWindow *parent);
    ~CDevStatusInfoDlg() override;

    int Create(int index, GtkWindow *parent) override;
    int OnInit() override;
    int DoDelete() override;
    void ResetDevice(vorelin::ICryptDevice *device);

    /* The operating-system description from the fixed sources, trimmed. */
    static std::string GetOSVersion();
    /* The trimming rule of a description line. */
    static std::string TrimDescription(const char *line);

protected:
    bool ConcernsRemoval(u32 removedObjectId) override;
    void OnRemoved() override;

private:
    void RenewUI();
    void ReleaseDevice();

    std::string m_os;
    vorelin::ICryptDevice *m_pDevice = nullptr;
};

class CFpManagerDlg : public CDetailWindow {
public:
    CFpManagerDlg(vorelin::IConfig *config, GtkWindow *parent);
    ~CFpManagerDlg() override;

    int Create(int index, GtkWindow *parent) override;
    int OnInit() override;
    int DoDelete() override;
    void DoDestroy() override;
    int DoTimer() override;
    void ResetDevice(vorelin::ICryptDevice *device);

    /* PIN types of the two fingerprint owners. */
    static constexpr u32 kAdminFinger = 7, kUserFinger = 6;

protected:
    bool ConcernsRemoval(u32 removedObjectId) override;
    void OnRemoved() override;

private:
    enum { kVerify, kDeleteAll, kUnblock, kFinger1, kRequests = kFinger1 + 10 };

    static u32 TaskManagerEntry(void *self);
    void TaskManager();
    /* Runs one request on the held key; false when no key is held. */
    bool RunRequest(int request);
    u32 GetFingerPrintInfo();
    u32 RenewUI();
    void RefreshButton();
    void RefreshBtnTip();
    /* Whether the finger is in the list, and its alias. */
    static bool Registered(const BlkFpEnumInfoTag &list, u32 index, std::string *alias);
    u32 AuthItem(u32 userItem, u32 adminItem) const;
    std::string Message(u32 fpCase);
    void Request(int request, bool modalBusy);
    void ReleaseDevice();
    static void OnFingerButton(GtkWidget *button, gpointer self);
    static void OnComboChanged(GtkComboBox *, gpointer self);
    int DoComboBoxSelectChange();

    std::atomic<u32> m_requests[kRequests];
    std::atomic<u32> m_stop{0};
    std::atomic<u32> m_idle{1};
    std::atomic<u32> m_refresh{0};
    std::atomic<u32> m_keySet{0};
    CWindow m_busy;
    std::string m_title;
    /* Guards the key pointer between the GTK thread and the worker. */
    std::mutex m_deviceLock;
    vorelin::ICryptDevice *m_pDevice = nullptr;
    BlkFpEnumInfoTag m_enum;
    std::atomic<u32> m_u4PinType{kAdminFinger};
    CComboBox m_combo;
    CToolTips m_tips[10];
    u32 m_u4Max = 0, m_u4Remain = 0;
    BlkThreadTag *m_pWorker = nullptr;
};
