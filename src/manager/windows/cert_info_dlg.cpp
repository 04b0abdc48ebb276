/*
 * Carries a key's removal from the event thread to the GTK thread for the detail windows, and
 * shows one certificate's names and validity. The event side touches only atomics and queues an
 * idle call; OnRemoved then hides the window and drops the certificate. For the certificate
 * window, RsetCert must come before OnInit, which reads and parses the certificate, fills the text
 * members and draws the table from them. Selecting a row later copies the longer text from those
 * same members.
 */
#include <stdio.h>
#include <string.h>

#include "detail_windows.h"

using namespace vorelin;

#define WIN_LOG(level, ...) KoLogEx((level), __FILE__, __LINE__, __VA_ARGS__)

/* ---- What the detail windows share ---- */

CDetailWindow::CDetailWindow(int index, IConfig *config, GtkWindow *parent)
    : CWindow(index, parent), CMainToolManager(config), m_pConfig(config)
{
    if (m_pConfig)
        m_pConfig->AddRef();
}

CDetailWindow::~CDetailWindow()
{
    if (m_pConfig)
        m_pConfig->Release();
}

std::string CDetailWindow::Text(u32 id)
{
    char text[1024] = {0};
    if (!m_pConfig || m_pConfig->GetString(id, text, sizeof text) != KO_R_OK)
        return std::string();
    return text;
}

u32 CDetailWindow::HandleEvent(EnDeviceEventTag tag, ICryptDevice *device)
{
    // The handler owns the reference that comes with the event and gives it back below on each
    // path with a device, whether or not the removal concerns this window.
    if (!device)
        return KO_R_OK;
    if (tag == DEVICE_EVENT_REMOVE && ConcernsRemoval(device->GetObjedtId())) {
        // The window and what it holds belong to the GTK thread.
        m_removed = 1;
        // The flag is set before the idle call is queued, so the call is sure to find it.
        g_idle_add(ApplyRemoval, this);
    }
    device->Release();
    return KO_R_OK;
}

gboolean CDetailWindow::ApplyRemoval(gpointer self)
{
    CDetailWindow *w = static_cast<CDetailWindow *>(self);
    // exchange reads and clears in one step: when two removals queue two idle calls before either
    // runs, OnRemoved runs once and the second call finds 0.
    if (w->m_removed.exchange(0))
        w->OnRemoved();
    // FALSE takes the idle source off the main loop; TRUE would run it again and again.
    return FALSE;
}

/* ---- Certificate details ---- */

CertInfoDlg::CertInfoDlg(IConfig *config, GtkWindow *parent)
    : CDetailWindow(KO_LAYOUT_CERT_INFO, config, parent)
{
    memset(&m_blkCert, 0, sizeof m_blkCert);
    m_szSubjectDn[0] = m_szIssuerDn[0] = m_szSubjectCn[0] = m_szIssuerCn[0] = '\0';
    m_szFrom[0] = m_szTo[0] = '\0';
}

CertInfoDlg::~CertInfoDlg() { ReleaseCert(); }

void CertInfoDlg::ReleaseCert()
{
    if (m_pCert)
        m_pCert->Release();
    m_pCert = nullptr;
    m_heldId = 0;
}

int CertInfoDlg::Create(int index, GtkWindow *parent)
{
    if (m_built)
        return 1;
    if (!CWindow::Create(index, parent))
        return 0;
    SetTitle("CERT");
    SetWidgetFont("TABLE_LABEL_COMMON", "Sans", 9, 0);
    SetWidgetFont("TABLE_LABEL_DETAIL", "Sans", 9, 0);
    // The configured text is the file name of the logo, looked up under res/.
    SetImageFromFile("CERT_LOGO", ("res/" + Text(0x00210016)).c_str());
    if (!m_table.CreatKVTable(m_builder, "TREE_VIEW_CERT_INFO", nullptr))
        return 0;
    for (const char *id : {"ISSURE_LABEL", "SUBJECT_LABEL", "VALIDITY_LABEL", "ISSURE_LABEL_TEXT",
                           "SUBJECT_LABEL_TEXT", "VALIDITY_LABEL_TEXT", "FRAM_TREE_VIEW_LABEL",
                           "FRAM_TEXT_VIEW_LABEL"})
        SetWidgetFont(id, "Sans", 9, 0);
    SetWidgetFont("TREE_VIEW_CERT_INFO", "Sans", 8, 0);
    SetWidgetFont("TEXT_VIEW_TEXT", "Sans", 8, 0);
    m_table.SetSelectedChangeEnvent(G_CALLBACK(RefreshText), this);
    return 1;
}

void CertInfoDlg::RsetCert(ICert *cert)
{
    // The old certificate goes first. A caller passing the one already held must have a reference
    // of its own, or it could be deleted here before the AddRef.
    ReleaseCert();
    m_pCert = cert;
    if (m_pCert) {
        m_pCert->AddRef();
        // This is the certificate's own id, not that of its key. It cannot be matched with a
        // removed device, so ConcernsRemoval tests it only against 0.
        m_heldId = m_pCert->GetObjedtId();
    }
}

int CertInfoDlg::OnInit()
{
    memset(&m_blkCert, 0, sizeof m_blkCert);
    SetNoteBookPage("NOTE_BOOK", 0);
    if (!m_pCert)
        return 0;
    m_der.assign(10240, 0);
    // Goes in as the room in the buffer and comes back as the certificate's real length, which the
    // parser needs.
    u32 length = static_cast<u32>(m_der.size());
    if (m_pCert->GetCertData(m_der.data(), &length) != KO_R_OK ||
        KoCertParse(m_der.data(), length, nullptr, 1, &m_blkCert) != KO_R_OK)
        return 0;
    GetCertInfo();
    RenewUI();
    return 1;
}

