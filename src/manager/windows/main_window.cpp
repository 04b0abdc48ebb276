/*
 * Runs the main window as a set of flags passed between threads. A button press stores the
 * selection and raises a request; the worker loop runs the matching manager action and clears the
 * request, and the timer then hides the busy window. Device events and selection changes likewise
 * only raise flags, which the timer turns into a rebuilt tree and re-evaluated buttons.
 * StartMiddleware comes first, OnInit builds the widgets while the middleware starts and then
 * waits for it, and DoDestroy ends the worker before it finishes the device manager.
 */
#include "main_window.h"

#include <string.h>
#include <unistd.h>

#include <string>

#include "detail_windows.h"
#include "ko/slot.h"
#include "ko/ui_block.h"

using namespace vorelin;

#define WIN_LOG(level, ...) KoLogEx((level), __FILE__, __LINE__, __VA_ARGS__)

namespace {

constexpr u32 kNoCertificate = 0xE060310Au;
constexpr u32 kNoDevice = 0xE0600010u;
// Stored in column 3 of a tree row, the kind decides how column 2 is read: the object id of a key,
// or the index of a certificate in its key's m_blkCerts.
constexpr int kKindKey = 1;
constexpr int kKindCert = 2;
/* The texts of a window that says no dialog can be shown. */
constexpr u32 kTextMessageTitle = 0x0021009C;
constexpr u32 kTextPromptUnreachable = 0x00210048;
constexpr u32 kTextNoPrompt = 0x00210049;

/* The button rows: text item and enable rules, in the order of pszBtnIds. */
constexpr struct {
    u32 textId;
    // A mask of kRule bits; the conditions of the bits that are set must hold together for the
    // button to be enabled.
    u32 rules;
} kButtonRows[CMainToolManagerStd::kButtons] = {
    {0x00210024, CMainToolManagerStd::kRuleKeyOrCert},
    {0x00210025, CMainToolManagerStd::kRuleKeyOrCert},
    {0x00210026, CMainToolManagerStd::kRuleKeyOrCert},
    {0x0021002E, CMainToolManagerStd::kRuleCert},
    {0x00210028, CMainToolManagerStd::kRuleKeyOrCert},
    {0x00210116, CMainToolManagerStd::kRuleFinger},
    {0x00210027, CMainToolManagerStd::kRuleKeyOrCert},
    {0x0021002D, CMainToolManagerStd::kRuleCert},
    {0x00210029, CMainToolManagerStd::kRuleKeyOrCert},
    {0x0021002A, CMainToolManagerStd::kRuleKeyOrCert},
};

/* Holds one reference and releases it at the end of the scope. */
template <class T>
struct Held {
    T *p;
    // Takes over a reference the caller already has, without an AddRef, so it suits the results of
    // GetSelectedDevice and GetSelectedCert; null is allowed.
    explicit Held(T *object) : p(object) {}
    ~Held()
    {
        if (p)
            p->Release();
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

// The buffer leaves four bytes for each wide character plus a terminator, so a 65-character key
// name gets 261 bytes. The result is then cut at its first zero byte; a failed conversion gives an
// empty string.
std::string Narrow(const wchar_t *wide, size_t n)
{
    std::string out(4 * n + 1, '\0');
    if (!CWindow::WcharToChar(wide, n, &out[0]))
        return std::string();
    out.resize(strlen(out.c_str()));
    return out;
}

} // namespace

// The index into this array is also the index into kButtonRows and m_blkBtns. Moving an id without
// moving its row gives that button another button's text and rules.
const char *const CMainToolManagerStd::pszBtnIds[kButtons] = {
    "BUTTON_VERIFY_USER_PASSWORD", "BUTTON_CHANGE_USER_PASSWORD", "BUTTON_VIEW_USBKEY_INFO",
    "BUTTON_VIEW_CERTIFICATE",     "BUTTON_CHANGE_LABEL",         "BUTTON_FINGERPRINT_MANAGER",
    "BUTTON_INITIALIZE_USBKEY",    "BUTTON_DELETE_CERTIFICATE",   "BUTTON_UNLOCK_USER_PIN",
    "BUTTON_CHANGE_SO_PIN",
};

std::atomic<u32> CMainToolManagerStd::m_bIsActivate{0};

// The reference taken here passes to the caller.
IMainToolManager *CMainToolManagerStd::Make(IConfig *config)
{
    CMainToolManagerStd *window = new CMainToolManagerStd(config, KO_LAYOUT_MAIN, nullptr);
    window->AddRef();
    return window;
}

// The constructing thread is recorded as the GTK thread, so the object must be made on the thread
// that later runs the GTK loop. Otherwise OnGtkThread would send the selection getters down the
// wrong branch.
CMainToolManagerStd::CMainToolManagerStd(IConfig *config, int index, GtkWindow *parent)
    : CWindow(index, parent), CMainToolManager(config), m_gtkThread(std::this_thread::get_id())
{
    // Set explicitly because before C++20 a default-constructed atomic holds no defined value, and
    // the worker and Busy read these flags.
    for (auto &r : m_requests)
        r = 0;
    memset(m_blkBtns, 0, sizeof m_blkBtns);
    m_pDeviceManager = IManagerFactory::GetInstance()->GetSingletonDeviceManager(config);
}

CMainToolManagerStd::~CMainToolManagerStd()
{
    // The start thread uses this object and the device manager, so it has to end before either
    // goes. Destroying a std::thread that is still joinable would also terminate the program.
    WaitMiddleware();
    if (m_pDeviceManager)
        m_pDeviceManager->Release();
}

// Gives an empty string when there is no configuration or the lookup fails, so callers can pass
// the result straight to a widget.
std::string CMainToolManagerStd::Text(u32 id)
{
    char text[1024] = {0};
    if (!m_pConfig || m_pConfig->GetString(id, text, sizeof text) != KO_R_OK)
        return std::string();
    return text;
}

// On entry count is the room in rows, on return the number filled; fewer than kButtons rows of
// room is refused. An override may report fewer rows, and the buttons after them are then hidden.
u32 CMainToolManagerStd::GetBtnCfg(BlkBtnCfgTag *rows, u32 *count)
{
    if (!rows || !count || *count < kButtons)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    for (u32 i = 0; i < kButtons; ++i) {
        memset(&rows[i], 0, sizeof rows[i]);
        rows[i].u4TextId = kButtonRows[i].textId;
        rows[i].u4Rules = kButtonRows[i].rules;
    }
    *count = kButtons;
    return KO_R_OK;
}

// Icon, logo, title and label failures do not stop the build; only a missing button table or a
// tree that cannot be created returns false.
bool CMainToolManagerStd::BuildWindows()
{
    CWindow::OnInit();
    SetWindoIcon("res/ManagerTool.ico");
    SetImageFromFile("IMAGE_LOGO", ("res/" + Text(0x00210016)).c_str());
    SetTitle(Text(0x00210018).c_str());
    // Passed in as the capacity of m_blkBtns and overwritten with the number of rows in use.
    m_u4BtnCount = kButtons;
    const u32 rv = GetBtnCfg(m_blkBtns, &m_u4BtnCount);
    if (rv != KO_R_OK) {
        WIN_LOG(KO_LOG_WARN, "Failed to GetBtnCfg() u4Result = %08x", rv);
        return false;
    }
    for (u32 i = 0; i < m_u4BtnCount; ++i) {
        SetButtonLabel(pszBtnIds[i], Text(m_blkBtns[i].u4TextId).c_str());
        SetWidgetFont(pszBtnIds[i], "Sans", 9, 1);
    }
    // With a count of 8, for example, the buttons at indexes 8 and 9 are hidden.
    for (u32 i = m_u4BtnCount; i < kButtons; ++i)
        SetWidgetShow(pszBtnIds[i], 0);
    SetLabelText("FRAM_LABEL", Text(0x0021001B).c_str());
    if (!m_tree.Create(m_builder, "TREEVIEW_DEV_INFO", nullptr))
        return false;
    SetWidgetFont("TREEVIEW_DEV_INFO", "Sans", 8, 0);
    // The detail windows are built when first opened (their DoModal builds
    // them): building them here made up a third of the time to the first
    // window, for windows the user may never open.
    return true;
}

bool CMainToolManagerStd::StartMiddleware()
{
    if (!m_pDeviceManager)
        return false;
    // The certificate window doubles as the mark that the start was made. OnInit can therefore
    // call this again after an early call without registering handlers twice or assigning over a
    // running std::thread, which would terminate the program.
    if (m_pCertDlg)
        return true; // made and started before
    // Their parent is set once the main window is built.
    m_pCertDlg = new CertInfoDlg(m_pConfig, nullptr);
    m_pDevDlg = new CDevStatusInfoDlg(m_pConfig, nullptr);
    m_pFpDlg = new CFpManagerDlg(m_pConfig, nullptr);
    // The windows live as long as the program; the model's counts keep them.
    m_pCertDlg->AddRef();
    m_pDevDlg->AddRef();
    m_pFpDlg->AddRef();
    // Every handler first, so that the keys already present reach them all.
    m_pDeviceManager->RegisterEventHandler(this);
    m_pDeviceManager->RegisterEventHandler(m_pCertDlg);
    m_pDeviceManager->RegisterEventHandler(m_pDevDlg);
    m_pDeviceManager->RegisterEventHandler(m_pFpDlg);
    // The middleware starts (it loads the library, opens the keys and looks
    // for the prompt server) while GTK starts and the windows are built: the
    // handlers touch no widget, and the window is shown only once the start
    // succeeded.
    m_starter = std::thread([this] { m_u4Started = m_pDeviceManager->Init(KO_TOKEN_CORE_PATH); });
    return true;
}

// The join also makes the result written by the start thread visible here. Later calls skip the
// join and return the stored result; if no start was ever made, that is the initial
// KO_R_INVALID_ARG.
u32 CMainToolManagerStd::WaitMiddleware()
{
    if (m_starter.joinable())
        m_starter.join();
    return m_u4Started;
}

// Returns 1 only when the widgets, the middleware, the busy window and the worker are all up; any
// failure returns 0.
int CMainToolManagerStd::OnInit()
{
    if (!StartMiddleware())
        return 0;
    GtkWindow *self = GTK_WINDOW(m_window);
    m_pCertDlg->SetParentWindow(self);
    m_pDevDlg->SetParentWindow(self);
    m_pFpDlg->SetParentWindow(self);
    const bool built = BuildWindows();
    // Waited for before the build result is looked at, so that the start thread has ended on the
    // failure path too.
    const u32 started = WaitMiddleware();
    if (!built)
        return 0;
    if (started != KO_R_OK)
        return 0;
    // Only asks for the refresh: the tree is filled and the buttons are set by DoTimer.
    RefreshUI();

    for (u32 i = 0; i < kButtons; ++i)
        SetEnvent(pszBtnIds[i], "clicked", G_CALLBACK(OnButton), this);
    m_tree.SetSelectedChangeEnvent(G_CALLBACK(OnSelectionChanged), this);
    m_tree.SetEvent("row-activated", G_CALLBACK(OnRowActivated), this);
    m_tree.SetEvent("row-expanded", G_CALLBACK(OnRowToggled), this);
    m_tree.SetEvent("row-collapsed", G_CALLBACK(OnRowToggled), this);

    m_bIsActivate = 0;
    if (!m_busy.Create(KO_LAYOUT_BUSY, self))
        return 0;
    // An existing worker is kept, so two threads never serve the same request flags.
    if (!m_pWorker && KoThreadBegin(TaskManagerEntry, this, &m_pWorker) != KO_R_OK)
        return 0;
    SetNoPromptWindowHandler(&OnNoPromptWindow, this);
    return 1;
}

// Touches no widget, so it can be called from any thread. Several calls before the next timer tick
// end in one rebuild.
u32 CMainToolManagerStd::RefreshDeviceTree()
{
    m_bTreeFlag = 1;
    return KO_R_OK;
}

u32 CMainToolManagerStd::RefreshButtons()
{
    m_bBtnFlag = 1;
    return KO_R_OK;
}

u32 CMainToolManagerStd::RefreshUI()
{
    CMainToolManager::RefreshUI();
    RefreshDeviceTree();
    RefreshButtons();
    return KO_R_OK;
}

// The argument is ignored: any call, even with 0, asks for activation. DoActivate does the work on
// the GTK thread.
u32 CMainToolManagerStd::Activate(EnBool)
{
    m_bIsActivate = 1;
    return KO_R_OK;
}

u32 CMainToolManagerStd::HandleEvent(EnDeviceEventTag tag, ICryptDevice *device)
{
    // An event without a device changes nothing and still counts as handled.
    if (!device)
        return KO_R_OK;
    // Changes the model and raises the flags; the timer does the widget work.
    CMainToolManager::HandleEvent(tag, device);
    return KO_R_OK;
}

// Answers from the model's key count, not from the tree's rows, which may lag behind until the
// next timer tick.
EnBool CMainToolManagerStd::DeviceTreeIsEmpty()
{
    Lock(0xFFFFFFFF);
    const EnBool empty = m_u4KeyCount == 0 ? 1 : 0;
    Unlock();
    return empty;
}

// Scans every slot and skips the free ones, so used slots need not be adjacent. Null means that
// the key has left the model since its row was made. The pointer is good only while the lock is
// held.
BlkKeyRecordTag *CMainToolManagerStd::RecordOf(int objectId)
{
    for (u32 i = 0; i < kMaxKeys; ++i)
        if (m_blkKeys[i].m_pDevice &&
            static_cast<int>(m_blkKeys[i].m_pDevice->GetObjedtId()) == objectId)
            return &m_blkKeys[i];
    return nullptr;
}

// Returns the selected key, or the key above a selected certificate, with a reference the caller
// must release; null when nothing usable is selected. Rows can be older than the model, so the
// row's id and text must both still match the record. For a certificate row with id 2 under key 7,
// slot 2 of key 7's record must hold a certificate of that name.
ICryptDevice *CMainToolManagerStd::GetSelectedDevice()
{
    if (!OnGtkThread()) {
        // An action on the worker acts on what was selected at its button.
        std::lock_guard<std::mutex> hold(m_actionLock);
        ICryptDevice *device = m_pActionDevice;
        if (device)
            device->AddRef();
        return device;
    }
    GtkTreeIter row;
    char text[512] = {0};
    int id = 0, kind = 0;
    if (!m_tree.GetSelectedIter(&row) || !m_tree.GetTextData(&row, 1, text, sizeof text) ||
        !m_tree.GetIntegerData(&row, 2, &id) || !m_tree.GetIntegerData(&row, 3, &kind))
        return nullptr;
    ICryptDevice *found = nullptr;
    Lock(0xFFFFFFFF);
    if (kind == kKindKey) {
        BlkKeyRecordTag *record = RecordOf(id);
        // A row still showing the "not loaded" text differs from the record's name, unless the two
        // happen to be equal, so such a key normally counts as not selected.
        if (record && Narrow(record->m_wszName, 65) == text)
            found = record->m_pDevice;
    } else {
        GtkTreeIter parent;
        int keyId = 0;
        if (m_tree.GetParentIter(&parent, &row) && m_tree.GetIntegerData(&parent, 2, &keyId) &&
            id >= 0 && id < static_cast<int>(kMaxCerts)) {
            BlkKeyRecordTag *record = RecordOf(keyId);
            if (record && record->m_blkCerts[id].m_pCert &&
                Narrow(record->m_blkCerts[id].m_wszName, 128) == text)
                found = record->m_pDevice;
        }
    }
    // Taken before Unlock: afterwards another thread could remove the key and drop the last
    // reference.
    if (found)
        found->AddRef();
    Unlock();
    return found;
}

// Uses the same two sources and the same staleness check as GetSelectedDevice, and also returns a
// reference to release. A selected key row gives null, which is what keeps the certificate-only
// buttons disabled.
ICert *CMainToolManagerStd::GetSelectedCert()
{
    if (!OnGtkThread()) {
        std::lock_guard<std::mutex> hold(m_actionLock);
        ICert *cert = m_pActionCert;
        if (cert)
            cert->AddRef();
        return cert;
    }
    GtkTreeIter row, parent;
    char text[512] = {0};
    int id = 0, kind = 0, keyId = 0;
    if (!m_tree.GetSelectedIter(&row) || !m_tree.GetTextData(&row, 1, text, sizeof text) ||
        !m_tree.GetIntegerData(&row, 2, &id) || !m_tree.GetIntegerData(&row, 3, &kind) ||
        kind != kKindCert || id < 0 || id >= static_cast<int>(kMaxCerts) ||
        !m_tree.GetParentIter(&parent, &row) || !m_tree.GetIntegerData(&parent, 2, &keyId))
        return nullptr;
    ICert *found = nullptr;
    Lock(0xFFFFFFFF);
    BlkKeyRecordTag *record = RecordOf(keyId);
    if (record && record->m_blkCerts[id].m_pCert &&
        Narrow(record->m_blkCerts[id].m_wszName, 128) == text) {
        found = record->m_blkCerts[id].m_pCert;
        found->AddRef();
    }
    Unlock();
    return found;
}

// Null selects the first key. A device that has no row leaves the selection as it is.
u32 CMainToolManagerStd::SetSelectedDevice(ICryptDevice *device)
{
    GtkTreeIter row;
    if (!m_tree.GetFirstIter(&row))
        return KO_R_OK;
    if (!device) {
        m_tree.SetSelectedItem(&row);
        return KO_R_OK;
    }
    do {
        int id = 0;
        if (m_tree.GetIntegerData(&row, 2, &id) && static_cast<u32>(id) == device->GetObjedtId()) {
            m_tree.SetSelectedItem(&row);
            break;
        }
    } while (m_tree.GetNextIter(&row));
    return KO_R_OK;
}

// Compares container handle and key spec rather than pointers, so a certificate is found again
// even if the model now holds another object for it. It reads the records without locking;
// DoRefreshDeviceTree calls it with the lock held.
u32 CMainToolManagerStd::SetSelectedCert(ICert *cert)
{
    GtkTreeIter row;
    if (!cert || !m_tree.GetFirstIter(&row))
        return KO_R_OK;
    do {
        int keyId = 0;
        BlkKeyRecordTag *record =
            m_tree.GetIntegerData(&row, 2, &keyId) ? RecordOf(keyId) : nullptr;
        GtkTreeIter child;
        // In a do-while loop, continue goes on to the condition, so this moves to the next key
        // row.
        if (!record || !m_tree.GetChildernIter(&row, &child))
            continue;
        do {
            int index = 0;
            // Leaves only the inner loop; the search goes on with the next key.
            if (!m_tree.GetIntegerData(&child, 2, &index) || index < 0 ||
                index >= static_cast<int>(kMaxCerts))
                break;
            ICert *c = record->m_blkCerts[index].m_pCert;
            if (c && c->GetCntHandle() == cert->GetCntHandle() &&
                c->GetKeySpec() == cert->GetKeySpec()) {
                m_tree.SetSelectedItem(&child);
                return KO_R_OK;
            }
        } while (m_tree.GetNextIter(&child));
    } while (m_tree.GetNextIter(&row));
    return KO_R_OK;
}

void CMainToolManagerStd::DoRefreshDeviceTree()
{
    // The flag is cleared before the model is read, so a change arriving during the rebuild raises
    // it again and is picked up at the next tick.
    if (m_bTreeFlag.exchange(0) == 0)
        return;
    // Both must be read before DeleteAllItems, which takes the selected row away.
    Held<ICert> cert(GetSelectedCert());
    Held<ICryptDevice> device(GetSelectedDevice());
    Lock(0xFFFFFFFF);
    m_tree.DeleteAllItems();
    const std::string notLoaded = Text(0x0021006A);
    bool any = false;
    for (u32 k = 0; k < kMaxKeys; ++k) {
        const BlkKeyRecordTag &record = m_blkKeys[k];
        if (!record.m_pDevice)
            continue;
        GtkTreeIter keyRow;
        const std::string name = record.m_u4Loaded ? Narrow(record.m_wszName, 65) : notLoaded;
        if (!m_tree.InsertItem(nullptr, &keyRow, "res/DEV.ico", name.c_str(),
                               static_cast<int>(record.m_pDevice->GetObjedtId()), kKindKey))
            continue;
        any = true;
        for (u32 i = 0; i < kMaxCerts; ++i) {
            const BlkCertEntryTag &entry = record.m_blkCerts[i];
            if (!entry.m_pCert || entry.m_u4Hidden == 1)
                continue;
            GtkTreeIter certRow;
            // The row keeps the slot index, not its visible position. If slots 0 to 2 are used and
            // 1 is hidden, the rows carry 0 and 2, and the getters can still index m_blkCerts
            // directly.
            m_tree.InsertItem(&keyRow, &certRow, "res/CERT.ico",
                              Narrow(entry.m_wszName, 128).c_str(), static_cast<int>(i), kKindCert);
        }
    }
    // The key is selected first and the certificate second: if the certificate still exists its
    // row wins, otherwise the key stays selected. After a deletion the old row no longer matches
    // the model and yields no device, which is why RequestAction remembered the key in
    // m_pSelectDevice.
    SetSelectedDevice(m_pSelectDevice ? m_pSelectDevice : device.p);
    SetSelectedCert(cert.p);
    // Serves one rebuild only; later ones follow the user's own selection.
    if (m_pSelectDevice) {
        m_pSelectDevice->Release();
        m_pSelectDevice = nullptr;
    }
    SetScrolledBarShow("SCROLLED_WINDOW", any ? 1 : 0);
    Unlock();
    m_bBtnFlag = 1; // the selection may have changed with the rows
}

bool CMainToolManagerStd::FingerDevice(ICryptDevice *device)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof info);
    // Set after the memset, which would clear them, and before the call that receives the
    // structure.
    info.u4Size = sizeof info;
    info.u4Version = 2;
    const u32 rv = device->GetTokenInfo(&info);
    // A key that cannot be asked counts as one without fingerprint verification, so its button is
    // disabled.
    if (rv != KO_R_OK) {
        WIN_LOG(KO_LOG_WARN,
                "CMainToolManagerStd::RefreshButtons() get TokenInfo fault: u4Result = %08x", rv);
        return false;
    }
    return info.u4VerifyMode == KO_VERIFY_MODE_FINGER;
}

