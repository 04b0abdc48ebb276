/* The PIN dialogs: verify, new PIN (entered twice), change PIN (with the
 * forced form), unblock, and change label. Each writes its answer fields
 * into its copy of the request on OK; entries are emptied before the window
 * goes, and GTK zeroes an entry's text when it is deleted. */
#include <string.h>

#include "gtk_dialog_base.h"
#include "gtk_dialogs.h"
#include "ko/runtime.h"
#include "ko/wipe.h"
#include "pin_validater.h"

namespace {

// Item numbers in the configuration store, fetched with Text(). kTipsItem fills the tips line of
// the verify, new PIN, change and unblock dialogs; kPinPosItem labels the PIN entry in verify and
// change label.
constexpr u32 kTipsItem = 0x0021007E;
constexpr u32 kPinPosItem = 0x0021007F;

// Gives the entry limit in characters: 0 and values over 32 become 32, so 40 gives 32 and 8 stays
// 8. The 0 must not go through as it is, because gtk_entry_set_max_length() takes 0 as no limit.
u32 PinMax(u32 requested) { return requested == 0 || requested > 32 ? 32 : requested; }

/* Copies an entry into a fixed text field and gives its byte length. */
u32 CopyField(char *field, u32 size, const char *text)
{
    const u32 len = static_cast<u32>(strlen(text));
    // Clearing the whole field first removes what a longer earlier value left behind and supplies
    // the terminator: at most size - 1 bytes are copied, so the last byte stays zero. With size 8
    // and a text of 10 bytes, 7 are copied.
    KoMemSet(field, 0, size);
    KoMemCopy(field, size, text, len < size ? len : size - 1);
    return len;
}

void AlignRight(GtkWidget *label)
{
    // Get() gives null for a widget the layout lacks; a missing caption does not fail the dialog.
    if (label)
        gtk_misc_set_alignment(GTK_MISC(label), 1.0f, 0.5f);
}

// Common steps of the PIN dialogs. A subclass's Build() has to call SetupEntries() before
// FinishBuild(), and its OnOk() copies the entries into m_blk under m_blkLock, then ends in
// Finalize() or Refuse() with that lock released.
class PinDialog : public GtkDialogBase {
public:
    using GtkDialogBase::GtkDialogBase;

protected:
    /* Reads entry i into a wiped-on-exit buffer and hands it to use. */
    template <class Use>
    void WithEntry(size_t i, Use &&use)
    {
        // The longest limit set by these dialogs is the label's 64 characters, and its rule lets
        // in only ASCII, so such a text fits with its terminator.
        char text[80] = {};
        ko::WipeOnExit wipe(text, sizeof text);
        KoStrCopy(text, sizeof text, EntryText(i).c_str());
        // The pointer is good only during this call, so use must copy what it wants to keep. To
        // have several entries at hand at once, the calls are nested.
        use(static_cast<const char *>(text));
    }
    void ClearAll()
    {
        for (size_t i = 0; i < m_entries.size(); ++i)
            ClearEntry(i);
    }
    void Finalize()
    {
        // Emptying comes first: Accept() destroys the window and the entries with it.
        ClearAll();
        Accept();
    }
    /* A refused new PIN: the judgement's message, the entries from first on
     * emptied and the first of them focused; the dialog stays open. */
    void Refuse(EnValidateResult r, size_t first)
    {
        char msg[1024];
        ValidateResultToMsgString(r, msg, sizeof msg, m_config.get());
        SetLabel(m_error, msg);
        // Change PIN passes 1, so the old PIN stays typed; the new PIN dialog passes 0 and both
        // entries are emptied.
        for (size_t i = first; i < m_entries.size(); ++i)
            ClearEntry(i);
        if (first < m_entries.size() && m_entries[first])
            gtk_widget_grab_focus(m_entries[first]);
    }
    // Place for the refusal message. It stays null in the dialogs that never call Refuse():
    // verify, unblock and change label.
    GtkWidget *m_error = nullptr;

