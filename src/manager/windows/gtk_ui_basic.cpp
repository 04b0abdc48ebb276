/*
 * Wraps GTK 2 windows, tree views, combo boxes and tooltips built from embedded Glade descriptions
 * behind calls that mostly return 1 for success and 0 for failure. A window is built on its first
 * Present() and wired to static callbacks that forward GTK's delete, destroy and timer events to
 * the object; its setters then look widgets up by id in the builder. The tree, combo and tooltip
 * wrappers take a builder in their own calls, so the window must be built first, and their
 * Create() must succeed before rows, tips or handlers can be added. Icon and image files go
 * through one path helper based on g_szExePath.
 */
#include "gtk_ui_basic.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ko/runtime.h"

// While this is empty, KoResourcePath() hands relative names through unchanged, so they resolve
// against the current working directory.
char g_szExePath[KO_EXE_PATH_SIZE] = {};

// Has to be a macro: __FILE__ and __LINE__ then expand to the place that logs, not to a shared
// helper.
#define UI_LOG(level, ...) KoLogEx((level), __FILE__, __LINE__, __VA_ARGS__)
// Only logs. The caller still has to return or leave its failure result in place.
#define UI_FAIL(...) UI_LOG(KO_LOG_WARN, __VA_ARGS__)

// Builds the path of a resource in out, which must hold KO_EXE_PATH_SIZE bytes; name must not be
// null. With g_szExePath "/opt/app", "a.png" becomes "/opt/app/a.png", while "/tmp/a.png" is
// copied as it is. A path that doesn't fit is refused rather than cut short, and tooLongLog is
// logged so that the message names the calling operation.
bool KoResourcePath(const char *name, char *out, const char *tooLongLog)
{
    if (g_szExePath[0] == '\0' || name[0] == '/') {
        // Equality is refused too, because the terminating NUL needs a byte of its own. This check
        // is what makes the strcpy below fit.
        if (strlen(name) >= KO_EXE_PATH_SIZE) {
            UI_FAIL("%s", tooLongLog);
            return false;
        }
        strcpy(out, name);
        return true;
    }
    const int n = snprintf(out, KO_EXE_PATH_SIZE, "%s/%s", g_szExePath, name);
    // snprintf returns the length it wanted to write, so a result equal to the buffer size already
    // means that the last character was lost.
    if (n < 0 || n >= KO_EXE_PATH_SIZE) {
        UI_FAIL("%s", tooLongLog);
        // Clears the truncated path so that it can't be mistaken for a usable one.
        out[0] = '\0';
        return false;
    }
    return true;
}

/* ---- CWindow ---- */

CWindow::CWindow() = default;

// Only records the parent and the Glade index; no GTK object exists until Create() runs, normally
// through Present().
CWindow::CWindow(int index, GtkWindow *parent) : m_parent(parent), m_index(index) {}

CWindow::~CWindow()
{
    // The timer callback holds a raw pointer to this object, so it must not outlive it.
    if (m_timer != 0)
        g_source_remove(m_timer);
}

// Builds the window from entry index of g_GtkGladeSet. The else-if chain carries out one step per
// condition and stops at the first that fails, leaving ok at 0. The signals, the timer and m_built
// come last, so a half-built window never counts as built.
int CWindow::Create(int index, GtkWindow *parent)
{
    UI_LOG(KO_LOG_INFO, "CWindow::Create() enter:GladIndex[%d]", index);
    int ok = 0;
    GdkColor white;
    if (index < 0) {
        UI_FAIL("CWindow::Create() snGladIndex is not init... ");
    } else {
        // A null parent keeps the one already stored.
        if (parent)
            m_parent = parent;
        // Makes repeated calls cheap: Present() calls Create() each time, and a second build would
        // connect the signals and start the timer twice.
        if (m_built) {
            ok = 1;
        } else if (index >= g_GtkGladeSetNum) {
            UI_FAIL("CWindow::Create() snGladIndex is out of range... ");
        } else if (!m_builder && !(m_builder = gtk_builder_new())) {
            // The builder is created only when there is none, so one left by a failed attempt is
            // used again. The -1 in the next condition tells GTK that the description is
            // NUL-terminated.
            UI_FAIL("CWindow::Create() call gtk_builder_new fault... ");
        } else if (!gtk_builder_add_from_string(m_builder, g_GtkGladeSet[index], -1, nullptr)) {
            UI_FAIL("CWindow::Create() call gtk_builder_add_from_string fault... ");
        } else if (m_index = index,
                   !(m_window = GTK_WIDGET(gtk_builder_get_object(m_builder, "WINDOW_MAIN")))) {
            // The comma expression before this stores the index once the description has parsed,
            // so a later Present() uses the same entry. The top-level widget must have the id
            // WINDOW_MAIN.
            UI_FAIL("CWindow::Create() call gtk_builder_get_object fault... ");
        } else if (!gdk_color_parse("White", &white)) {
            UI_LOG(KO_LOG_INFO,
                   "CWindow::Create() gdk_color_parse create white color fault GladIndex[%d]... ",
                   index);
        } else {
            gtk_widget_modify_bg(m_window, GTK_STATE_NORMAL, &white);
            g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
            g_signal_connect(m_window, "destroy", G_CALLBACK(OnDestroySignal), this);
            // Ticks every 100 ms, about ten times a second, until DoTimer() returns 0 or the
            // window is destroyed.
            m_timer = g_timeout_add(100, OnTimerTick, this);
            m_built = 1;
            ok = 1;
        }
    }
    if (index >= 0)
        UI_LOG(KO_LOG_INFO, "CWindow::Create() leave:GladIndex[%d]", index);
    return ok;
}