// Evaluates each button's rule mask against the selection. With a key row selected, a
// kRuleKeyOrCert button is enabled and a kRuleCert button is not.
void CMainToolManagerStd::DoRefreshButtons()
{
    if (m_bBtnFlag.exchange(0) == 0)
        return;
    Held<ICryptDevice> device(GetSelectedDevice());
    Held<ICert> cert(GetSelectedCert());
    int finger = -1; // asked of the key only when a row needs it
    for (u32 i = 0; i < m_u4BtnCount; ++i) {
        const u32 rules = m_blkBtns[i].u4Rules;
        bool enabled = true;
        if (rules & kRuleKeyOrCert)
            enabled = enabled && (device.p || cert.p);
        if (rules & kRuleCert)
            enabled = enabled && cert.p;
        if (rules & kRuleFinger) {
            // -1 means not asked yet. The first fingerprint row settles it as 0 or 1, so the key
            // is queried at most once per refresh, and not at all without a device.
            if (finger < 0)
                finger = device.p && FingerDevice(device.p) ? 1 : 0;
            enabled = enabled && finger == 1;
        }
        // Tested last, so it overrides whatever the other bits allowed.
        if (rules & kRuleDisabled)
            enabled = false;
        SetWidgetEnable(pszBtnIds[i], enabled ? 1 : 0);
    }
    for (u32 i = m_u4BtnCount; i < kButtons; ++i)
        SetWidgetShow(pszBtnIds[i], 0);
}

