/*
 * Shows the state of one key next to the tool's and the operating system's version. ResetDevice
 * takes a reference to the key, OnInit reads the system description and fills every label anew,
 * and closing the window or pulling out the key gives the reference back. The key's id is kept
 * apart in an atomic, so the event thread can compare it without touching the device pointer.
 */
#include <stdio.h>
#include <string.h>

#include "detail_windows.h"

using namespace vorelin;

#define WIN_LOG(level, ...) KoLogEx((level), __FILE__, __LINE__, __VA_ARGS__)

CDevStatusInfoDlg::CDevStatusInfoDlg(IConfig *config, GtkWindow *parent)
    : CDetailWindow(KO_LAYOUT_DEV_STATUS, config, parent)
{}

CDevStatusInfoDlg::~CDevStatusInfoDlg() { ReleaseDevice(); }

void CDevStatusInfoDlg::ReleaseDevice()
{
    if (m_pDevice)
        m_pDevice->Release();
    m_pDevice = nullptr;
    m_heldId = 0;
}

int CDevStatusInfoDlg::Create(int index, GtkWindow *parent)
{
    if (m_built)
        return 1;
    if (!CWindow::Create(index, parent)) {
        // Cleared so that the next opening builds the window again and does not take it for
        // finished.
        m_built = 0;
        return 0;
    }
    return 1;
}

void CDevStatusInfoDlg::ResetDevice(ICryptDevice *device)
{
    // The old key is released before the new one is referenced, so a caller passing the same key
    // again must hold a reference itself.
    ReleaseDevice();
    m_pDevice = device;
    if (m_pDevice) {
        m_pDevice->AddRef();
        m_heldId = m_pDevice->GetObjedtId();
    }
}

int CDevStatusInfoDlg::OnInit()
{
    // Read again at each opening and kept in a member, because RenewUI takes its text from there.
    m_os = GetOSVersion();
    RenewUI();
    return 1;
}

int CDevStatusInfoDlg::DoDelete()
{
    ReleaseDevice();
    gtk_widget_hide(m_window);
    return 1;
}

bool CDevStatusInfoDlg::ConcernsRemoval(u32 removedObjectId)
{
    if (m_heldId == 0)
        return false; // nothing shown, nothing to say
    g_print("CDevStatusInfoDlg::HandleEvent remove\n");
    // Objects are compared by id, so the event must bring the same device object that ResetDevice
    // was given; another object for the same slot would not match.
    return m_heldId == removedObjectId;
}

void CDevStatusInfoDlg::OnRemoved()
{
    if (m_window)
        gtk_widget_hide(m_window);
    ReleaseDevice();
}

std::string CDevStatusInfoDlg::TrimDescription(const char *line)
{
    while (*line == ' ' || *line == '\t')
        ++line;
    std::string text(line, strnlen(line, 4095));
    while (text.size() > 1 && strchr("\t \r\nl", text.back()))
        text.pop_back();
    return text;
}

std::string CDevStatusInfoDlg::GetOSVersion()
{
    // Fixed sources only, read without a shell: the description line of the
    // distribution's release record, else the first line of /etc/issue.
    struct Source {
        const char *path;
        const char *key; // null: the first line as it is
    };
    static const Source sources[] = {
        {"/etc/lsb-release", "DISTRIB_DESCRIPTION="},
        {"/etc/os-release", "PRETTY_NAME="},
        {"/etc/issue", nullptr},
    };
    // The first source that gives a text wins. A file that cannot be opened, lacks the key or has
    // an empty quoted value leaves found empty, and the next one is tried.
    for (const Source &s : sources) {
        FILE *f = fopen(s.path, "r");
        if (!f)
            continue;
        char line[4096];
        std::string found;
        while (fgets(line, sizeof line, f)) {
            if (!s.key) {
                found = line;
                break;
            }
            const size_t n = strlen(s.key);
            // The key must stand at the start of the line and includes the equals sign, so a
            // longer variable name that merely begins alike does not match.
            if (strncmp(line, s.key, n) == 0) {
                found = line + n;
                // The value may be quoted.
                if (!found.empty() && found[0] == '"') {
                    // Everything from the closing quote on goes, the newline too: a value of "Some
                    // OS 12" in quotes leaves Some OS 12. Without a closing quote the rest is kept
                    // and trimmed later.
                    found.erase(0, 1);
                    const size_t end = found.find('"');
                    if (end != std::string::npos)
                        found.erase(end);
                }
                break;
            }
        }
        // Closed before found is looked at, so both the return and the next round leave no file
        // open.
        fclose(f);
        if (!found.empty())
            return TrimDescription(found.c_str());
    }
    WIN_LOG(KO_LOG_WARN, "CDevStatusInfoDlg::GetOSVersion get os version content fault...");
    return std::string();
}

void CDevStatusInfoDlg::RenewUI()
{
    struct Row {
        const char *id;
        u32 item;
    };
    static const Row labels[] = {
        {"SYS_VERSION_LABEL", 0x0021005F},       {"MANAGER_TOOL_VERSION_LABEL", 0x00210061},
        {"USBKEY_STATUS_LABEL", 0x00210062},     {"USBKEY_MODEL_NUM_LABEL", 0x00210065},
        {"USBKEY_SERIAL_NUM_LABEL", 0x00210066}, {"PIN_REMAINDER_LABEL", 0x00210067},
    };
    SetTitle(Text(0x0021005E).c_str());
    for (const Row &r : labels) {
        SetLabelText(r.id, Text(r.item).c_str());
        SetWidgetFont(r.id, "Sans", 9, 0);
    }
    // These stay empty when no key is held, and are still written to the labels below, which wipes
    // what an earlier key left there.
    std::string status, serial, retries;
    if (m_pDevice) {
        status = Text(m_pDevice->IsDisconnected() == 1 ? 0x00210064 : 0x00210063);
        // Zeroed so that a GetSn that writes nothing shows as an empty serial number.
        char sn[128] = {0};
        m_pDevice->GetSn(sn, sizeof sn);
        serial = sn;
        u32 remaining = 0;
        // The counter is shown only when the read succeeds. A failure leaves the field blank,
        // since a 0 would look like a blocked PIN.
        if (m_pDevice->GetPinInfo(1, nullptr, &remaining, nullptr) == KO_R_OK)
            retries = std::to_string(remaining);
    }
    const std::pair<const char *, std::string> values[] = {
        {"USBKEY_STATUS_TEXT", status},
        {"USBKEY_SERIAL_NUM_TEXT", serial},
        {"PIN_REMAINDER_TEXT", retries},
        {"USBKEY_MODEL_NUM_TEXT", Text(0x00210069)},
        {"MANAGER_TOOL_VERSION_TEXT", Text(0x0001000D)},
        {"SYS_VERSION_TEXT", m_os},
    };
    for (const auto &v : values) {
        SetLabelText(v.first, v.second.c_str());
        SetWidgetFont(v.first, "Sans", 9, 0);
    }
}