// Base results of the three hooks. OnInit() runs on each Present(), even for a window already
// built, and 0 there stops it from being shown. DoDelete() returning 0 lets a close request go on
// to destroy the window. DoTimer() returning 1 keeps the timer running.
int CWindow::OnInit() { return 1; }
int CWindow::DoDelete() { return 0; }
int CWindow::DoTimer() { return 1; }

// TRUE tells GTK that the close request was handled and the window stays. FALSE lets GTK destroy
// it, which emits "destroy" and leads to DoDestroy().
gboolean CWindow::OnDeleteEvent(GtkWidget *, GdkEvent *, gpointer self)
{
    return static_cast<CWindow *>(self)->DoDelete() != 0;
}

void CWindow::OnDestroySignal(GtkWidget *, gpointer self)
{
    static_cast<CWindow *>(self)->DoDestroy();
}

gboolean CWindow::OnTimerTick(gpointer self)
{
    CWindow *w = static_cast<CWindow *>(self);
    if (w->DoTimer() != 0)
        return TRUE;
    // Returning FALSE makes GLib remove the source. The id is cleared first so that DoDestroy() or
    // the destructor won't try to remove a source that no longer exists.
    w->m_timer = 0;
    return FALSE;
}

// Returns the object to its unbuilt state, so a later Present() can build a new window from the
// stored index. Each resource is checked before release, which makes a second call harmless for
// the fields.
void CWindow::DoDestroy()
{
    if (m_builder) {
        // From here on Widget() finds no builder and refuses lookups, so setters called after the
        // window has gone fail with a log line.
        g_object_unref(m_builder);
        m_builder = nullptr;
    }
    if (m_window) {
        GtkWidget *w = m_window;
        m_window = nullptr;
        // Destroying emits "destroy" again; the window field is already clear.
        g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        gtk_widget_destroy(w);
    }
    if (m_timer != 0) {
        g_source_remove(m_timer);
        m_timer = 0;
    }
    m_built = 0;
    // gtk_main_quit() is only valid while a main loop runs. Destroying a window therefore ends the
    // innermost gtk_main(), whichever window it is.
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

// Common path of DoModal() and Show(): build if needed, run OnInit(), then show. OnInit() comes
// after Create() so that it can reach the widgets, and before the window is visible so that the
// user doesn't see it half filled.
int CWindow::Present(bool modal, EnBool keepAbove)
{
    if (!Create(m_index, m_parent) || !OnInit())
        return 0;
    if (!m_window)
        return 0;
    GtkWindow *w = GTK_WINDOW(m_window);
    if (modal) {
        // Modality and the parent link are set before the window is shown, so the window manager
        // knows of them when it first places the window.
        gtk_window_set_modal(w, TRUE);
        gtk_window_set_keep_above(w, keepAbove != 0);
        if (m_parent)
            gtk_window_set_transient_for(w, m_parent);
    }
    m_pendingShow = -1; // a shown window overrides an older hand-over
    gtk_widget_show(m_window);
    return 1;
}

// Returns as soon as the window is shown; it does not wait for the window to close. Modal here
// means that GTK blocks input to the program's other windows while the main loop runs.
int CWindow::DoModal(EnBool keepAbove)
{
    UI_LOG(KO_LOG_INFO, "CWindow::DoModal() enter...");
    const int ok = Present(true, keepAbove);
    if (ok)
        UI_LOG(KO_LOG_INFO, "CWindow::DoModal() leave...");
    return ok;
}

int CWindow::Show() { return Present(false, 0); }

// Lookup shared by the widget setters; operation is only the name used in the log. The returned
// widget belongs to the builder and its container, so callers must not unref it.
GtkWidget *CWindow::Widget(const char *id, const char *operation)
{
    if (!id || !m_builder) {
        UI_FAIL("CWindow::%s() param is null...", operation);
        return nullptr;
    }
    GObject *o = gtk_builder_get_object(m_builder, id);
    if (!o) {
        UI_FAIL("CWindow::%s() get pWidget object fault... ", operation);
        return nullptr;
    }
    return GTK_WIDGET(o);
}

// The window must have been built, since the title is set directly on m_window.
int CWindow::SetTitle(const char *text)
{
    if (!text || !m_window) {
        UI_FAIL("CWindow::SetTitle() pszTitleName or m_pGtkWin  is null... ");
        return 0;
    }
    gtk_window_set_title(GTK_WINDOW(m_window), text);
    return 1;
}

int CWindow::SetWindoIcon(const char *file)
{
    char path[KO_EXE_PATH_SIZE];
    if (!file || !m_window) {
        UI_FAIL("CWindow::SetWindoIcon() param is null...");
        return 0;
    }
    if (!KoResourcePath(
            file, path,
            "CWindow::SetWindoIcon() File path is too long(pszFileName or g_szExePath)... "))
        return 0;
    if (!gtk_window_set_icon_from_file(GTK_WINDOW(m_window), path, nullptr)) {
        UI_FAIL("CWindow::SetWindoIcon() call gtk_window_set_icon_from_file fault... ");
        return 0;
    }
    return 1;
}

// Returns 1 even if the file can't be loaded, because GTK reports nothing and displays its
// broken-image icon instead.
int CWindow::SetImageFromFile(const char *id, const char *file)
{
    char path[KO_EXE_PATH_SIZE];
    GtkWidget *w = Widget(id, "SetImageFromFile");
    if (!w || !file)
        return 0;
    if (!KoResourcePath(
            file, path,
            "CWindow::SetImageFromFile() File path is too long(pszFileName or g_szExePath)... "))
        return 0;
    gtk_image_set_from_file(GTK_IMAGE(w), path);
    return 1;
}

int CWindow::SetButtonImage(const char *id, const char *file)
{
    char path[KO_EXE_PATH_SIZE];
    GtkWidget *w = Widget(id, "SetButtonImage");
    if (!w || !file)
        return 0;
    if (!KoResourcePath(
            file, path,
            "CWindow::pszImageFile() File path is too long(pszImageFile or g_szExePath)... "))
        return 0;
    GtkWidget *image = gtk_image_new_from_file(path);
    if (!image) {
        UI_FAIL("CWindow::SetButtonImage() call gtk_image_new_from_file fault... ");
        return 0;
    }
    // The button takes over the floating reference of the new image, so nothing is released here.
    gtk_button_set_image(GTK_BUTTON(w), image);
    return 1;
}

int CWindow::SetButtonLabel(const char *id, const char *text)
{
    GtkWidget *w = Widget(id, "SetButtonLabel");
    if (!w || !text)
        return 0;
    gtk_button_set_label(GTK_BUTTON(w), text);
    return 1;
}

int CWindow::SetLabelText(const char *id, const char *text)
{
    GtkWidget *w = Widget(id, "SetLabelText");
    if (!w || !text)
        return 0;
    gtk_label_set_text(GTK_LABEL(w), text);
    return 1;
}

// Replaces the whole content of a text view. length counts bytes, not characters, and -1 means up
// to the NUL; GTK expects valid UTF-8.
int CWindow::SetTextData(const char *id, const char *text, int length)
{
    GtkWidget *w = Widget(id, "SetTextData");
    if (!w || !text)
        return 0;
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
    if (!buffer) {
        UI_FAIL("CWindow::SetTextData() call gtk_text_view_get_buffer fault... ");
        return 0;
    }
    gtk_text_buffer_set_text(buffer, text, length);
    return 1;
}

int CWindow::SetWidgetEnable(const char *id, EnBool enable)
{
    GtkWidget *w = Widget(id, "SetWidgetEnable");
    if (!w)
        return 0;
    // Only the value 1 enables the widget; any other value greys it out.
    gtk_widget_set_sensitive(w, enable == 1);
    return 1;
}

int CWindow::SetWidgetShow(const char *id, EnBool show)
{
    GtkWidget *w = Widget(id, "SetWidgetShow");
    if (!w)
        return 0;
    if (show == 1)
        gtk_widget_show(w);
    else
        gtk_widget_hide(w);
    return 1;
}

// Sets the font on the widget or, with onChild, on the single child of a container such as a
// button, whose label is a widget of its own.
int CWindow::SetWidgetFont(const char *id, const char *family, int points, EnBool onChild)
{
    GtkWidget *w = Widget(id, "SetWidgetFont");
    if (!w || !family)
        return 0;
    if (onChild) {
        // GTK_IS_BIN is tested first, as only a GtkBin has exactly one child slot. An empty one
        // gives null and fails as well.
        if (!GTK_IS_BIN(w) || !(w = gtk_bin_get_child(GTK_BIN(w)))) {
            UI_FAIL("CWindow::SetWidgetFont() call gtk_bin_get_child fault... ");
            return 0;
        }
    }
    PangoFontDescription *font = pango_font_description_from_string(family);
    if (!font) {
        UI_FAIL("CWindow::SetWidgetFont() call pango_font_description_from_string fault... ");
        return 0;
    }
    // Pango counts in 1/1024 of a point, so 9 points are stored as 9216. This replaces a size
    // given in the family string.
    pango_font_description_set_size(font, points * PANGO_SCALE);
    gtk_widget_modify_font(w, font);
    pango_font_description_free(font);
    return 1;
}

// Pages count from 0. GTK takes a negative number as the last page and ignores one past the end,
// and 1 is returned in those cases too.
int CWindow::SetNoteBookPage(const char *id, int page)
{
    GtkWidget *w = Widget(id, "SetNoteBookPage");
    if (!w)
        return 0;
    gtk_notebook_set_current_page(GTK_NOTEBOOK(w), page);
    return 1;
}

// With 1 the bars appear when the content needs them. With 0 they are hidden and the view goes
// back to the top left. Other values hide them but leave the scroll position alone.
int CWindow::SetScrolledBarShow(const char *id, EnBool show)
{
    GtkWidget *w = Widget(id, "SetScrolledBarShow");
    if (!w)
        return 0;
    GtkScrolledWindow *sw = GTK_SCROLLED_WINDOW(w);
    if (show == 1) {
        gtk_scrolled_window_set_policy(sw, GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
        return 1;
    }
    gtk_scrolled_window_set_policy(sw, GTK_POLICY_NEVER, GTK_POLICY_NEVER);
    if (show == 0) {
        gtk_adjustment_set_value(gtk_scrolled_window_get_hadjustment(sw), 0);
        gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(sw), 0);
    }
    return 1;
}

// Connects a handler to a signal of the named widget. data is passed on as it is, so it has to
// stay valid for as long as the widget can emit the signal.
int CWindow::SetEnvent(const char *id, const char *signal, GCallback handler, gpointer data)
{
    GtkWidget *w = Widget(id, "SetEnvent");
    if (!w || !signal || !handler)
        return 0;
    g_signal_connect(w, signal, handler, data);
    return 1;
}

// Idle callback that carries out a show or hide left by SetWindowShow(). The exchange takes the
// request and resets it to -1 in one step, so each request is applied once at most. If show and
// then hide are queued before the loop is idle, the first callback hides the window and the second
// finds -1 and does nothing.
gboolean CWindow::ApplyShow(gpointer self)
{
    CWindow *w = static_cast<CWindow *>(self);
    const int show = w->m_pendingShow.exchange(-1);
    if (show >= 0 && w->m_window) {
        if (show)
            gtk_widget_show(w->m_window);
        else
            gtk_widget_hide(w->m_window);
    }
    // FALSE makes this a one-shot callback; TRUE would run it again whenever the loop is idle.
    return FALSE;
}

// Shows or hides a built window; before Create() it does nothing. With locked equal to 1 the GTK
// call is left to the main loop, so the change isn't visible yet on return. Otherwise it happens
// at once.
void CWindow::SetWindowShow(EnBool show, EnBool locked)
{
    if (!m_built)
        return;
    if (locked == 1) {
        // Windows live as long as the program, so the callback finds this one.
        m_pendingShow = show ? 1 : 0;
        // The request is stored before the callback is queued; the other way round, the callback
        // could run first and find nothing to do.
        g_idle_add(ApplyShow, this);
        return;
    }
    if (!m_window)
        return;
    if (show)
        gtk_widget_show(m_window);
    else
        gtk_widget_hide(m_window);
}

// Moves the window and raises it without changing its size. The top left corner lands 245 pixels
// left of and 250 above the screen centre, so on a 1920 by 1080 screen at 715, 290.
void CWindow::SetWindowMaxSize()
{
    if (!m_window)
        return;
    GdkScreen *screen = gdk_screen_get_default();
    gtk_window_move(GTK_WINDOW(m_window), gdk_screen_get_width(screen) / 2 - 245,
                    gdk_screen_get_height(screen) / 2 - 250);
    gtk_window_present(GTK_WINDOW(m_window));
    UI_LOG(KO_LOG_INFO, "CWindow::SetWindowMaxSize set ok ");
}

// Shows a message box with an OK button and blocks until the user answers. kind is an index into
// kTypes, so the order of that table must match the KO_MSG values; a kind out of range shows
// nothing.
void CWindow::ShowMessage(int kind, const char *text, const char *title)
{
    static const GtkMessageType kTypes[] = {GTK_MESSAGE_INFO, GTK_MESSAGE_WARNING,
                                            GTK_MESSAGE_QUESTION, GTK_MESSAGE_ERROR,
                                            GTK_MESSAGE_OTHER};
    if (kind < 0 || kind > KO_MSG_OTHER)
        return;
    GtkWidget *box =
        gtk_message_dialog_new(m_window ? GTK_WINDOW(m_window) : nullptr, GTK_DIALOG_MODAL,
                               kTypes[kind], GTK_BUTTONS_OK, "%s", "");
    if (!box) {
        UI_FAIL("CWindow::ShowMessage() call gtk_message_dialog_new fault... ");
        return;
    }
    if (kind == KO_MSG_INFO)
        gtk_window_set_default_size(GTK_WINDOW(box), 300, 100);
    if (title)
        gtk_window_set_title(GTK_WINDOW(box), title);
    // The main text was left empty, so the message appears as secondary text. Passing it through
    // "%s" keeps percent signs in it from being read as format codes.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", text ? text : "");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// Converts with the current C locale and returns 0 when a character has no form in it. out must
// have room for 4 * n bytes, for example 64 for n = 16; n should count the terminating NUL as
// well.
int CWindow::WcharToChar(const wchar_t *wide, size_t n, char *out)
{
    if (!wide || !out)
        return 0;
    return wcstombs(out, wide, 4 * n) == static_cast<size_t>(-1) ? 0 : 1;
}

/* ---- CTreeView ---- */

GtkTreeStore *CTreeView::Store(const char *operation)
{
    if (!m_view) {
        UI_FAIL("CTreeView::%s() treeView is not created...", operation);
        return nullptr;
    }
    GtkTreeModel *model = gtk_tree_view_get_model(m_view);
    if (!model) {
        UI_FAIL("CTreeView::%s() get treeView Model fault...", operation);
        return nullptr;
    }
    return GTK_TREE_STORE(model);
}

// Sets up an icon-and-text tree. Store columns 0 and 1 are drawn; 2 and 3 hold the integers id and
// kind, which are never displayed but can be read with GetIntegerData(). Rows for this layout come
// from InsertItem(). Call it once per widget, as each call appends another view column.
int CTreeView::Create(GtkBuilder *builder, const char *id, const char *)
{
    GObject *o = builder && id ? gtk_builder_get_object(builder, id) : nullptr;
    if (!o) {
        UI_FAIL("CTreeView::Create() get pWidget object fault... ");
        return 0;
    }
    m_view = GTK_TREE_VIEW(o);
    GtkTreeStore *store =
        gtk_tree_store_new(4, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_INT, G_TYPE_INT);
    gtk_tree_view_set_model(m_view, GTK_TREE_MODEL(store));
    // The view took its own reference, so dropping this one ties the life of the store to the
    // view.
    g_object_unref(store);
    GtkTreeViewColumn *column = gtk_tree_view_column_new();
    GtkCellRenderer *icon = gtk_cell_renderer_pixbuf_new();
    gtk_tree_view_column_pack_start(column, icon, FALSE);
    gtk_tree_view_column_add_attribute(column, icon, "pixbuf", 0);
    GtkCellRenderer *text = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(column, text, TRUE);
    gtk_tree_view_column_add_attribute(column, text, "text", 1);
    gtk_tree_view_append_column(m_view, column);
    return 1;
}

// Sets up a key and value table with three store columns: icon, key and value. Column 2 is a
// string here, not an integer as in Create(), so rows must come from InsertItemKV() and column 2
// must be read with GetTextData().
int CTreeView::CreatKVTable(GtkBuilder *builder, const char *id, const char *)
{
    GObject *o = builder && id ? gtk_builder_get_object(builder, id) : nullptr;
    if (!o) {
        UI_FAIL("CTreeView::CreatKVTable() get pWidget object fault... ");
        return 0;
    }
    m_view = GTK_TREE_VIEW(o);
    GtkTreeStore *store = gtk_tree_store_new(3, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING);
    gtk_tree_view_set_model(m_view, GTK_TREE_MODEL(store));
    g_object_unref(store);
    GtkTreeViewColumn *column = gtk_tree_view_column_new();
    gtk_tree_view_column_set_fixed_width(column, 16);
    GtkCellRenderer *icon = gtk_cell_renderer_pixbuf_new();
    gtk_cell_renderer_set_fixed_size(icon, 16, 16);
    gtk_tree_view_column_pack_start(column, icon, FALSE);
    gtk_tree_view_column_add_attribute(column, icon, "pixbuf", 0);
    GtkCellRenderer *key = gtk_cell_renderer_text_new();
    // The key cell takes the spare width, which pushes the value towards the right edge.
    gtk_tree_view_column_pack_start(column, key, TRUE);
    gtk_tree_view_column_add_attribute(column, key, "text", 1);
    GtkCellRenderer *value = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(column, value, FALSE);
    gtk_tree_view_column_add_attribute(column, value, "text", 2);
    gtk_tree_view_append_column(m_view, column);
    return 1;
}

/* The icon of a row, loaded from its absolute path; null with a log line. */
static GdkPixbuf *LoadRowIcon(const char *icon, const char *tooLongLog, const char *failLog)
{
    char path[KO_EXE_PATH_SIZE];
    if (!KoResourcePath(icon, path, tooLongLog))
        return nullptr;
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path, nullptr);
    if (!pixbuf)
        UI_FAIL("%s", failLog);
    return pixbuf;
}

// Appends a row under parent, or at the top level when parent is null, and leaves its position in
// row so that children can be added below it. Needs the four-column layout of Create().
int CTreeView::InsertItem(GtkTreeIter *parent, GtkTreeIter *row, const char *icon, const char *text,
                          int id, int kind)
{
    if (!text || !row || !icon) {
        UI_FAIL("CTreeView::InsertItem() param is null...");
        return 0;
    }
    GtkTreeStore *store = Store("InsertItem");
    if (!store)
        return 0;
    GdkPixbuf *pixbuf = LoadRowIcon(
        icon, "CWindow::InsertItem() File path is too long(pszIconFileName or g_szExePath)... ",
        "CTreeView::InsertItem() call gdk_pixbuf_new_from_file fault... ");
    // The icon is loaded before the row is appended, so a missing file leaves no blank row behind.
    if (!pixbuf)
        return 0;
    gtk_tree_store_append(store, row, parent);
    // The column and value pairs must match the store's types, and -1 ends the list. The store
    // keeps its own reference to the pixbuf and a copy of the text.
    gtk_tree_store_set(store, row, 0, pixbuf, 1, text, 2, id, 3, kind, -1);
    g_object_unref(pixbuf);
    // Expands the whole tree after each insertion, which also reopens rows that the user had
    // collapsed.
    gtk_tree_view_expand_all(m_view);
    return 1;
}

// Counterpart of InsertItem() for the layout of CreatKVTable(). It doesn't expand the tree, so
// child rows stay hidden until their parent is opened.
int CTreeView::InsertItemKV(GtkTreeIter *parent, GtkTreeIter *row, const char *icon,
                            const char *key, const char *value)
{
    if (!key || !value || !row || !icon) {
        UI_FAIL("CTreeView::InsertItemKV() param is null...");
        return 0;
    }
    GtkTreeStore *store = Store("InsertItemKV");
    if (!store)
        return 0;
    GdkPixbuf *pixbuf = LoadRowIcon(
        icon, "CWindow::InsertItemKV() File path is too long(pszIconFileName or g_szExePath)... ",
        "CTreeView::InsertItemKV() call gdk_pixbuf_new_from_file fault... ");
    if (!pixbuf)
        return 0;
    gtk_tree_store_append(store, row, parent);
    gtk_tree_store_set(store, row, 0, pixbuf, 1, key, 2, value, -1);
    g_object_unref(pixbuf);
    return 1;
}

// Row iterators kept from earlier calls are invalid after this.
int CTreeView::DeleteAllItems()
{
    GtkTreeStore *store = Store("DeleteAllItems");
    if (!store)
        return 0;
    gtk_tree_store_clear(store);
    return 1;
}

int CTreeView::GetFirstIter(GtkTreeIter *row)
{
    GtkTreeStore *store = Store("GetFirstIter");
    if (!store || !row)
        return 0;
    // An empty tree ends up here as well, so it is logged and returns 0 just like a failure.
    if (!gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), row)) {
        UI_FAIL("CTreeView::GetFirstIter() get treeView Model first iter fault...");
        return 0;
    }
    return 1;
}