// Called from the timer because Activate may run on another thread and cannot touch the window
// itself.
void CMainToolManagerStd::DoActivate()
{
    if (m_bIsActivate == 0)
        return;
    SetWindowMaxSize();
    m_bIsActivate = 0;
    WIN_LOG(KO_LOG_INFO, "CMainToolManagerStd::DoActivate to do");
}

// A request flag stays nonzero from RequestAction until the worker has finished the action, so
// waiting and running actions both count.
bool CMainToolManagerStd::Busy() const
{
    for (const auto &r : m_requests)
        if (r != 0)
            return true;
    return false;
}

int CMainToolManagerStd::DoTimer()
{
    // The tree comes before the buttons: a rebuild raises the button flag, and the buttons then
    // follow the new selection in the same tick.
    DoRefreshDeviceTree();
    DoRefreshButtons();
    DoActivate();
    // The worker may not touch widgets, so the busy window is hidden here, at the first tick that
    // finds no request left.
    if (!Busy())
        m_busy.SetWindowShow(0, 0);
    return 1;
}

// Runs on the GTK thread, where the getters read the tree. Their references move into the action
// members without another AddRef and stay there until the next press replaces them.
void CMainToolManagerStd::RequestAction(Request request)
{
    ICryptDevice *device = GetSelectedDevice();
    ICert *cert = GetSelectedCert();
    {
        // The worker's getters take their own reference under the same lock, so an object cannot
        // be released between their read and their AddRef.
        std::lock_guard<std::mutex> hold(m_actionLock);
        if (m_pActionDevice)
            m_pActionDevice->Release();
        if (m_pActionCert)
            m_pActionCert->Release();
        m_pActionDevice = device;
        m_pActionCert = cert;
    }
    if (request == kDeleteCert) {
        if (m_pSelectDevice)
            m_pSelectDevice->Release();
        // A second reference, because m_pActionDevice and m_pSelectDevice are released at
        // different times. Only the GTK thread uses this member, so it needs no lock.
        m_pSelectDevice = m_pActionDevice;
        if (m_pSelectDevice)
            m_pSelectDevice->AddRef();
    }
    m_busy.DoModal(1);
    // Raised last: once the worker sees the flag it may start at once, and by then the selection
    // is stored and the busy window has been asked for.
    m_requests[request] = 1;
}