    /* Buttons, fonts, the first entry focused, counts shown; false when an
     * entry is missing from the layout. */
    bool FinishBuild(GtkBuilder *b, const char *okId, const char *cancelId, bool focusFirst)
    {
        // The order matters: ConnectButtons() stores m_ok and m_cancel, which StyleButtons() and
        // OnTimer() read, and it sets the button texts before StyleButtons() gives their labels
        // the font.
        ConnectButtons(Get(b, okId), Get(b, cancelId));
        StyleButtons();
        if (focusFirst && !m_entries.empty() && m_entries[0])
            gtk_widget_grab_focus(m_entries[0]);
        // Run once by hand so that the count labels and the state of OK are right when the window
        // appears, not one timer period (50 ms) later.
        OnTimer();
        // A false result makes run() destroy the window unshown and return a failure, so OnOk()
        // never meets a null entry.
        for (GtkWidget *e : m_entries)
            if (!e)
                return false;
        return true;
    }
    /* OK with two entries long enough: write hands both texts to the answer. */
    template <class Write>
    void AcceptTwo(Write &&write)
    {
        if (!EntriesReachMinimum())
            return;
        // Nesting keeps both buffers alive while write runs. m_blkLock is held only for the copy
        // and is free again before Finalize(), because Accept() locks the same mutex, which is not
        // recursive, and would otherwise hang.
        WithEntry(0, [&](const char *first) {
            WithEntry(1, [&](const char *second) {
                std::lock_guard<std::mutex> lock(m_blkLock);
                write(first, second);
            });
        });
        Finalize();
    }
    void Labels(GtkBuilder *b, std::initializer_list<std::pair<const char *, u32>> rows)
    {
        // An id missing from the layout costs only log lines: SetLabel() and SetWidgetFont() both
        // take a null widget.
        for (auto &r : rows) {
            GtkWidget *l = Get(b, r.first);
            SetLabel(l, Text(r.second));
            SetWidgetFont(l, "Sans", 9, 0);
        }
    }
};

// Asks for one PIN and hands it on without judging it: only the character rule and the minimum
// length are applied here.
class GUIverify : public PinDialog {
public:
    using PinDialog::PinDialog;

protected:
    bool Build(GtkBuilder *b) override
    {
        const BlkUiPinTag &p = m_blk.unUiData.blkPin;
        SetTitle(Text(p.u4PinType == 2 ? 0x00210106 : 0x0021007A));
        LoadImage(b, "verify_image", "Logo_Long.bmp", 0, 0);
        // The two flags after the rule are the paste guard and the hidden text, in the order of
        // EntryLayout; the two numbers after them are the longest and the shortest length.
        SetupEntries(b, {{"verify_pin", "verify_inputtips", EntryRule::Plain, true, true,
                          PinMax(p.u4MaxLen), p.u4MinLen}});
        Labels(b, {{"verify_tips", kTipsItem}, {"verify_pos", kPinPosItem}});
        return FinishBuild(b, "verify_idok", "verify_idcancle", false);
    }
    void OnOk() override
    {
        // Tested here although OK is greyed while the entry is too short: Enter in the entry also
        // leads here, and the button's state can be one timer period old.
        if (!EntriesReachMinimum())
            return;
        WithEntry(0, [&](const char *pin) {
            std::lock_guard<std::mutex> lock(m_blkLock);
            BlkUiPinTag &p = m_blk.unUiData.blkPin;
            p.u4PinLen = CopyField(p.szPin, UI_PIN_TEXT, pin);
        });
        Finalize();
    }
};

/* New PIN twice; a mismatch or a PIN equal to the old one keeps the dialog
 * open with the message. */
class GUIgetpinconfirm : public PinDialog {
public:
    using PinDialog::PinDialog;

protected:
    bool Build(GtkBuilder *b) override
    {
        const BlkUiPinTag &p = m_blk.unUiData.blkPin;
        m_error = Get(b, "getpinconfirm_error_tips");
        SetTitle(Text(p.u4PinType == 2 ? 0x00210106 : 0x0021007A));
        LoadImage(b, "getpinconfirm_image", "Logo_Long.bmp", 0, 0);
        const u32 max = PinMax(p.u4MaxLen);
        // Both entries share rule and limits, so whatever can be typed in the first can be
        // repeated in the second. Wide lets in punctuation besides letters and digits.
        SetupEntries(b, {{"getpinconfirm_pin", "getpinconfirm_pin_count", EntryRule::Wide, true,
                          true, max, p.u4MinLen},
                         {"getpinconfirm_pin_confirm", "getpinconfirm_confirm_count",
                          EntryRule::Wide, true, true, max, p.u4MinLen}});
        Labels(b, {{"getpinconfirm_stc_tips", kTipsItem},
                   {"getpinconfirm_pos1", 0x00210082},
                   {"getpinconfirm_pos2", 0x00210084}});
        AlignRight(Get(b, "getpinconfirm_pos1"));
        AlignRight(Get(b, "getpinconfirm_pos2"));
        return FinishBuild(b, "getpinconfirm_idok", "getpinconfirm_idcancle", false);
    }
    void OnOk() override
    {
        if (!EntriesReachMinimum())
            return;
        bool refused = false;
        EnValidateResult r = VALIDATE_OK;
        // The outcome is carried out of the lambdas in r and refused, so that Refuse() or
        // Finalize() runs after both buffers are wiped and m_blkLock is released.
        WithEntry(0, [&](const char *pin) {
            WithEntry(1, [&](const char *confirm) {
                r = CPinValidater().Validate("", pin, confirm);
                // Only these two results keep the dialog open. Another one, such as
                // VALIDATE_ONLY_DIGITS_OR_LETTERS, lets the PIN through; the configuration
                // switches that GUIchangepin reads are not consulted here.
                refused = r == VALIDATE_MISMATCH || r == VALIDATE_SAME_AS_OLD;
                if (refused)
                    return;
                std::lock_guard<std::mutex> lock(m_blkLock);
                BlkUiPinTag &p = m_blk.unUiData.blkPin;
                p.u4PinLen = CopyField(p.szPin, UI_PIN_TEXT, pin);
            });
        });
        if (refused)
            Refuse(r, 0);
        else
            Finalize();
    }
};

// Old PIN, new PIN and its repeat sit at indices 0, 1 and 2. OnOk() reads them by index and
// Refuse(r, 1) empties the last two, so the order of the rows given to SetupEntries() must stay.
class GUIchangepin : public PinDialog {
public:
    using PinDialog::PinDialog;

protected:
    bool Forced() const { return Cmd() == UI_CMD_CHANGE_PIN_FORCED; }
    bool Build(GtkBuilder *b) override
    {
        const BlkUiChangePinTag &p = m_blk.unUiData.blkChangePin;
        m_error = Get(b, "changepin_error_tips");
        SetTitle(Text(p.u4PinType == 2 ? 0x0021007D : 0x0021007C));
        LoadImage(b, "changepin_image", "Logo_Long.bmp", 0, 0);
        const u32 max = PinMax(p.u4MaxLen);
        SetupEntries(b, {{"changepin_oldpin", "changepin_count_old", EntryRule::Plain, true, true,
                          max, p.u4MinLen},
                         {"changepin_newpin", "changepin_count_new", EntryRule::Plain, true, true,
                          max, p.u4MinLen},
                         {"changepin_confirm", "changepin_count_confirm", EntryRule::Plain, true,
                          true, max, p.u4MinLen}});
        Labels(b, {{"changepin_tips", kTipsItem},
                   {"changepin_old_pos", 0x00210081},
                   {"changepin_new_pos", 0x00210082},
                   {"changepin_confirm_pos", 0x00210084}});
        for (const char *id : {"changepin_old_pos", "changepin_new_pos", "changepin_confirm_pos"})
            AlignRight(Get(b, id));
        const bool built = FinishBuild(b, "changepin_idok", "changepin_idcancle", true);
        // This has to follow FinishBuild(), where ConnectButtons() sets m_cancel. The button stays
        // hidden because run() calls gtk_widget_show() on the window alone, not
        // gtk_widget_show_all().
        if (Forced()) {
            if (m_counts[0])
                gtk_widget_set_sensitive(m_counts[0], FALSE);
            if (m_cancel)
                gtk_widget_hide(m_cancel);
            gtk_window_set_deletable(GTK_WINDOW(m_window), FALSE);
        }
        return built;
    }
    void OnOk() override
    {
        if (!EntriesReachMinimum())
            return;
        const u32 allowOneClass = m_config->GetU4(KO_CFG_ID_PIN_ALLOW_SINGLE_CLASS, 0);
        const u32 allowWeak = m_config->GetU4(KO_CFG_ID_PIN_ALLOW_WEAK, 0);
        bool refused = false;
        EnValidateResult r = VALIDATE_OK;
        WithEntry(0, [&](const char *oldPin) {
            WithEntry(1, [&](const char *newPin) {
                WithEntry(2, [&](const char *confirm) {
                    r = CPinValidater().Validate(oldPin, newPin, confirm);
                    // With allowWeak 0 every result but VALIDATE_OK is refused; a mismatch or the
                    // old PIN again is refused even with allowWeak set. allowOneClass counts only
                    // when allowWeak is nonzero: with allowWeak 1, VALIDATE_ONLY_DIGITS_OR_LETTERS
                    // is refused while allowOneClass is 0 and accepted when it is 1.
                    refused =
                        r != VALIDATE_OK &&
                        (r == VALIDATE_MISMATCH || r == VALIDATE_SAME_AS_OLD || allowWeak == 0 ||
                         (allowOneClass == 0 && r == VALIDATE_ONLY_DIGITS_OR_LETTERS));
                    if (refused)
                        return;
                    // Both PINs are written under one lock, so a reader that takes m_blkLock
                    // cannot see the old one without the new one.
                    std::lock_guard<std::mutex> lock(m_blkLock);
                    BlkUiChangePinTag &p = m_blk.unUiData.blkChangePin;
                    p.u4OldPinLen = CopyField(p.szOldPin, UI_PIN_TEXT, oldPin);
                    p.u4NewPinLen = CopyField(p.szNewPin, UI_PIN_TEXT, newPin);
                });
            });
        });
        if (refused)
            Refuse(r, 1);
        else
            Finalize();
    }
};

// The row order in Build() must match the parameters in OnOk(): index 0 goes to szSoPin, index 1
// to szNewPin. The new PIN is asked for once, with no repeat and no CPinValidater call.
class GUIunblock : public PinDialog {
public:
    using PinDialog::PinDialog;

protected:
    bool Build(GtkBuilder *b) override
    {
        const BlkUiUnblockTag &p = m_blk.unUiData.blkUnblock;
        SetTitle(Text(0x0021007B));
        LoadImage(b, "unblock_image", "Logo_Long.bmp", 0, 0);
        const u32 max = PinMax(p.u4MaxLen);
        SetupEntries(b, {{"unblock_so_pin", "unblock_count_tip_so", EntryRule::Plain, true, true,
                          max, p.u4MinLen},
                         {"unblock_usr_pin", "unblock_count_tip_usr", EntryRule::Plain, true, true,
                          max, p.u4MinLen}});
        Labels(b, {{"unblock_stc_tips", kTipsItem},
                   {"unblock_stc_pos1", 0x00210080},
                   {"unblock_stc_pos2", 0x00210083}});
        AlignRight(Get(b, "unblock_stc_pos1"));
        AlignRight(Get(b, "unblock_stc_pos2"));
        return FinishBuild(b, "unblock_idok", "unblock_idcancle", true);
    }
    void OnOk() override
    {
        AcceptTwo([&](const char *so, const char *user) {
            BlkUiUnblockTag &p = m_blk.unUiData.blkUnblock;
            p.u4SoPinLen = CopyField(p.szSoPin, UI_PIN_TEXT, so);
            p.u4NewPinLen = CopyField(p.szNewPin, UI_PIN_TEXT, user);
        });
    }
};

// Takes a new label and, when the request gives PIN limits, a PIN. Both entries are set up in
// either case, because AcceptTwo() reads index 0 and index 1.
class GUIchangelabel : public PinDialog {
public:
    using PinDialog::PinDialog;

protected:
    bool Build(GtkBuilder *b) override
    {
        const BlkUiChangeLabelTag &p = m_blk.unUiData.blkChangeLabel;
        // One nonzero limit is enough to ask for the PIN: minimum 0 with maximum 8 asks, 0 with 0
        // does not.
        m_pinAsked = p.u4PinMinLen != 0 || p.u4PinMaxLen != 0;
        SetTitle(Text(0x00210099));
        LoadImage(b, "changelabel_image", "Logo_Long.bmp", 0, 0);
        // Same treatment as in PinMax(), with 64 as the ceiling: 0 and 100 both give 64, 20 stays
        // 20.
        const u32 labelMax = p.u4LabelMaxLen == 0 || p.u4LabelMaxLen > 64 ? 64 : p.u4LabelMaxLen;
        // The label is shown in clear, without paste guard or count label, and its rule also takes
        // a question mark.
        SetupEntries(b, {{"changelabel_newname", nullptr, EntryRule::WideWithQuestion, false, false,
                          labelMax, p.u4LabelMinLen},
                         {"changelabel_pin", "changelabel_count", EntryRule::Free, true, true,
                          PinMax(p.u4PinMaxLen), p.u4PinMinLen}});
        Labels(b, {{"changelabel_pos1", 0x0021009A}});
        GtkWidget *pos1 = Get(b, "changelabel_pos1");
        GtkWidget *pos2 = Get(b, "changelabel_pos2");
        AlignRight(pos1);
        AlignRight(pos2);
        if (m_pinAsked) {
            SetLabel(pos2, Text(kPinPosItem));
            SetWidgetFont(pos2, "Sans", 9, 0);
        } else {
            // Without a PIN the second entry is hidden but still exists with minimum 0, so
            // EntriesReachMinimum() does not wait for it and OnOk() copies an empty PIN of length
            // 0.
            for (GtkWidget *w : {pos2, m_entries[1], m_counts[1]})
                if (w)
                    gtk_widget_hide(w);
            // The label row moves to y 128, caption at x 65 and entry at x 144. gtk_fixed_move()
            // needs both to be direct children of this container, so the layout has to keep them
            // there.
            GtkWidget *fixed = Get(b, "changelabel_fixed");
            if (fixed && pos1 && m_entries[0]) {
                gtk_fixed_move(GTK_FIXED(fixed), pos1, 65, 128);
                gtk_fixed_move(GTK_FIXED(fixed), m_entries[0], 144, 128);
            }
        }
        return FinishBuild(b, "changelabel_idok", "changelabel_idcancle", true);
    }
    void OnOk() override
    {
        AcceptTwo([&](const char *label, const char *pin) {
            BlkUiChangeLabelTag &p = m_blk.unUiData.blkChangeLabel;
            p.u4LabelLen = CopyField(p.szLabel, UI_LABEL_TEXT, label);
            p.u4PinLen = CopyField(p.szPin, UI_PIN_TEXT, pin);
            KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "label = %s", p.szLabel);
        });
    }

private:
    bool m_pinAsked = false;
};

} // namespace

