/*
 * Manages the fingerprints on one key, with the slow key operations on a worker thread. A button
 * shows the busy window and sets a request flag; TaskManager polls the flags, runs each request on
 * the key and asks for a refresh, and DoTimer redraws the window and hides the busy one. The two
 * threads share atomics and the key pointer, which m_deviceLock guards; the finger list and the
 * widgets stay with the GTK thread. DoDestroy must end the worker before the object goes away.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "detail_windows.h"

using namespace vorelin;

#define WIN_LOG(level, ...) KoLogEx((level), __FILE__, __LINE__, __VA_ARGS__)

namespace {

// The result by which OnInit recognises a key without fingerprint support.
constexpr u32 kNoFingerFunction = 0xE0603001u;
// The delete-all result after which the display is left as it is, see RunRequest.
constexpr u32 kDeleteAllRefused = 0xE0603000u;

/* Messages by case; the window itself shows only "unsupported". */
constexpr u32 kCaseUnsupported = 17;
struct FpMessage {
    u32 fpCase;
    u32 item;
};
// Looked up by fpCase in Message; a case that is not listed gets a general text there.
constexpr FpMessage kMessages[] = {
    {1, 0x00010054},  {2, 0x00010053},  {4, 0x00010058},  {5, 0x00010057},  {7, 0x0021012A},
    {8, 0x0021012B},  {9, 0x00010056},  {10, 0x00010055}, {11, 0x0021012D}, {12, 0x0021012E},
    {13, 0x0021012C}, {14, 0x00210130}, {15, 0x00210131}, {16, 0x0021012F}, {17, 0x00010030},
};

/* Authorisation items per operation: user owner, administrator owner. */
constexpr u32 kRegisterItems[2] = {0x0012003F, 0x00120042};
constexpr u32 kDeleteItems[2] = {0x00120040, 0x00120043};
constexpr u32 kUnblockItems[2] = {0x00120041, 0x00120044};

// Finger indexes count from 0 and button names from 1: index 2 is BUTTON_FP3. OnFingerButton does
// the reverse.
std::string FingerId(int index) { return "BUTTON_FP" + std::to_string(index + 1); }

} // namespace

CFpManagerDlg::CFpManagerDlg(IConfig *config, GtkWindow *parent)
    : CDetailWindow(KO_LAYOUT_FP_MANAGER, config, parent)
{
    // Set one by one because a default-constructed std::atomic has no defined value before C++20,
    // and the worker would read it.
    for (auto &r : m_requests)
        r = 0;
    memset(&m_enum, 0, sizeof m_enum);
}

CFpManagerDlg::~CFpManagerDlg() { ReleaseDevice(); }

void CFpManagerDlg::ReleaseDevice()
{
    // Taken so that the worker cannot be between reading the pointer and adding its reference
    // while the window gives its own away.
    std::lock_guard<std::mutex> hold(m_deviceLock);
    if (m_pDevice)
        m_pDevice->Release();
    m_pDevice = nullptr;
    m_heldId = 0;
}

std::string CFpManagerDlg::Message(u32 fpCase)
{
    for (const FpMessage &m : kMessages)
        if (m.fpCase == fpCase)
            return Text(m.item);
    return Text(0x00010048);
}