// Tells the buttons apart by their builder id. Seven of them go to the worker as requests; the
// three viewing buttons open their windows directly on the GTK thread.
void CMainToolManagerStd::OnButton(GtkWidget *button, gpointer self)
{
    CMainToolManagerStd *w = static_cast<CMainToolManagerStd *>(self);
    const char *id = gtk_buildable_get_name(GTK_BUILDABLE(button));
    static const std::pair<const char *, Request> actions[] = {
        {"BUTTON_VERIFY_USER_PASSWORD", kVerify},
        {"BUTTON_CHANGE_USER_PASSWORD", kChangePin},
        {"BUTTON_CHANGE_LABEL", kLabel},
        {"BUTTON_INITIALIZE_USBKEY", kFormat},
        {"BUTTON_DELETE_CERTIFICATE", kDeleteCert},
        {"BUTTON_UNLOCK_USER_PIN", kUnlock},
        {"BUTTON_CHANGE_SO_PIN", kSoPin},
    };
    for (const auto &a : actions) {
        if (strcmp(id, a.first) == 0) {
            w->RequestAction(a.second);
            return;
        }
    }
    if (strcmp(id, "BUTTON_VIEW_USBKEY_INFO") == 0)
        w->ViewSystemAndDeviceInfo();
    else if (strcmp(id, "BUTTON_VIEW_CERTIFICATE") == 0)
        w->ViewCertificate();
    else if (strcmp(id, "BUTTON_FINGERPRINT_MANAGER") == 0)
        w->FingerPrintManager();
}