// Moves row to its next sibling in place and doesn't descend into children. After the last sibling
// it returns 0 and row is no longer valid, so keep a copy if the position is still needed.
int CTreeView::GetNextIter(GtkTreeIter *row)
{
    GtkTreeStore *store = Store("GetNextIter");
    if (!store || !row)
        return 0;
    return gtk_tree_model_iter_next(GTK_TREE_MODEL(store), row) ? 1 : 0;
}

// Finds the first child; GetNextIter() then walks the others. A null parent gives the first
// top-level row.
int CTreeView::GetChildernIter(GtkTreeIter *parent, GtkTreeIter *child)
{
    GtkTreeStore *store = Store("GetChildernIter");
    if (!store || !child)
        return 0;
    return gtk_tree_model_iter_children(GTK_TREE_MODEL(store), child, parent) ? 1 : 0;
}

// Returns 0 for a top-level row, which has no parent; the parent iterator is then invalid.
int CTreeView::GetParentIter(GtkTreeIter *parent, GtkTreeIter *child)
{
    GtkTreeStore *store = Store("GetParentIter");
    if (!store || !parent || !child)
        return 0;
    return gtk_tree_model_iter_parent(GTK_TREE_MODEL(store), parent, child) ? 1 : 0;
}

// Having no selection is a normal result and is not logged. GTK supports this query only when at
// most one row can be selected.
int CTreeView::GetSelectedIter(GtkTreeIter *row)
{
    if (!m_view || !row)
        return 0;
    GtkTreeSelection *selection = gtk_tree_view_get_selection(m_view);
    return selection && gtk_tree_selection_get_selected(selection, nullptr, row) ? 1 : 0;
}

