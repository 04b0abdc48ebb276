/*
 * Takes a dialog from its layout file to its result. run() waits for its turn on the screen, loads
 * the layout, lets the subclass's Build() fill it, shows the window and stays in RunLoop() until
 * the window is destroyed. Signal handlers and the timer lead to OnOk(), Cancel() and OnTimer().
 * Accept(), Cancel() and stop() end the dialog by destroying the window, which OnDestroy() turns
 * into the end of the loop. The GDK lock guards the widgets, m_blkLock the result in m_blk.
 * m_specs, m_entries and m_counts run in step, one index per entry.
 */
#include "gtk_dialog_base.h"

#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <string.h>
#include <unistd.h>

#include "ko/runtime.h"
#include "message_text.h"

namespace {
constexpr u32 kCountItem = 0x00210085;
constexpr u32 kOkItem = 0x00210011;
constexpr u32 kCancelItem = 0x00210012;
// Shared by both Wide rules. The question mark is missing because AllowedByRule() adds it for
// WideWithQuestion alone; the space has its own rule there.
const char kWidePunctuation[] = "`\"~!@#$%^&*()_+{}|:<>-=[]\\;',./";

bool IsPlain(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
} // namespace

GtkDialogBase::GtkDialogBase(const tagBlkUiParam *request, std::unique_ptr<CConfig> config,
                             const DialogFrame &frame)
    : GUIBase(request, std::move(config)), m_className(frame.className), m_layout(frame.layout),
      m_windowId(frame.windowId), m_delayMs(frame.delayMs), m_timerMs(frame.timerMs)
{}

// Gives the directory of the running program, not its file name: for /opt/app/prompt the buffer
// ends as /opt/app.
u32 GtkDialogBase::GetModuleFileName(char *buffer, u32 size)
{
    if (!buffer || size < 2)
        return KO_FAIL(KO_R_BAD_DATA);
    const ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    // readlink() cuts a long path without an error and adds no terminator, so a result that fills
    // all size - 1 bytes counts as cut: with size 256, 254 bytes are accepted and 255 refused. n
    // <= 0 is tested first, before the cast would turn -1 into a large number.
    if (n <= 0 || static_cast<u32>(n) >= size - 1) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "GUIBase::GetModuleFileName function error");
        return KO_FAIL(KO_R_BAD_DATA);
    }
    buffer[n] = '\0';
    // A program directly under the root leaves an empty string here, which run() rejects.
    char *slash = strrchr(buffer, '/');
    if (slash)
        *slash = '\0';
    return KO_R_OK;
}

int GtkDialogBase::SetWidgetFont(GtkWidget *widget, const char *family, int size, int onChild)
{
    if (!widget || !family) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "GUIBase::SetWidgetFont() param is error");
        return 0;
    }
    PangoFontDescription *font = pango_font_description_from_string(family);
    if (!font) {
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__,
                "GUIBase::SetWidgetFont() call pango_font_description_from_string fault... ");
        return 0;
    }
    // Pango counts in 1/1024 of a point, so size 9 becomes 9216.
    pango_font_description_set_size(font, size * PANGO_SCALE);
    // A button's text belongs to its child label, so StyleButtons() passes onChild 1 to reach it.
    GtkWidget *target = onChild && GTK_IS_BIN(widget) ? gtk_bin_get_child(GTK_BIN(widget)) : widget;
    if (target)
        gtk_widget_modify_font(target, font);
    pango_font_description_free(font);
    return 1;
}

void GtkDialogBase::Set_BG_Color(GtkWidget *widget)
{
    // GdkColor has 16 bits per channel; 0xF0F0 is the 8-bit level 0xF0 in both bytes.
    GdkColor color = {0, 0xF0F0, 0xF0F0, 0xF0F0};
    gtk_widget_modify_bg(widget, GTK_STATE_NORMAL, &color);
}

/* The dialog's own window takes the keyboard, so that a PIN typed right
 * after it appears goes into it. */
void GtkDialogBase::SetInputFoucs(GtkWidget *widget)
{
    // A widget has no GdkWindow until it is realized, so a call before gtk_widget_show() does
    // nothing.
    GdkWindow *w = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!w)
        return;
    Display *display = GDK_WINDOW_XDISPLAY(w);
    if (!display)
        return;
    // X answers XSetInputFocus() with a BadMatch error when the window is not viewable yet, and an
    // untrapped X error ends the program.
    gdk_error_trap_push();
    XSetInputFocus(display, GDK_WINDOW_XID(gdk_window_get_toplevel(w)), RevertToParent,
                   CurrentTime);
    XFlush(display);
    gdk_error_trap_pop();
}