u32 CMainToolManagerStd::TaskManagerEntry(void *self)
{
    static_cast<CMainToolManagerStd *>(self)->TaskManager();
    return 0;
}

// Runs on the worker, so an action that asks for the selected key or certificate gets the stored
// one, whatever the user has selected since. Results are not passed on here.
void CMainToolManagerStd::RunAction(Request request)
{
    switch (request) {
    case kVerify:
        VerifyUserPin();
        break;
    case kChangePin:
        ChangeUserPin();
        break;
    case kLabel:
        ChangeDeviceLabel();
        break;
    case kFormat:
        FormatDevice();
        break;
    case kDeleteCert:
        DeleteCert();
        break;
    case kUnlock:
        UnlockUserPin();
        break;
    case kSoPin:
        ChangeSoPin();
        break;
    default:
        break;
    }
}

// Looks at the flags about every millisecond and serves them in enum order, not in the order
// pressed: if kSoPin and kVerify are both waiting, kVerify runs first. m_stop is tested only
// between passes and does not interrupt a running action.
void CMainToolManagerStd::TaskManager()
{
    while (m_stop == 0) {
        for (int i = 0; i < kRequests; ++i) {
            if (m_requests[i] != 1)
                continue;
            RunAction(static_cast<Request>(i));
            // Cleared only after the action returns; clearing it earlier would let the timer hide
            // the busy window while the action still runs.
            m_requests[i] = 0;
        }
        usleep(1000);
    }
}