int CFpManagerDlg::Create(int index, GtkWindow *parent)
{
    if (m_built)
        return 1;
    bool ok = CWindow::Create(index, parent) != 0;
    if (ok) {
        SetTitle(Text(0x0021011C).c_str());
        ok = m_combo.Create(m_builder, "USER_TYPE_COMBOBX") != 0;
    }
    if (ok) {
        m_title = Text(0x0021009C);
        // The ids 0 for administrator and 1 for user are what DoComboBoxSelectChange turns back
        // into a PIN type; change them together.
        m_combo.InsertItem(Text(0x0021011E).c_str(), 0);
        m_combo.InsertItem(Text(0x0021011D).c_str(), 1);
        m_combo.SetChangeEnvent(G_CALLBACK(OnComboChanged), this);
        const std::pair<const char *, u32> labels[] = {
            {"MAX_RETRY_LABEL", 0x0021011F},
            {"REMAINDE_TIMES_LABEL", 0x00210120},
        };
        for (const auto &l : labels) {
            SetLabelText(l.first, Text(l.second).c_str());
            SetWidgetFont(l.first, "Sans", 9, 0);
        }
        const std::pair<const char *, u32> buttons[] = {
            {"BUTTON_DEL_ALL_FINGER_PRINT", 0x00210119},
            {"BUTTON_VERIFY_FINGER_PRINT", 0x0021011A},
            {"BUTTON_UNLOCK_FINGER_PRINT", 0x0021011B},
        };
        for (const auto &b : buttons) {
            SetButtonLabel(b.first, Text(b.second).c_str());
            SetWidgetFont(b.first, "Sans", 9, 1);
            SetEnvent(b.first, "clicked", G_CALLBACK(OnFingerButton), this);
        }
        SetWidgetFont("FP_MANAGER_FRAM_INFO_LABEL", "Sans", 9, 0);
        SetWidgetFont("FP_MANAGER_FRAM_OPERATION_LABEL", "Sans", 9, 0);
        SetImageFromFile("LEFT_HAND_IMAGE", "res/LeftHand.png");
        SetImageFromFile("RIGHT_HAND_IMAGE", "res/RightHand.png");
        // Needs m_window, its parent, so it comes after the main window is built.
        ok = m_busy.Create(KO_LAYOUT_BUSY, GTK_WINDOW(m_window)) != 0;
    }
    if (ok) {
        for (int i = 0; i < 10; ++i)
            SetEnvent(FingerId(i).c_str(), "clicked", G_CALLBACK(OnFingerButton), this);
        // The worker starts last, so a failure in an earlier step leaves no thread running on a
        // half-built window.
        ok = KoThreadBegin(TaskManagerEntry, this, &m_pWorker) == KO_R_OK;
    }
    if (!ok) {
        // Lets the next opening try the whole build again.
        m_built = 0;
        return 0;
    }
    return 1;
}

void CFpManagerDlg::ResetDevice(ICryptDevice *device)
{
    // Moving the selection can call DoComboBoxSelectChange at once, so the PIN type is set again
    // on the next line and holds even if the selection did not change.
    m_combo.SetSelectItem(0);
    m_u4PinType = kAdminFinger;
    // Called outside the block below because it takes m_deviceLock itself, and a std::mutex must
    // not be locked twice by one thread.
    ReleaseDevice();
    {
        std::lock_guard<std::mutex> hold(m_deviceLock);
        m_pDevice = device;
        if (m_pDevice) {
            m_pDevice->AddRef();
            m_heldId = m_pDevice->GetObjedtId();
        }
    }
    // Set only when the key is in place: DoTimer holds back refreshes until then.
    m_keySet = 1;
    WIN_LOG(KO_LOG_INFO, "ResetDevice finished");
}

int CFpManagerDlg::OnInit()
{
    if (!m_pDevice)
        return 0;
    memset(&m_enum, 0, sizeof m_enum);
    m_enum.u4Size = sizeof m_enum;
    // This first read is there to tell an unsupported key apart, which gets a message. Other
    // errors are left to RenewUI, which reads again and fails without one. The pointer is used
    // without the lock here, which holds as long as ResetDevice and ReleaseDevice run on the GTK
    // thread.
    const u32 rv = m_pDevice->EnumFingerPrintInfo(m_pDevice->GetSlotId(), m_u4PinType, &m_enum);
    if (rv == kNoFingerFunction) {
        ShowMessage(KO_MSG_INFO, Message(kCaseUnsupported).c_str(), m_title.c_str());
        return 0;
    }
    if (RenewUI() != KO_R_OK)
        return 0;
    for (CToolTips &t : m_tips)
        if (!t.Create())
            return 0;
    RefreshBtnTip();
    return 1;
}