bool GtkDialogBase::AllowedByRule(EntryRule rule, const char *text, int length, int position,
                                  const char *current)
{
    if (rule == EntryRule::Free)
        return true;
    const int currentLen = current ? static_cast<int>(strlen(current)) : 0;
    // A single space is taken only strictly inside the text: with "abcd" it is allowed at position
    // 2 and refused at 0 and at 4.
    if (rule != EntryRule::Plain && length == 1 && text[0] == ' ')
        return position > 0 && position < currentLen;
    // One refused character refuses the whole insertion. Under the Wide rules that includes a
    // longer text with a space in it, and bytes above 127, so non-ASCII characters do not get in.
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (IsPlain(c))
            continue;
        // strchr() also finds the terminating zero of its string, so a zero byte has to be refused
        // before the search below.
        if (rule == EntryRule::Plain || c == 0)
            return false;
        if (rule == EntryRule::WideWithQuestion && c == '?')
            continue;
        if (!strchr(kWidePunctuation, c))
            return false;
    }
    return true;
}

GdkWMFunction GtkDialogBase::WmFunctions() const
{
    return static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE);
}

GtkWidget *GtkDialogBase::Get(GtkBuilder *builder, const char *id)
{
    // The builder keeps its reference; callers must not unref the widget.
    GObject *o = gtk_builder_get_object(builder, id);
    if (!o)
        KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "%s: no widget %s", m_className, id);
    return o ? GTK_WIDGET(o) : nullptr;
}

std::string GtkDialogBase::Text(u32 item)
{
    char buffer[1024] = {};
    if (m_config)
        m_config->GetString(item, buffer, sizeof buffer);
    return buffer;
}

std::string GtkDialogBase::Format(u32 item, u32 value)
{
    return FormatConfigured(Text(item), value);
}