// The check for a certificate is made here, so row activation can call this without knowing what
// is selected. The window is given the certificate before it opens.
u32 CMainToolManagerStd::ViewCertificate()
{
    Held<ICert> cert(GetSelectedCert());
    if (!cert.p) {
        WIN_LOG(KO_LOG_WARN, "CMainToolManagerStd::OnClickButtonViewCertificate:no Certificate");
        return kNoCertificate;
    }
    m_pCertDlg->RsetCert(cert.p);
    m_pCertDlg->DoModal(1);
    return KO_R_OK;
}

u32 CMainToolManagerStd::ViewSystemAndDeviceInfo()
{
    Held<ICryptDevice> device(GetSelectedDevice());
    if (!device.p) {
        WIN_LOG(KO_LOG_WARN, "CMainToolManagerStd::ViewSystemAndDeviceInfo:no device");
        return kNoDevice;
    }
    m_pDevDlg->ResetDevice(device.p);
    m_pDevDlg->DoModal(1);
    return KO_R_OK;
}

u32 CMainToolManagerStd::FingerPrintManager()
{
    Held<ICryptDevice> device(GetSelectedDevice());
    if (!device.p) {
        WIN_LOG(KO_LOG_WARN, "CMainToolManagerStd::FingerPrintManager:no Device");
        return kNoDevice;
    }
    // Its selection is set on the built window's combo box.
    m_pFpDlg->Create(KO_LAYOUT_FP_MANAGER, nullptr);
    m_pFpDlg->ResetDevice(device.p);
    m_pFpDlg->DoModal(0);
    return KO_R_OK;
}