int CTreeView::SetSelectedItem(GtkTreeIter *row)
{
    GtkTreeStore *store = Store("SetSelectedItem");
    if (!store || !row)
        return 0;
    GtkTreePath *path = gtk_tree_model_get_path(GTK_TREE_MODEL(store), row);
    if (!path) {
        UI_FAIL("CTreeView::SetSelectedItem() call gtk_tree_model_get_path fault... ");
        return 0;
    }
    // Handlers connected through SetSelectedChangeEnvent() can run inside this call.
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(m_view), path);
    gtk_tree_path_free(path);
    return 1;
}

// column must be an integer column, that is 2 or 3 in the layout of Create(), because GTK writes
// through the pointer according to the column's type.
int CTreeView::GetIntegerData(GtkTreeIter *row, int column, int *value)
{
    GtkTreeStore *store = Store("GetIntegerData");
    if (!store || !row || !value)
        return 0;
    gint v = 0;
    gtk_tree_model_get(GTK_TREE_MODEL(store), row, column, &v, -1);
    *value = v;
    return 1;
}

/* Copies a fetched text with its NUL when it fits; frees the copy. */
static int CopyFetched(gchar *text, char *buffer, size_t size, const char *operation)
{
    const size_t n = text ? strlen(text) : 0;
    // The NUL counts too: "abc" needs a size of 4. Text that is too long is refused, not cut, and
    // the buffer keeps its old content. A null text is treated as empty.
    if (n + 1 > size) {
        UI_FAIL("CTreeView::%s() pszText is too small... ", operation);
        g_free(text);
        return 0;
    }
    memcpy(buffer, text ? text : "", n + 1);
    g_free(text);
    return 1;
}