void GtkDialogBase::SetLabel(GtkWidget *label, const std::string &text)
{
    if (label && GTK_IS_LABEL(label))
        gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

void GtkDialogBase::SetTitle(const std::string &text)
{
    if (m_window)
        gtk_window_set_title(GTK_WINDOW(m_window), text.c_str());
}

void GtkDialogBase::LoadImage(GtkBuilder *builder, const char *id, const char *file, int w, int h)
{
    GtkWidget *image = Get(builder, id);
    if (!image)
        return;
    const std::string path = m_dir + "/res/" + file;
    // With w above 0 the picture is scaled to exactly w by h, proportions not kept; 0 leaves the
    // file's own size.
    GdkPixbuf *pixbuf = w > 0
                            ? gdk_pixbuf_new_from_file_at_scale(path.c_str(), w, h, FALSE, nullptr)
                            : gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    if (!pixbuf)
        return;
    gtk_image_set_from_pixbuf(GTK_IMAGE(image), pixbuf);
    // The image widget holds its own reference, so the one from loading is dropped.
    g_object_unref(pixbuf);
}

void GtkDialogBase::SetupEntries(GtkBuilder *builder, const std::vector<EntryLayout> &specs)
{
    // To be called once per dialog: m_specs is replaced but the two widget lists are appended to,
    // so a second call would break the shared index. For the same reason a missing entry is stored
    // as null, not skipped.
    m_specs = specs;
    for (const EntryLayout &s : specs) {
        GtkWidget *entry = Get(builder, s.entryId);
        m_entries.push_back(entry);
        m_counts.push_back(s.countId ? Get(builder, s.countId) : nullptr);
        if (!entry)
            continue;
        if (s.hidden) {
            gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
            gtk_entry_set_invisible_char(GTK_ENTRY(entry), '*');
        }
        gtk_entry_set_max_length(GTK_ENTRY(entry), static_cast<gint>(s.maxLen));
        SetWidgetFont(entry, "Sans", 10, 0);
        g_signal_connect(entry, "activate", G_CALLBACK(OnOkSignal), this);
        if (s.rule != EntryRule::Free)
            g_signal_connect(entry, "insert-text", G_CALLBACK(OnInsert), this);
        if (s.pasteGuard) {
            g_signal_connect(entry, "key-press-event", G_CALLBACK(OnPasteGuard), nullptr);
            g_signal_connect(entry, "button-press-event", G_CALLBACK(OnPasteGuard), nullptr);
        }
    }
}

void GtkDialogBase::ConnectButtons(GtkWidget *ok, GtkWidget *cancel)
{
    m_ok = ok;
    m_cancel = cancel;
    if (ok) {
        g_signal_connect(ok, "pressed", G_CALLBACK(OnOkSignal), this);
        g_signal_connect(ok, "activate", G_CALLBACK(OnOkSignal), this);
        gtk_button_set_label(GTK_BUTTON(ok), Text(kOkItem).c_str());
    }
    if (cancel) {
        g_signal_connect(cancel, "pressed", G_CALLBACK(OnCancelSignal), this);
        g_signal_connect(cancel, "activate", G_CALLBACK(OnCancelSignal), this);
        gtk_button_set_label(GTK_BUTTON(cancel), Text(kCancelItem).c_str());
    }
}

void GtkDialogBase::StyleButtons()
{
    SetWidgetFont(m_ok, "Sans", 9, 1);
    SetWidgetFont(m_cancel, "Sans", 9, 1);
}

u32 GtkDialogBase::EntryLength(size_t index) const
{
    GtkWidget *e = index < m_entries.size() ? m_entries[index] : nullptr;
    // Counts bytes, whereas the maximum set in SetupEntries() counts characters. The two agree for
    // ASCII text.
    return e ? static_cast<u32>(strlen(gtk_entry_get_text(GTK_ENTRY(e)))) : 0;
}

std::string GtkDialogBase::EntryText(size_t index) const
{
    GtkWidget *e = index < m_entries.size() ? m_entries[index] : nullptr;
    return e ? gtk_entry_get_text(GTK_ENTRY(e)) : "";
}

void GtkDialogBase::ClearEntry(size_t index)
{
    if (index < m_entries.size() && m_entries[index])
        gtk_entry_set_text(GTK_ENTRY(m_entries[index]), "");
}

bool GtkDialogBase::EntriesReachMinimum() const
{
    // Stops at the first entry that is too short: with minimum 6, five bytes fail and six pass. A
    // missing entry is passed over.
    for (size_t i = 0; i < m_specs.size(); ++i)
        if (m_entries[i] && EntryLength(i) < m_specs[i].minLen)
            return false;
    return true;
}

void GtkDialogBase::OnTimer()
{
    for (size_t i = 0; i < m_specs.size(); ++i) {
        if (!m_counts[i])
            continue;
        const u32 n = EntryLength(i);
        // An empty entry gets an empty label, not a count of 0.
        SetLabel(m_counts[i], n ? Format(kCountItem, n) : "");
    }
    if (m_ok)
        gtk_widget_set_sensitive(m_ok, EntriesReachMinimum());
}

void GtkDialogBase::Accept()
{
    {
        // The result has to be in place before the window goes, since its end lets run() go on to
        // Finish(). The block frees m_blkLock before the destroy handlers run.
        std::lock_guard<std::mutex> lock(m_blkLock);
        m_blk.blkHeader.enRes = UI_RESULT_OK;
    }
    if (m_window)
        gtk_widget_destroy(m_window);
}

void GtkDialogBase::Cancel()
{
    BeforeCancel();
    {
        std::lock_guard<std::mutex> lock(m_blkLock);
        m_blk.blkHeader.enRes = UI_RESULT_CANCEL;
    }
    if (m_window)
        gtk_widget_destroy(m_window);
}

void GtkDialogBase::OnDestroy(GtkWidget *, gpointer self)
{
    GtkDialogBase *d = static_cast<GtkDialogBase *>(self);
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s::destroy_callback() enter", d->m_className);
    // From here on the null tells OnOkSignal(), Accept(), Cancel() and stop() that there is no
    // window left to act on.
    d->m_window = nullptr;
    // The timer's callback holds a pointer to this dialog, so it must not stay registered after
    // the window.
    if (d->m_timer) {
        g_source_remove(d->m_timer);
        d->m_timer = 0;
    }
    // Wakes the dialog's loop wherever it is, also before its first round.
    if (d->m_looping.exchange(false))
        g_main_context_wakeup(nullptr);
}

void GtkDialogBase::OnOkSignal(GtkWidget *, gpointer self)
{
    GtkDialogBase *d = static_cast<GtkDialogBase *>(self);
    // A button is connected by both "pressed" and "activate", so a second signal may follow one
    // that already closed the dialog; it must not run OnOk() again.
    if (d->m_window)
        d->OnOk();
}

void GtkDialogBase::OnCancelSignal(GtkWidget *, gpointer self)
{
    static_cast<GtkDialogBase *>(self)->Cancel();
}

gboolean GtkDialogBase::OnTimerTick(gpointer self)
{
    static_cast<GtkDialogBase *>(self)->OnTimer();
    // TRUE keeps the timer running; it ends in OnDestroy().
    return TRUE;
}

gboolean GtkDialogBase::OnPasteGuard(GtkWidget *, GdkEvent *event, gpointer)
{
    // Returning TRUE stops the event before the entry's own handler sees it, so Ctrl+V does not
    // paste and button 3 opens no context menu. Both key values are needed because Shift or Caps
    // Lock turns v into V.
    if (event->type == GDK_KEY_PRESS) {
        const GdkEventKey *k = &event->key;
        return (k->state & GDK_CONTROL_MASK) && (k->keyval == GDK_KEY_V || k->keyval == GDK_KEY_v);
    }
    if (event->type == GDK_BUTTON_PRESS)
        return event->button.button == 3;
    return FALSE;
}

void GtkDialogBase::OnInsert(GtkEditable *editable, gchar *text, gint length, gint *position,
                             gpointer self)
{
    GtkDialogBase *d = static_cast<GtkDialogBase *>(self);
    EntryRule rule = EntryRule::Free;
    for (size_t i = 0; i < d->m_entries.size(); ++i)
        if (d->m_entries[i] == GTK_WIDGET(editable))
            rule = d->m_specs[i].rule;
    // GTK may pass -1 for a zero-terminated text; with any other length the text need not be
    // terminated.
    const int len = length < 0 ? static_cast<int>(strlen(text)) : length;
    // This handler runs before the entry's default one, which does the inserting, so stopping the
    // signal here keeps the text out.
    if (!AllowedByRule(rule, text, len, *position, gtk_entry_get_text(GTK_ENTRY(editable))))
        g_signal_stop_emission_by_name(editable, "insert-text");
}

u32 GtkDialogBase::run()
{
    if (m_delayMs)
        KoOsSleep(m_delayMs);
    char dir[256] = {};
    if (GetModuleFileName(dir, sizeof dir) != KO_R_OK || !dir[0])
        return KO_FAIL(KO_R_BAD_DATA);
    m_dir = dir;
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s::run() enter", m_className);
    u32 rv = KO_R_OK;
    // Taken before the GDK lock: the dialog now on the screen needs that lock to end, so waiting
    // here while holding it would block both. It is held until run() returns, past the gdk_flush()
    // below.
    const std::unique_lock<std::mutex> screen = TakeScreen();
    if (!screen.owns_lock()) {
        Finish(); // stopped before its turn: it shows nothing
        KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s::run() leave", m_className);
        return rv;
    }
    gdk_threads_enter();
    // Asked under the GDK lock because a stop() that came before the window existed found nothing
    // to destroy.
    if (!StopRequested()) {
        GtkBuilder *builder = gtk_builder_new();
        const std::string path = m_dir + "/res/" + m_layout;
        GError *error = nullptr;
        const bool loaded = gtk_builder_add_from_file(builder, path.c_str(), &error) != 0;
        if (loaded)
            m_window = Get(builder, m_windowId);
        if (loaded && m_window && Build(builder)) {
            // Connected only after Build() succeeds, so in the failure branch OnDestroy() does not
            // run and m_window is reset by hand.
            g_signal_connect(m_window, "destroy", G_CALLBACK(OnDestroy), this);
            if (m_timerMs)
                m_timer = gdk_threads_add_timeout(m_timerMs, OnTimerTick, this);
            Set_BG_Color(m_window);
            gtk_window_set_keep_above(GTK_WINDOW(m_window), TRUE);
            // The calls after this need the window's GdkWindow, which exists once it is shown.
            gtk_widget_show(m_window);
            gdk_window_set_functions(gtk_widget_get_window(m_window), WmFunctions());
            SetInputFoucs(m_window);
            AfterShow();
            RunLoop();
        } else {
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "%s: layout %s unusable", m_className,
                    path.c_str());
            if (m_window)
                gtk_widget_destroy(m_window);
            m_window = nullptr;
            rv = KO_FAIL(KO_R_BAD_DATA);
        }
        if (error)
            g_error_free(error);
        // The builder's references keep the widgets in m_entries and m_counts allocated up to
        // here, even after the window is destroyed.
        g_object_unref(builder);
    }
    Finish();
    gdk_flush(); // the window is gone from the screen before the next dialog
    gdk_threads_leave();
    KoLogEx(KO_LOG_INFO, __FILE__, __LINE__, "%s::run() leave", m_className);
    return rv;
}

/* The dialog's own loop instead of gtk_main: a window ended from another
 * thread just before gtk_main's loop started running would be lost to it
 * (its quit only ends a loop already running), and the dialog would keep the
 * one-dialog lock for ever. Here the flag is set before the GDK lock is given
 * up, and the end of the window clears it and wakes the context. */
void GtkDialogBase::RunLoop()
{
    m_looping.store(true);
    gdk_threads_leave();
    // Each round blocks until there is something to dispatch. GDK's handlers and the timer take
    // the GDK lock themselves, which is why it must be free here.
    while (m_looping.load())
        g_main_context_iteration(nullptr, TRUE);
    gdk_threads_enter();
}

// Meant for another thread, which must not already hold the GDK lock. Destroying the window ends
// RunLoop() through OnDestroy(); enRes is not written on this path.
void GtkDialogBase::stop()
{
    gdk_threads_enter();
    if (m_window)
        gtk_widget_destroy(m_window);
    gdk_flush();
    gdk_threads_leave();
}