u32 CFpManagerDlg::GetFingerPrintInfo()
{
    WIN_LOG(KO_LOG_INFO, "GetFingerPrintInfo enter");
    BlkFpEnumInfoTag info;
    memset(&info, 0, sizeof info);
    info.u4Size = sizeof info;
    if (!m_pDevice) {
        WIN_LOG(KO_LOG_INFO, "m_pDevice->EnumFingerPrintInfo is NULL");
        return 0;
    }
    u32 rv = m_pDevice->EnumFingerPrintInfo(m_pDevice->GetSlotId(), m_u4PinType, &info);
    if (rv != KO_R_OK) {
        WIN_LOG(KO_LOG_WARN, "CFpManagerDlg::GetFingerPrintInfo:  u4Result = %08X", rv);
        return rv;
    }
    u32 max = 0, remain = 0;
    // The retry counters are read only when at least one finger is enrolled. With none, both are
    // shown as 0.
    if (info.u1Count > 0) {
        EnBool blocked = 0;
        rv = m_pDevice->GetPinInfo(m_u4PinType, &max, &remain, &blocked);
        if (rv != KO_R_OK) {
            WIN_LOG(KO_LOG_WARN, "CFpManagerDlg::GetFingerPrintInfo:  u4Result = %08X", rv);
            return rv;
        }
    }
    // A failed read keeps the previous state.
    m_enum = info;
    m_u4Max = max;
    m_u4Remain = remain;
    WIN_LOG(KO_LOG_INFO, "GetFingerPrintInfo leave");
    return KO_R_OK;
}

u32 CFpManagerDlg::RenewUI()
{
    WIN_LOG(KO_LOG_INFO, "CFpManagerDlg::RenewUI enter");
    const u32 rv = GetFingerPrintInfo();
    if (rv != KO_R_OK)
        return KO_FAIL(rv);
    // Uses the list GetFingerPrintInfo has just stored, so it must come after that call.
    RefreshButton();
    SetLabelText("MAX_RETRY_TEXT", std::to_string(m_u4Max).c_str());
    SetLabelText("REMAINDE_TIMES_TEXT", std::to_string(m_u4Remain).c_str());
    WIN_LOG(KO_LOG_INFO, "CFpManagerDlg::RenewUI leave");
    return KO_R_OK;
}

bool CFpManagerDlg::Registered(const BlkFpEnumInfoTag &list, u32 index, std::string *alias)
{
    // The entries field starts behind the first entry's four zero bytes:
    // each entry there is the finger number, then its alias.
    const u32 count = list.u1Count < KO_FP_MAX_COUNT ? list.u1Count : KO_FP_MAX_COUNT;
    // An entry of 2, 'A', 'b', 0 means finger index 2 with alias "Ab". The count comes from the
    // key and is capped above, so the loop stays inside the entries. The alias length is bounded
    // too, because a full field may have no terminator.
    for (u32 i = 0; i < count; ++i) {
        const u8 *entry = list.au1Entries + KO_FP_ENTRY_AT(i);
        if (entry[0] == index) {
            if (alias)
                *alias = std::string(
                    reinterpret_cast<const char *>(entry + 1),
                    strnlen(reinterpret_cast<const char *>(entry + 1), KO_FP_ALIAS_FIELD));
            return true;
        }
    }
    return false;
}

void CFpManagerDlg::RefreshButton()
{
    for (u32 i = 0; i < 10; ++i)
        SetButtonImage(FingerId(i).c_str(),
                       Registered(m_enum, i, nullptr) ? "res/FP_SUCCESS.bmp" : "res/FP_NONE.bmp");
    // Delete, verify and unlock need at least one enrolled finger; the ten finger buttons stay
    // usable, since they also register.
    const EnBool any = m_enum.u1Count > 0 ? 1 : 0;
    for (const char *id : {"BUTTON_DEL_ALL_FINGER_PRINT", "BUTTON_VERIFY_FINGER_PRINT",
                           "BUTTON_UNLOCK_FINGER_PRINT"})
        SetWidgetEnable(id, any);
}