// GTK can emit this repeatedly while rows are being rebuilt. Raising a flag turns that into one
// refresh and keeps the key query out of the signal handler.
void CMainToolManagerStd::OnSelectionChanged(GtkTreeSelection *, gpointer self)
{
    static_cast<CMainToolManagerStd *>(self)->m_bBtnFlag = 1;
}

void CMainToolManagerStd::OnRowActivated(GtkTreeView *view, GtkTreePath *, GtkTreeViewColumn *,
                                         gpointer self)
{
    if (CTreeView::SelectedRowIsLeaf(view))
        static_cast<CMainToolManagerStd *>(self)->ViewCertificate();
    else
        CTreeView::ExpandOrCollapseSelectedRow(view);
}

void CMainToolManagerStd::OnRowToggled(GtkTreeView *view, GtkTreeIter *, GtkTreePath *path,
                                       gpointer)
{
    // Moves the selection to the row just opened or closed, so the buttons act on that key rather
    // than on a row hidden by the collapse.
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(view), path);
}

void CMainToolManagerStd::OnNoPromptWindow(void *self, u32 reason)
{
    // The window stays until the GTK thread has done with it.
    CMainToolManagerStd *w = static_cast<CMainToolManagerStd *>(self);
    // Stored before the idle call is queued, so the callback finds it. If several failures arrive
    // before it runs, the latest reason is the one read.
    w->m_noticeReason.store(reason);
    w->AddRef();
    // g_idle_add may be called from any thread and runs the callback in the GTK main loop, where
    // widgets may be used.
    g_idle_add(NoPromptNoticeIdle, self);
}