int CTreeView::GetTextData(GtkTreeIter *row, int column, char *buffer, size_t size)
{
    GtkTreeStore *store = Store("GetTextData");
    if (!store || !row || !buffer) {
        UI_FAIL("CTreeView::GetTextData() param is null...");
        return 0;
    }
    gchar *text = nullptr;
    // For a string column GTK returns a new copy, which CopyFetched() frees on both of its paths.
    gtk_tree_model_get(GTK_TREE_MODEL(store), row, column, &text, -1);
    return CopyFetched(text, buffer, size, "GetTextData");
}

int CTreeView::GetSelectedItemText(char *buffer, size_t size)
{
    GtkTreeIter row;
    if (!buffer || !GetSelectedIter(&row))
        return 0;
    gchar *text = nullptr;
    // Column 1 is the visible text in the layout of Create() and the key in that of
    // CreatKVTable(), so this works with either.
    gtk_tree_model_get(gtk_tree_view_get_model(m_view), &row, 1, &text, -1);
    return CopyFetched(text, buffer, size, "GetSelectedItemText");
}

int CTreeView::SetSelectedChangeEnvent(GCallback handler, gpointer data)
{
    if (!m_view || !handler) {
        UI_FAIL("CTreeView::SetSelectedChangeEnvent() treeView is not created...");
        return 0;
    }
    // "changed" belongs to the selection object, not the view, so the handler gets a
    // GtkTreeSelection as its first argument. SetEvent() is for signals of the view itself.
    g_signal_connect(gtk_tree_view_get_selection(m_view), "changed", handler, data);
    return 1;
}

