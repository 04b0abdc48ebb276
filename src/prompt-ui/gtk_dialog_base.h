/* The frame every GTK dialog shares: layout from res/ beside the program,
 * texts from the configuration store, one dialog on the screen at a time,
 * its own GTK loop on the thread that shows it, and the PIN entries with
 * their character rules, paste guard and count labels. */
#pragma once
#include <gtk/gtk.h>

#include <atomic>
#include <string>
#include <vector>

#include "ko/prompt_server.h"

/* Character rules of an entry. */
enum class EntryRule { Free, Plain, Wide, WideWithQuestion };

struct EntryLayout {
    const char *entryId;
    const char *countId; /* null: no count label */
    EntryRule rule;
    bool pasteGuard;
    bool hidden;
    u32 maxLen;
    u32 minLen;
};

/* What tells one dialog's frame from another's. */
struct DialogFrame {
    const char *className;
    const char *layout;
    const char *windowId;
    u32 delayMs; /* before the dialog is shown */
    u32 timerMs; /* period of its timer, 0 for none */
};

class GtkDialogBase : public GUIBase {
public:
    GtkDialogBase(const tagBlkUiParam *request, std::unique_ptr<CConfig> config,
                  const DialogFrame &frame);
    u32 run() override;
    void stop() override;

    static u32 GetModuleFileName(char *buffer, u32 size);
    static int SetWidgetFont(GtkWidget *widget, const char *family, int size, int onChild);
    static void Set_BG_Color(GtkWidget *widget);
    static void SetInputFoucs(GtkWidget *widget);
    static bool AllowedByRule(EntryRule rule, const char *text, int length, int position,
                              const char *current);

protected:
    /* Looks up widgets, sets texts and handlers; false: the layout is unusable. */
    virtual bool Build(GtkBuilder *builder) = 0;
    virtual void OnTimer();
    virtual void OnOk() {}
    virtual GdkWMFunction WmFunctions() const;
    virtual void AfterShow() {}
    virtual void BeforeCancel() {}

    GtkWidget *Get(GtkBuilder *builder, const char *id);
    std::string Text(u32 item);
    std::string Format(u32 item, u32 value);
    void SetLabel(GtkWidget *label, const std::string &text);
    void SetTitle(const std::string &text);
    void LoadImage(GtkBuilder *builder, const char *id, const char *file, int w, int h);
    void SetupEntries(GtkBuilder *builder, const std::vector<EntryLayout> &specs);
    void ConnectButtons(GtkWidget *ok, GtkWidget *cancel);
    void StyleButtons();
    u32 EntryLength(size_t index) const;
    std::string EntryText(size_t index) const;
    void ClearEntry(size_t index);
    bool EntriesReachMinimum() const;
    /* Writes nothing more: enRes OK, the window goes. */
    void Accept();
    void Cancel();
    u32 Cmd() const { return m_blk.blkHeader.enUiCmdType; }
    /* Under the GDK lock: whether the window still exists. */
    bool OnScreen() const { return m_window != nullptr; }

    GtkWidget *m_window = nullptr;
    GtkWidget *m_ok = nullptr;
    GtkWidget *m_cancel = nullptr;
    std::string m_dir;
    std::vector<EntryLayout> m_specs;
    std::vector<GtkWidget *> m_entries;
    std::vector<GtkWidget *> m_counts;

private:
    void RunLoop();
    static void OnDestroy(GtkWidget *, gpointer self);
    static void OnOkSignal(GtkWidget *, gpointer self);
    static void OnCancelSignal(GtkWidget *, gpointer self);
    static gboolean OnTimerTick(gpointer self);
    static gboolean OnPasteGuard(GtkWidget *, GdkEvent *event, gpointer);
    static void OnInsert(GtkEditable *editable, gchar *text, gint length, gint *position,
                         gpointer self);

    const char *m_className;
    const char *m_layout;
    const char *m_windowId;
    u32 m_delayMs;
    u32 m_timerMs;
    guint m_timer = 0;
    /* Set before the dialog's loop runs, cleared by the window's end from
     * whichever thread ends it. */
    std::atomic<bool> m_looping{false};
};