// The caller owns the returned dialog. config moves into it, or is freed on return when the
// command is unknown and the result is null. Both change commands get GUIchangepin, which tells
// them apart through Cmd().
GUIBase *CreatePinDialog(const tagBlkUiParam *request, std::unique_ptr<CConfig> config)
{
    // The last two numbers of a frame are the delay before the dialog is shown and the timer
    // period, both in milliseconds.
    static const DialogFrame verify{"GUIverify", "verify.glade", "verify_window", 0, 50};
    static const DialogFrame getPin{"GUIgetpinconfirm", "getpinconfirm.glade",
                                    "getpinconfirm_window", 0, 50};
    static const DialogFrame changePin{"GUIchangepin", "changepin.glade", "changepin_window", 0,
                                       50};
    // The one frame here with a delay: run() sleeps 500 ms before it even queues for the screen.
    static const DialogFrame unblock{"GUIunblock", "unblock.glade", "unblock_window", 500, 50};
    static const DialogFrame label{"GUIchangelabel", "changelabel.glade", "changelabel_window", 0,
                                   50};
    switch (request->blkHeader.enUiCmdType) {
    case UI_CMD_VERIFY_PIN:
        return new GUIverify(request, std::move(config), verify);
    case UI_CMD_GET_PIN:
        return new GUIgetpinconfirm(request, std::move(config), getPin);
    case UI_CMD_CHANGE_PIN:
    case UI_CMD_CHANGE_PIN_FORCED:
        return new GUIchangepin(request, std::move(config), changePin);
    case UI_CMD_UNBLOCK_PIN:
        return new GUIunblock(request, std::move(config), unblock);
    case UI_CMD_CHANGE_LABEL:
        return new GUIchangelabel(request, std::move(config), label);
    default:
        return nullptr;
    }
}
