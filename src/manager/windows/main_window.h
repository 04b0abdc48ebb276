/* The key manager's main window: the tree of inserted keys with their
 * certificates, ten action buttons whose enabled state follows the selection,
 * and a worker that runs the actions so that the GTK thread stays free.
 *
 * Threads: only the GTK thread touches widgets. The device-event thread
 * changes the model and raises the tree and button flags; the worker runs
 * one action at a time and clears its request flag; the 100 ms timer picks
 * the flags up. An action sees the key and certificate that were selected
 * when its button was pressed. */
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "gtk_ui_basic.h"
#include "ko/build_config.h"
#include "ko/main_tool_manager.h"
#include "ko/runtime.h"

class CertInfoDlg;
class CDevStatusInfoDlg;
class CFpManagerDlg;

/* The library the main window starts, from the install directory. */
#define KO_TOKEN_CORE_PATH KO_INSTALL_DIR "libKoTokenCore.so"

class CMainToolManagerStd : public CWindow, public vorelin::CMainToolManager {
public:
    struct BlkBtnCfgTag {
        u32 u4TextId;
        u32 u4Rules;
        char szText[32];
    };
    static constexpr u32 kButtons = 10;
    /* Rule bits of a button row. */
    static constexpr u32 kRuleDisabled = 1, kRuleCert = 2, kRuleKeyOrCert = 4, kRuleFinger = 8;
    static const char *const pszBtnIds[kButtons];

    CMainToolManagerStd(vorelin::IConfig *config, int index, GtkWindow *parent);
    ~CMainToolManagerStd() override;

    int OnInit() override;
    void DoDestroy() override;
    int DoTimer() override;

    vorelin::ICert *GetSelectedCert() override;
    vorelin::ICryptDevice *GetSelectedDevice() override;
    virtual u32 SetSelectedDevice(vorelin::ICryptDevice *device);
    virtual u32 SetSelectedCert(vorelin::ICert *cert);
    u32 RefreshUI() override;
    u32 RefreshDeviceTree() override;
    u32 ViewSystemAndDeviceInfo() override;
    u32 FingerPrintManager() override;
    virtual u32 ViewCertificate();
    u32 Activate(EnBool flag) override;
    u32 HandleEvent(vorelin::EnDeviceEventTag tag, vorelin::ICryptDevice *device) override;
    virtual u32 GetBtnCfg(BlkBtnCfgTag *rows, u32 *count);
    u32 RefreshButtons() override;
    virtual EnBool DeviceTreeIsEmpty();

    /* Makes the detail windows, registers the four windows for the device
     * events and then starts the middleware on a thread of its own, once;
     * touches no widget, so the program runs it before GTK starts. False
     * when there is no device manager. */
    bool StartMiddleware();
    /* Waits for the middleware's start: its result. */
    u32 WaitMiddleware();

    /* Asks the window to come to the front (the activation thread). */
    static std::atomic<u32> m_bIsActivate;

    /* Whether an action is asked for or running (the busy window is up). */
    bool Busy() const;
    CertInfoDlg *CertWindow() const { return m_pCertDlg; }
    CDevStatusInfoDlg *DeviceWindow() const { return m_pDevDlg; }
    CFpManagerDlg *FingerWindow() const { return m_pFpDlg; }

    /* Makes the main window for the factory. */
    static vorelin::IMainToolManager *Make(vorelin::IConfig *config);

private:
    enum Request { kVerify, kChangePin, kLabel, kFormat, kDeleteCert, kUnlock, kSoPin, kRequests };

    static u32 TaskManagerEntry(void *self);
    void TaskManager();
    /* One manager action, in the order of the request flags. */
    void RunAction(Request request);
    /* The main window's texts, pictures, buttons and tree (GTK thread); the
     * detail windows are built when first opened. */
    bool BuildWindows();
    void DoRefreshDeviceTree();
    void DoRefreshButtons();
    void DoActivate();
    /* Raises a request for the worker with the selection it acts on. */
    void RequestAction(Request request);
    bool OnGtkThread() const { return std::this_thread::get_id() == m_gtkThread; }
    bool FingerDevice(vorelin::ICryptDevice *device);
    /* The key record whose key has the object id (under the model's lock). */
    vorelin::BlkKeyRecordTag *RecordOf(int objectId);
    std::string Text(u32 id);
    /* Tells the user in a window of this program's own why no dialog of the
     * prompt server could be shown (the slot service's reason, GTK thread);
     * one such window at a time. */
    void ShowNoPromptNotice(u32 reason);
    /* The model's handler of an action no prompt window showed (any thread). */
    static void OnNoPromptWindow(void *self, u32 reason);
    static gboolean NoPromptNoticeIdle(gpointer self);

    static void OnButton(GtkWidget *button, gpointer self);
    static void OnSelectionChanged(GtkTreeSelection *, gpointer self);
    static void OnRowActivated(GtkTreeView *, GtkTreePath *, GtkTreeViewColumn *, gpointer self);
    static void OnRowToggled(GtkTreeView *, GtkTreeIter *, GtkTreePath *path, gpointer self);

    std::atomic<u32> m_requests[kRequests];
    std::atomic<u32> m_stop{0};
    CertInfoDlg *m_pCertDlg = nullptr;
    CDevStatusInfoDlg *m_pDevDlg = nullptr;
    CFpManagerDlg *m_pFpDlg = nullptr;
    CTreeView m_tree;
    u32 m_u4BtnCount = kButtons;
    BlkBtnCfgTag m_blkBtns[kButtons];
    std::atomic<u32> m_bBtnFlag{1};
    std::atomic<u32> m_bTreeFlag{1};
    vorelin::IDeviceManager *m_pDeviceManager = nullptr;
    CWindow m_busy;
    BlkThreadTag *m_pWorker = nullptr;
    vorelin::ICryptDevice *m_pSelectDevice = nullptr;
    /* The selection an action acts on, taken on the GTK thread when its
     * button was pressed; the worker reads it and releases it. */
    vorelin::ICryptDevice *m_pActionDevice = nullptr;
    vorelin::ICert *m_pActionCert = nullptr;
    std::mutex m_actionLock;
    std::thread::id m_gtkThread;
    std::thread m_starter;
    u32 m_u4Started = KO_R_INVALID_ARG;
    GtkWidget *m_notice = nullptr;      /* the window of ShowNoPromptNotice while shown */
    std::atomic<u32> m_noticeReason{0}; /* the reason of the last one asked for */
};