gboolean CMainToolManagerStd::NoPromptNoticeIdle(gpointer self)
{
    CMainToolManagerStd *w = static_cast<CMainToolManagerStd *>(self);
    w->ShowNoPromptNotice(w->m_noticeReason.load());
    // Gives back the reference OnNoPromptWindow took for this call. It may be the last one, so the
    // window is not used afterwards.
    w->Release();
    // FALSE removes the idle source, so each queued call runs once.
    return FALSE;
}

void CMainToolManagerStd::ShowNoPromptNotice(u32 reason)
{
    // An action may fail more than one message: the user is told once.
    if (!m_window || m_notice)
        return;
    const bool elsewhere = reason == KO_UI_FAIL_UNREACHABLE;
    WIN_LOG(KO_LOG_WARN, "No prompt window could be shown (%s): the user is told so",
            elsewhere                          ? "its server runs in another IPC namespace"
            : reason == KO_UI_FAIL_NOT_STARTED ? "its server could not be started"
                                               : "no server answers");
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    m_notice = gtk_message_dialog_new(
        GTK_WINDOW(m_window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
        Text(elsewhere ? kTextPromptUnreachable : kTextNoPrompt).c_str());
    if (!m_notice) {
        KO_FAIL(KO_R_NO_MEMORY);
        return;
    }
    gtk_window_set_title(GTK_WINDOW(m_notice), Text(kTextMessageTitle).c_str());
    // Any response, OK or closing the window, destroys it. The destroy handler below then sets
    // m_notice back to null, which lets a later failure show a new notice.
    g_signal_connect_swapped(m_notice, "response", G_CALLBACK(gtk_widget_destroy), m_notice);
    g_signal_connect(m_notice, "destroy", G_CALLBACK(gtk_widget_destroyed), &m_notice);
    // Shown without waiting for an answer, so the idle callback returns and the timer keeps
    // running.
    gtk_widget_show(m_notice);
}

void CMainToolManagerStd::DoDestroy()
{
    // No action's failure reaches this window any more.
    SetNoPromptWindowHandler(nullptr, nullptr);
    // Must be set before KoThreadEnd, as it is the only condition that ends the worker's loop.
    m_stop = 1;
    if (m_pWorker) {
        KoThreadEnd(m_pWorker);
        // Cleared so that a second call does not end the same thread again.
        m_pWorker = nullptr;
    }
    if (m_pDeviceManager) {
        // Comes after the worker has been ended, because its actions use the keys this manager
        // provides.
        m_pDeviceManager->Final();
        m_pDeviceManager->UnregisterAllHandler();
    }
    CWindow::DoDestroy();
}