int CTreeView::SetEvent(const char *signal, GCallback handler, gpointer data)
{
    if (!m_view || !signal || !handler) {
        UI_FAIL("CTreeView::SetEvent() treeView is not created...");
        return 0;
    }
    g_signal_connect(m_view, signal, handler, data);
    return 1;
}

// Works on the view passed in rather than m_view. A result of 0 can mean that the row has children
// or that nothing is selected.
int CTreeView::SelectedRowIsLeaf(GtkTreeView *view)
{
    GtkTreeModel *model = nullptr;
    GtkTreeIter row;
    GtkTreeSelection *selection = view ? gtk_tree_view_get_selection(view) : nullptr;
    if (!selection || !gtk_tree_selection_get_selected(selection, &model, &row))
        return 0;
    return gtk_tree_model_iter_has_child(model, &row) ? 0 : 1;
}

void CTreeView::ExpandOrCollapseSelectedRow(GtkTreeView *view)
{
    GtkTreeModel *model = nullptr;
    GtkTreeIter row;
    GtkTreeSelection *selection = view ? gtk_tree_view_get_selection(view) : nullptr;
    if (!selection || !gtk_tree_selection_get_selected(selection, &model, &row))
        return;
    GtkTreePath *path = gtk_tree_model_get_path(model, &row);
    if (gtk_tree_view_row_expanded(view, path))
        gtk_tree_view_collapse_row(view, path);
    else
        gtk_tree_view_expand_row(view, path, FALSE);
    gtk_tree_path_free(path);
}

