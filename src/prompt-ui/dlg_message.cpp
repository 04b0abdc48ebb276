/* The message box: a configured text with OK, or Yes and No. */
#include "gtk_dialog_base.h"
#include "gtk_dialogs.h"
#include "ko/runtime.h"
#include "message_text.h"

namespace {

// Shows a message box and writes the user's choice into the request block. Build gets the text and
// layout from ParseMessage and keeps the layout in m_layout; OnOk and BeforeCancel read it later
// to pick u4Answer. With Yes and No the answer is 1 or 2, with a lone OK it is 0, apart from one
// message id.
class GUImessage : public GtkDialogBase {
public:
    using GtkDialogBase::GtkDialogBase;

protected:
    bool Build(GtkBuilder *b) override
    {
        const BlkUiMsgTag &m = m_blk.unUiData.blkMsg;
        GtkWidget *tips = Get(b, "message_tips");
        if (!tips)
            return false;
        SetTitle(Text(0x0021009C));
        ConnectButtons(Get(b, "message_idok"), Get(b, "message_idcancle"));
        const MessageChoice choice = ParseMessage(m.u4MsgId, m.u4Param, m_config.get());
        m_layout = choice.layout;
        SetLabel(tips, choice.text);
        SetWidgetFont(tips, "Sans", 9, 0);
        if (m_layout == MSG_LAYOUT_YES_NO) {
            if (m_ok)
                gtk_button_set_label(GTK_BUTTON(m_ok), Text(0x00210013).c_str());
            if (m_cancel)
                gtk_button_set_label(GTK_BUTTON(m_cancel), Text(0x00210014).c_str());
        } else {
            // With a lone OK the window manager is asked to drop the close button, and OK moves to
            // 117, 69 because its neighbour is hidden.
            gtk_window_set_deletable(GTK_WINDOW(m_window), FALSE);
            if (m_cancel)
                gtk_widget_hide(m_cancel);
            GtkWidget *fixed = Get(b, "message_fixed");
            if (fixed && m_ok)
                gtk_fixed_move(GTK_FIXED(fixed), m_ok, 117, 69);
        }
        StyleButtons();
        return true;
    }
    void OnOk() override
    {
        {
            std::lock_guard<std::mutex> lock(m_blkLock);
            BlkUiMsgTag &m = m_blk.unUiData.blkMsg;
            m.u4Answer = m_layout == MSG_LAYOUT_YES_NO ? 1 : 0;
            // Message 0xE06163CF with parameter 1 answers 1 in either layout, so this test must
            // follow the assignment above.
            if (m.u4Param == 1 && m.u4MsgId == 0xE06163CF)
                m.u4Answer = 1;
        }
        // The inner block has released m_blkLock by now, so Accept runs without it.
        Accept();
    }
    void BeforeCancel() override
    {
        std::lock_guard<std::mutex> lock(m_blkLock);
        m_blk.unUiData.blkMsg.u4Answer = m_layout == MSG_LAYOUT_YES_NO ? 2 : 0;
    }

private:
    u32 m_layout = MSG_LAYOUT_OK;
};

} // namespace

GUIBase *CreateMessageDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config)
{
    static const DialogFrame frame{"GUImessage", "message.glade", "message_window", 500, 0};
    return new GUImessage(request, std::move(config), frame);
}
