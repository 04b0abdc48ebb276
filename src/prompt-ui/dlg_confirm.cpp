/* The press-the-key confirmation window: a tip, a picture of the key and a
 * countdown; no buttons, ended by the middleware (or closed by the user when
 * the request allows it); fingerprint tips change on updates. */
#include <string.h>

#include "gtk_dialog_base.h"
#include "gtk_dialogs.h"
#include "ko/runtime.h"
#include "message_text.h"

namespace {

constexpr u32 kCountdownItem = 0x00210077;
constexpr u32 kFpFailed = 0xE06163CF;

struct TipText {
    u32 type;
    u32 item;
    bool format;
};

const TipText kTips[] = {
    {1, 0x00210070, false},  {2, 0x00210072, false}, {3, 0x0021006F, true},
    {4, 0x0021006D, true},   {5, 0x00210073, false}, {6, 0x00210078, true},
    {7, 0x00210074, false},  {8, 0x00010044, true},  {9, 0x00210075, false},
    {10, 0x00210076, false}, {11, 0x0021006E, true}, {12, 0x00210079, false},
};

/* The fingerprint hint of a card status, 0 when it selects none. */
u32 FingerprintItem(u32 status)
{
    switch (status & 0xFF) {
    case 0xEA:
        return 0x00210123;
    case 0xEB:
        return 0x00210124;
    case 0xEE:
        return 0x00210125;
    case 0xEF:
        return 0x00210126;
    default:
        return 0;
    }
}

class GUIconfirm : public GtkDialogBase {
public:
    using GtkDialogBase::GtkDialogBase;

    u32 update(const void *data, u32 length) override
    {
        u32 type = 0, status = 0;
        {
            std::lock_guard<std::mutex> lock(m_blkLock);
            const u32 keepRes = m_blk.blkHeader.enRes;
            KoMemCopy(&m_blk, sizeof m_blk, data, length < sizeof m_blk ? length : sizeof m_blk);
            m_blk.blkHeader.enRes = keepRes;
            type = m_blk.unUiData.blkConfirmTip.enCTT;
            status = m_blk.unUiData.blkConfirmTip.u4Status;
            if (type == 15 || type == 16)
                m_countdown.Restart(m_blk.unUiData.blkConfirmTip.u4Countdown);
        }
        if (type != 15 && type != 16)
            return KO_R_OK;
        u32 item = FingerprintItem(status);
        if (!item && status == kFpFailed)
            item = 0x00010056;
        if (!item)
            return KO_R_OK;
        const std::string text = Text(item);
        gdk_threads_enter();
        if (OnScreen()) // a closed window's labels are gone with it
            SetLabel(m_tips, text);
        gdk_threads_leave();
        return KO_R_OK;
    }

protected:
    bool Build(GtkBuilder *b) override
    {
        const BlkUiConfirmTipTag &t = m_blk.unUiData.blkConfirmTip;
        m_tips = Get(b, "confirm_tips");
        m_remain = Get(b, "confirm_remaincounts");
        if (!m_tips || !m_remain)
            return false;
        LoadImage(b, "confirm_image1", "Logo_Long.bmp", 0, 0);
        const int width = gtk_label_get_width_chars(GTK_LABEL(m_tips));
        gtk_label_set_justify(GTK_LABEL(m_tips), GTK_JUSTIFY_CENTER);
        gtk_misc_set_alignment(GTK_MISC(m_tips), 0.5f, 0.5f);
        m_countdown.Start(t.u4Countdown);
        const std::string title = Text(0x0021006C);
        SetTitle(title);
        std::string tip = TipFor(t, title);
        if (!tip.empty()) {
            SetLabel(m_tips, tip);
            const bool wrap =
                t.enCTT == 1 ? tip.size() > 99 : width >= 0 && static_cast<int>(tip.size()) > width;
            gtk_label_set_line_wrap(GTK_LABEL(m_tips), wrap);
        }
        const bool fingerprint = t.enCTT == 15 || t.enCTT == 16;
        LoadImage(b, "confirm_image2",
                  fingerprint ? "USBKey_Fingerprint_Confirm.gif" : "USBKey_Confirm.png", 200, 100);
        ShowCountdown();
        gtk_window_set_modal(GTK_WINDOW(m_window), TRUE);
        if (!t.u4Closable) {
            gtk_window_set_deletable(GTK_WINDOW(m_window), FALSE);
            // The hints above leave the close to the window manager, which
            // may offer it anyway (a key binding, a menu): the window
            // itself refuses it.
            g_signal_connect(m_window, "delete-event", G_CALLBACK(gtk_true), nullptr);
        }
        return true;
    }
    GdkWMFunction WmFunctions() const override
    {
        const bool closable = m_blk.unUiData.blkConfirmTip.u4Closable != 0;
        return static_cast<GdkWMFunction>(GDK_FUNC_MOVE | (closable ? GDK_FUNC_CLOSE : 0));
    }
    void OnTimer() override { ShowCountdown(); }
    /* This window is white, not the grey of the other dialogs. */
    void AfterShow() override
    {
        GdkColor white;
        gdk_color_parse("White", &white);
        gtk_widget_modify_bg(m_window, GTK_STATE_NORMAL, &white);
    }

private:
    /* Shows the remaining seconds, then counts one down (stopping at 0). */
    void ShowCountdown() { SetLabel(m_remain, Format(kCountdownItem, m_countdown.Next())); }
    std::string TipFor(const BlkUiConfirmTipTag &t, const std::string &title)
    {
        if (t.enCTT == 15) {
            const u32 item = FingerprintItem(t.u4Status);
            return Text(item ? item : 0x00210121);
        }
        if (t.enCTT == 16) {
            std::string tip;
            if (t.u4RetryCount == 1 || t.u4RetryCount == 2)
                tip = Text(0x00210120) + std::to_string(t.u4RetryCount) + "\n";
            return tip + Text(0x00210122);
        }
        for (const TipText &row : kTips) {
            if (row.type != t.enCTT)
                continue;
            char buffer[1024] = {};
            // A tip whose item is missing shows the title text.
            KoStrCopy(buffer, sizeof buffer, title.c_str());
            if (m_config)
                m_config->GetString(row.item, buffer, sizeof buffer);
            return row.format ? FormatConfigured(buffer, t.u4Status) : std::string(buffer);
        }
        return "";
    }

    GtkWidget *m_tips = nullptr;
    GtkWidget *m_remain = nullptr;
    Countdown m_countdown;
};

} // namespace

GUIBase *CreateConfirmDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config)
{
    static const DialogFrame frame{"GUIconfirm", "confirm.glade", "confirm_window", 500, 1000};
    return new GUIconfirm(request, std::move(config), frame);
}