/* ---- CComboBox ---- */

int CComboBox::Create(GtkBuilder *builder, const char *id)
{
    GObject *o = builder && id ? gtk_builder_get_object(builder, id) : nullptr;
    if (!o) {
        UI_FAIL("CComboBox::Create() get pWidget object fault... ");
        return 0;
    }
    m_combo = GTK_COMBO_BOX(o);
    GtkTreeModel *model = gtk_combo_box_get_model(m_combo);
    if (model) {
        m_store = GTK_TREE_STORE(model);
    } else {
        m_store = gtk_tree_store_new(2, G_TYPE_STRING, G_TYPE_INT);
        if (!m_store) {
            UI_FAIL("CComboBox::Create() call gtk_tree_store_new fault... ");
            return 0;
        }
        gtk_combo_box_set_model(m_combo, GTK_TREE_MODEL(m_store));
        // The combo box now holds the store, and m_store is only a borrowed pointer that is valid
        // as long as the combo box keeps this model.
        g_object_unref(m_store);
    }
    GtkCellRenderer *text = gtk_cell_renderer_text_new();
    PangoFontDescription *font = pango_font_description_from_string("Sans");
    if (!text || !font) {
        UI_FAIL("CComboBox::Create() call pango_font_description_from_string fault... ");
        return 0;
    }
    pango_font_description_set_size(font, 9 * PANGO_SCALE);
    g_object_set(text, "font-desc", font, nullptr);
    pango_font_description_free(font);
    // Removes renderers that the Glade description may have packed; otherwise the text could be
    // drawn twice.
    gtk_cell_layout_clear(GTK_CELL_LAYOUT(m_combo));
    gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(m_combo), text, TRUE);
    gtk_cell_layout_add_attribute(GTK_CELL_LAYOUT(m_combo), text, "text", 0);
    GdkColor white;
    if (!gdk_color_parse("White", &white)) {
        UI_LOG(KO_LOG_INFO, "CComboBox::Create() gdk_color_parse create white color fault");
        return 0;
    }
    gtk_widget_modify_bg(GTK_WIDGET(m_combo), GTK_STATE_NORMAL, &white);
    return 1;
}