void CFpManagerDlg::RefreshBtnTip()
{
    const std::string unregistered = Text(0x00210133);
    const std::string registered = Text(0x00210132);
    for (u32 i = 0; i < 10; ++i) {
        std::string alias;
        std::string tip = unregistered;
        if (Registered(m_enum, i, &alias)) {
            // The configured text has one %s, for the alias.
            const size_t at = registered.find("%s");
            // The alias is put in by hand, so neither it nor the configured text is used as a
            // format: "Finger: %s" with alias "Ab" gives "Finger: Ab". A text without %s is shown
            // unchanged.
            tip = at == std::string::npos
                      ? registered
                      : registered.substr(0, at) + alias + registered.substr(at + 2);
            WIN_LOG(KO_LOG_ERROR, "szTipsT :%s", tip.c_str());
        }
        m_tips[i].SetTip(m_builder, FingerId(i).c_str(), tip.c_str());
    }
}

void CFpManagerDlg::Request(int request, bool modalBusy)
{
    if (modalBusy) {
        m_busy.DoModal(0);
    } else {
        m_busy.SetWindowShow(1, 0);
    }
    // Written last, because the worker may act on it at once. Setting a flag that is still 1 adds
    // nothing, so repeated clicks on one button before the worker is done make a single run.
    m_requests[request] = 1;
}

void CFpManagerDlg::OnFingerButton(GtkWidget *button, gpointer self)
{
    CFpManagerDlg *w = static_cast<CFpManagerDlg *>(self);
    const char *id = gtk_buildable_get_name(GTK_BUILDABLE(button));
    if (strcmp(id, "BUTTON_DEL_ALL_FINGER_PRINT") == 0)
        w->Request(kDeleteAll, false);
    else if (strcmp(id, "BUTTON_VERIFY_FINGER_PRINT") == 0)
        w->Request(kVerify, true);
    else if (strcmp(id, "BUTTON_UNLOCK_FINGER_PRINT") == 0)
        w->Request(kUnblock, true);
    else if (strncmp(id, "BUTTON_FP", 9) == 0)
        w->Request(kFinger1 + atoi(id + 9) - 1, true);
}

// Picks the item for the chosen owner and reads its value from the configuration; 3 is turned into
// 2 and other values pass as they are. Without a configuration the result is 0.
u32 CFpManagerDlg::AuthItem(u32 userItem, u32 adminItem) const
{
    const u32 item = m_u4PinType == kUserFinger ? userItem : adminItem;
    u32 value = m_pConfig ? m_pConfig->GetU4(item, 0u) : 0;
    return value == 3 ? 2 : value;
}

bool CFpManagerDlg::RunRequest(int request)
{
    ICryptDevice *device = nullptr;
    {
        // The key stays alive for the operation even when it is pulled out.
        std::lock_guard<std::mutex> hold(m_deviceLock);
        device = m_pDevice;
        if (device)
            device->AddRef();
    }
    if (!device)
        return false;
    const u32 slot = device->GetSlotId();
    // Read once, so that a change of owner in the window during the operation cannot split it
    // between two PIN types.
    const u32 type = m_u4PinType;
    u32 rv = KO_R_OK;
    if (request == kVerify) {
        rv = device->VerifyFingerPrint(slot, type);
    } else if (request == kDeleteAll) {
        // 0xFF takes the place of a finger number to mean every finger of this owner.
        rv = device->UnregFingerPrint(slot, AuthItem(kDeleteItems[0], kDeleteItems[1]), type, 0xFF);
    } else if (request == kUnblock) {
        rv = device->UnblockFingerPrint(slot, AuthItem(kUnblockItems[0], kUnblockItems[1]), type);
    } else {
        // A finger button is a toggle: an enrolled finger is removed, any other is registered.
        // Request 5 is index 2, registered under the alias "Finger3".
        const u32 index = static_cast<u32>(request - kFinger1);
        // The enumeration is the GTK thread's; the key answers for itself.
        BlkFpEnumInfoTag info;
        memset(&info, 0, sizeof info);
        info.u4Size = sizeof info;
        if (device->EnumFingerPrintInfo(slot, type, &info) == KO_R_OK &&
            Registered(info, index, nullptr)) {
            rv = device->UnregFingerPrint(slot, AuthItem(kDeleteItems[0], kDeleteItems[1]), type,
                                          static_cast<u8>(index));
        } else {
            char alias[24];
            snprintf(alias, sizeof alias, "Finger%u", index + 1);
            rv = device->RegisterFingerPrint(slot, AuthItem(kRegisterItems[0], kRegisterItems[1]),
                                             type, static_cast<u8>(index), alias);
        }
    }
    // Gives back the reference taken under the lock. If the key was pulled out meanwhile, this may
    // be the last one and delete the object.
    device->Release();
    // Asked for after failures too, since a failed verification can change the retry counter. A
    // refused delete-all is the exception.
    if (!(request == kDeleteAll && rv == kDeleteAllRefused))
        m_refresh = 1;
    return true;
}

