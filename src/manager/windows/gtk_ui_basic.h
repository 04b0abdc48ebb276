/* The small framework every window of the key manager uses: a window built
 * from one of the layouts compiled into the program, with its 100 ms timer
 * and widget operations addressed by widget id, and the tree, combo-box and
 * tooltip wrappers. Every operation logs its own failure and returns 0 or 1;
 * none throws. Everything here runs on the GTK thread, except the hand-over
 * of SetWindowShow(.., 1), which other threads use. */
#pragma once
#include <gtk/gtk.h>

#include <atomic>

#include "ko/base.h"

/* The program's directory with its trailing "/"; resource names ("res/...")
 * are made absolute from it. Empty until the program fills it. */
#define KO_EXE_PATH_SIZE 4096
extern char g_szExePath[KO_EXE_PATH_SIZE];

/* The five layouts, each with a top-level window "WINDOW_MAIN". */
extern const char *const g_GtkGladeSet[];
extern const int g_GtkGladeSetNum;

/* Layout indexes. */
enum {
    KO_LAYOUT_MAIN = 0,
    KO_LAYOUT_DEV_STATUS = 1,
    KO_LAYOUT_FP_MANAGER = 2,
    KO_LAYOUT_CERT_INFO = 3,
    KO_LAYOUT_BUSY = 4,
};

/* Message box kinds of CWindow::ShowMessage. */
enum {
    KO_MSG_INFO = 0,
    KO_MSG_WARNING = 1,
    KO_MSG_QUESTION = 2,
    KO_MSG_ERROR = 3,
    KO_MSG_OTHER = 4
};

/* Makes a resource name absolute from g_szExePath into out (KO_EXE_PATH_SIZE
 * bytes); false when the two do not fit, with the caller's log line. */
bool KoResourcePath(const char *name, char *out, const char *tooLongLog);

class CWindow {
public:
    CWindow();
    CWindow(int index, GtkWindow *parent);
    virtual ~CWindow();
    CWindow(const CWindow &) = delete;
    CWindow &operator=(const CWindow &) = delete;

    virtual int Create(int index, GtkWindow *parent);
    virtual int OnInit();
    virtual int DoModal(EnBool keepAbove);
    virtual int Show();
    virtual int DoDelete();
    virtual void DoDestroy();
    virtual int DoTimer();

    int SetTitle(const char *text);
    int SetWindoIcon(const char *file);
    int SetImageFromFile(const char *id, const char *file);
    int SetButtonImage(const char *id, const char *file);
    int SetButtonLabel(const char *id, const char *text);
    int SetLabelText(const char *id, const char *text);
    int SetTextData(const char *id, const char *text, int length);
    int SetWidgetEnable(const char *id, EnBool enable);
    int SetWidgetShow(const char *id, EnBool show);
    int SetWidgetFont(const char *id, const char *family, int points, EnBool onChild);
    int SetNoteBookPage(const char *id, int page);
    int SetScrolledBarShow(const char *id, EnBool show);
    int SetEnvent(const char *id, const char *signal, GCallback handler, gpointer data);

    /* Shows or hides the window. With locked = 1 (a thread other than the
     * GTK thread) the change is handed to the GTK thread, which alone
     * touches widgets, and made there in the order asked. */
    void SetWindowShow(EnBool show, EnBool locked);
    void SetWindowMaxSize();
    void ShowMessage(int kind, const char *text, const char *title);
    static int WcharToChar(const wchar_t *wide, size_t n, char *out);

    GtkBuilder *GetBuilder() const { return m_builder; }
    GtkWidget *GetWindow() const { return m_window; }
    EnBool IsBuilt() const { return m_built; }
    /* The parent of a window made before its parent was built. */
    void SetParentWindow(GtkWindow *parent) { m_parent = parent; }

protected:
    GtkWidget *Widget(const char *id, const char *operation);

    GtkWindow *m_parent = nullptr;
    GtkBuilder *m_builder = nullptr;
    EnBool m_built = 0;
    int m_index = -1;
    guint m_timer = 0;
    GtkWidget *m_window = nullptr;

private:
    static gboolean OnDeleteEvent(GtkWidget *, GdkEvent *, gpointer self);
    static void OnDestroySignal(GtkWidget *, gpointer self);
    static gboolean OnTimerTick(gpointer self);
    static gboolean ApplyShow(gpointer self);
    int Present(bool modal, EnBool keepAbove);

    /* The last show (1) or hide (0) handed over by SetWindowShow(.., 1). */
    std::atomic<int> m_pendingShow{-1};
};

/* A tree view over a tree store: (pixbuf, text, id, kind) for the key tree,
 * (pixbuf, key, value) for a key/value table. */
class CTreeView {
public:
    int Create(GtkBuilder *builder, const char *id, const char *text);
    int CreatKVTable(GtkBuilder *builder, const char *id, const char *text);
    int InsertItem(GtkTreeIter *parent, GtkTreeIter *row, const char *icon, const char *text,
                   int id, int kind);
    int InsertItemKV(GtkTreeIter *parent, GtkTreeIter *row, const char *icon, const char *key,
                     const char *value);
    int DeleteAllItems();
    int GetFirstIter(GtkTreeIter *row);
    int GetNextIter(GtkTreeIter *row);
    int GetChildernIter(GtkTreeIter *parent, GtkTreeIter *child);
    int GetParentIter(GtkTreeIter *parent, GtkTreeIter *child);
    int GetSelectedIter(GtkTreeIter *row);
    int SetSelectedItem(GtkTreeIter *row);
    int GetIntegerData(GtkTreeIter *row, int column, int *value);
    int GetTextData(GtkTreeIter *row, int column, char *buffer, size_t size);
    int GetSelectedItemText(char *buffer, size_t size);
    int SetSelectedChangeEnvent(GCallback handler, gpointer data);
    int SetEvent(const char *signal, GCallback handler, gpointer data);
    static int SelectedRowIsLeaf(GtkTreeView *view);
    static void ExpandOrCollapseSelectedRow(GtkTreeView *view);

    GtkTreeView *View() const { return m_view; }

private:
    GtkTreeStore *Store(const char *operation);
    GtkTreeView *m_view = nullptr;
};

/* A combo box over a (text, id) store. */
class CComboBox {
public:
    int Create(GtkBuilder *builder, const char *id);
    int InsertItem(const char *text, int id);
    int SetSelectItem(int index);
    int GetSelectedItemId(int *id);
    int SetChangeEnvent(GCallback handler, gpointer data);

private:
    GtkComboBox *m_combo = nullptr;
    GtkTreeStore *m_store = nullptr;
};

/* A tooltip group (shown after 100 ms). */
class CToolTips {
public:
    ~CToolTips();
    int Create();
    int SetTip(GtkBuilder *builder, const char *id, const char *text);

private:
    GtkTooltips *m_tips = nullptr;
};