int CComboBox::InsertItem(const char *text, int id)
{
    if (!m_store || !text) {
        UI_FAIL("CComboBox::InsertItem() param is null...");
        return 0;
    }
    GtkTreeIter row;
    gtk_tree_store_append(m_store, &row, nullptr);
    gtk_tree_store_set(m_store, &row, 0, text, 1, id, -1);
    // Goes back to the first entry after every insertion, so fill the list before calling
    // SetSelectItem(). The first insertion changes the active entry and can therefore trigger a
    // "changed" handler that is already connected.
    gtk_combo_box_set_active(m_combo, 0);
    return 1;
}

// Entries count from 0, and -1 leaves none selected.
int CComboBox::SetSelectItem(int index)
{
    if (!m_combo) {
        UI_FAIL("CComboBox::SetSelectItem() param is null...");
        return 0;
    }
    gtk_combo_box_set_active(m_combo, index);
    return 1;
}

// Gives the id stored by InsertItem(), not the position in the list. With nothing selected it
// returns 0 and leaves *id unchanged.
int CComboBox::GetSelectedItemId(int *id)
{
    GtkTreeIter row;
    if (!m_combo || !id || !gtk_combo_box_get_active_iter(m_combo, &row))
        return 0;
    gint v = 0;
    gtk_tree_model_get(GTK_TREE_MODEL(m_store), &row, 1, &v, -1);
    *id = v;
    return 1;
}

int CComboBox::SetChangeEnvent(GCallback handler, gpointer data)
{
    if (!m_combo || !handler) {
        UI_FAIL("CComboBox::SetChangeEnvent() param is null...");
        return 0;
    }
    g_signal_connect(m_combo, "changed", handler, data);
    return 1;
}

/* ---- CToolTips ---- */

CToolTips::~CToolTips()
{
    if (m_tips)
        g_object_unref(m_tips);
}

int CToolTips::Create()
{
    if (m_tips)
        return 1;
    m_tips = gtk_tooltips_new();
    if (!m_tips) {
        UI_FAIL("CToolTips::Create() call gtk_tooltips_new fault... ");
        return 0;
    }
    // A new GtkTooltips has a floating reference. Sinking it makes this object the owner, which
    // matches the unref in the destructor.
    g_object_ref_sink(m_tips);
    gtk_tooltips_set_delay(m_tips, 100);
    return 1;
}

// Create() must have succeeded first; unlike the widget setters, a missing id, builder or text all
// give the same log line here.
int CToolTips::SetTip(GtkBuilder *builder, const char *id, const char *text)
{
    GObject *o = builder && id ? gtk_builder_get_object(builder, id) : nullptr;
    if (!m_tips || !o || !text) {
        UI_FAIL("CToolTips::SetTip() param is null...");
        return 0;
    }
    gtk_tooltips_set_tip(m_tips, GTK_WIDGET(o), text, nullptr);
    return 1;
}