u32 CFpManagerDlg::TaskManagerEntry(void *self)
{
    static_cast<CFpManagerDlg *>(self)->TaskManager();
    return 0;
}

void CFpManagerDlg::TaskManager()
{
    // Requests run one at a time in this order and then by finger, not in the order of the clicks.
    static const int order[] = {kVerify, kDeleteAll, kUnblock};
    while (m_stop == 0) {
        for (int i = 0; i < kRequests; ++i) {
            const int request = i < 3 ? order[i] : i;
            if (m_requests[request] != 1)
                continue;
            m_idle = 0;
            RunRequest(request);
            // Cleared only after the operation, and before m_idle goes back to 1, so DoTimer sees
            // the request as pending for as long as it runs. It is cleared even when no key was
            // held; otherwise the busy window would stay up.
            m_requests[request] = 0;
            m_idle = 1;
        }
        // A 10 ms pause between rounds keeps the polling from using up a processor.
        usleep(10 * 1000);
    }
}

int CFpManagerDlg::DoTimer()
{
    // A refresh that arrives after the key is gone waits here until ResetDevice sets m_keySet
    // again.
    if (m_refresh == 1 && m_keySet == 1) {
        RenewUI();
        RefreshBtnTip();
        m_refresh = 0;
    }
    // Hidden only once the worker has taken every request and finished it.
    bool pending = false;
    for (const auto &r : m_requests)
        pending = pending || r != 0;
    if (m_idle == 1 && !pending)
        m_busy.SetWindowShow(0, 0);
    return 1;
}

void CFpManagerDlg::OnComboChanged(GtkComboBox *, gpointer self)
{
    static_cast<CFpManagerDlg *>(self)->DoComboBoxSelectChange();
}

int CFpManagerDlg::DoComboBoxSelectChange()
{
    int id = 0;
    if (!m_combo.GetSelectedItemId(&id))
        return 1;
    const u32 type = id == 0 ? kAdminFinger : kUserFinger;
    // Nothing to read when the owner is unchanged, which spares the key a needless enumeration.
    if (type == m_u4PinType)
        return 0;
    m_u4PinType = type;
    // Without a key the new type is only remembered, and the next read uses it.
    if (m_pDevice) {
        RenewUI();
        RefreshBtnTip();
    }
    return 1;
}

int CFpManagerDlg::DoDelete()
{
    ReleaseDevice();
    gtk_widget_hide(m_window);
    return 1;
}

void CFpManagerDlg::DoDestroy()
{
    // Lets a running key operation finish before the worker is told to stop.
    while (m_idle != 1)
        usleep(100);
    m_stop = 1;
    if (m_pWorker) {
        // The worker uses this object's members, so it is ended before the base class takes the
        // window down.
        KoThreadEnd(m_pWorker);
        m_pWorker = nullptr;
    }
    CWindow::DoDestroy();
}

bool CFpManagerDlg::ConcernsRemoval(u32 removedObjectId)
{
    // Runs on the event thread and therefore looks at the atomic id, not at m_pDevice.
    return m_heldId != 0 && m_heldId == removedObjectId;
}

void CFpManagerDlg::OnRemoved()
{
    WIN_LOG(KO_LOG_INFO, "HandleEvent: DEVICE_EVENT_REMOVE has occured");
    // Cleared first, so a refresh the worker still asks for is not drawn for a key that is gone.
    m_keySet = 0;
    if (m_window)
        gtk_widget_hide(m_window);
    // The busy window may be up for an operation on the removed key and would otherwise stay until
    // the worker is done with it.
    m_busy.SetWindowShow(0, 0);
    // Drops the window's own reference only; a running request has one of its own and keeps the
    // key object alive until it ends.
    ReleaseDevice();
}