int CertInfoDlg::DoDelete()
{
    ReleaseCert();
    gtk_widget_hide(m_window);
    return 1;
}

bool CertInfoDlg::ConcernsRemoval(u32)
{
    return m_heldId != 0; // any key's removal closes it
}

void CertInfoDlg::OnRemoved()
{
    g_print("CertInfoDlg::HandleEvent remove\n");
    // The certificate can be set before the window is first built, so a removal may find no widget
    // to hide.
    if (m_window)
        gtk_widget_hide(m_window);
    ReleaseCert();
}

// Cuts the DN in place at the comma after the name. "CN=Alice,O=Org" gives "Alice" and leaves the
// DN as "CN=Alice". Without a comma the name runs to the end of the text.
u32 CertInfoDlg::GetCn(char *dn, char *out, size_t size)
{
    char *cn = strstr(dn, "CN=");
    if (!cn)
        return KO_FAIL(KO_R_NOT_FOUND);
    cn += 3;
    char *comma = strchr(cn, ',');
    if (comma)
        *comma = '\0';
    const size_t n = strlen(cn);
    // n equal to size is refused too, because the terminator needs a byte of its own.
    if (n >= size)
        return KO_FAIL(KO_R_BUFFER_TOO_SMALL);
    memcpy(out, cn, n + 1);
    return KO_R_OK;
}

u32 CertInfoDlg::GetCertInfo()
{
    struct Name {
        const u8 *der;
        u32 length;
        char *dn;
        char *cn;
    };
    const Name names[] = {
        {m_blkCert.m_pu1Subject, m_blkCert.m_u4SubjectLen, m_szSubjectDn, m_szSubjectCn},
        {m_blkCert.m_pu1Issuer, m_blkCert.m_u4IssuerLen, m_szIssuerDn, m_szIssuerCn},
    };
    // All four names are emptied first: if the subject fails, the issuer shows blank and not the
    // name from the certificate shown before.
    m_szSubjectDn[0] = m_szSubjectCn[0] = m_szIssuerDn[0] = m_szIssuerCn[0] = '\0';
    for (const Name &n : names) {
        u32 size = 4096;
        KO_TRY(KoCertParseDn(n.der, n.length, n.dn, &size));
        // 4095 is the last index of the DN buffers, so GetCn's string searches stay inside them.
        // The literal must follow the array sizes in the class.
        n.dn[4095] = '\0';
        KO_TRY(GetCn(n.dn, n.cn, 4096));
    }
    m_szFrom[0] = m_szTo[0] = '\0';
    m_nDaysLeft = 0;
    KO_TRY(m_pCert->GetDateInfo(&m_nDaysLeft, m_szFrom, sizeof m_szFrom, m_szTo, sizeof m_szTo));
    return KO_R_OK;
}

std::string CertInfoDlg::ValidityText() const
{
    char text[128];
    // Cuts year, month and day out of texts such as "20240131" and "20250131", giving
    // "2024/01/31-2025/01/31". The length tests keep the pointers from going past the end of a
    // short or empty date, whose parts then come out blank.
    snprintf(text, sizeof text, "%.4s/%.2s/%.2s-%.4s/%.2s/%.2s", m_szFrom,
             strlen(m_szFrom) >= 4 ? m_szFrom + 4 : "", strlen(m_szFrom) >= 6 ? m_szFrom + 6 : "",
             m_szTo, strlen(m_szTo) >= 4 ? m_szTo + 4 : "", strlen(m_szTo) >= 6 ? m_szTo + 6 : "");
    return text;
}

void CertInfoDlg::AddRow(const char *key, const char *value)
{
    GtkTreeIter row;
    m_table.InsertItemKV(nullptr, &row, "res/DEV.ico", key, value);
}

void CertInfoDlg::RenewUI()
{
    m_table.DeleteAllItems();
    AddRow("Version", "V3");
    SetLabelText("SUBJECT_LABEL_TEXT", m_szSubjectCn);
    AddRow("Subject", m_szSubjectCn);
    SetLabelText("ISSURE_LABEL_TEXT", m_szIssuerCn);
    AddRow("Issure", m_szIssuerCn);
    const std::string validity = ValidityText();
    SetLabelText("VALIDITY_LABEL_TEXT", validity.c_str());
    AddRow("Validity", validity.c_str());
}

void CertInfoDlg::RefreshText(GtkTreeSelection *, gpointer self)
{
    CertInfoDlg *w = static_cast<CertInfoDlg *>(self);
    GtkTreeIter row;
    char key[100] = {0};
    // Also reached when the selection has just been emptied; then there is no row and the text
    // stays as it is.
    if (!w->m_table.GetSelectedIter(&row) || !w->m_table.GetTextData(&row, 1, key, sizeof key))
        return;
    std::string text;
    // The keys are matched by their exact text, so they must stay the same as those RenewUI adds,
    // "Issure" included.
    if (strcmp(key, "Version") == 0) {
        text = "V3";
    } else if (strcmp(key, "Subject") == 0) {
        text = w->m_szSubjectDn;
    } else if (strcmp(key, "Issure") == 0) {
        text = w->m_szIssuerDn;
    } else if (strcmp(key, "Validity") == 0) {
        char days[64];
        snprintf(days, sizeof days, "\nleft day:%dday", w->m_nDaysLeft);
        text = "Validity:" + w->ValidityText() + days;
    } else {
        return;
    }
    w->SetTextData("TEXT_VIEW_TEXT", text.c_str(), static_cast<int>(text.size()));
}
