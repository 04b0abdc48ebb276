// The window framework on an X server of the test's own: the five layouts
// build with the widgets the windows address, a built window is not built
// again, a close that the window refuses only hides it, tree rows need their
// icon, text fetches honour the buffer size, and a hide asked for from
// another thread happens on the GTK thread.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtk_ui_basic.h"
#include "xvfb_display.h"

namespace {

// Runs the GTK loop until done() holds; the bound only keeps a broken build
// from hanging the suite.
bool PumpUntil(const std::function<bool()> &done, int boundMs = 20000)
{
    // The deadline is looked at between turns of the loop, and done() goes first, so a condition
    // that already holds returns true without running the loop at all.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // TRUE lets the turn sleep until a source is ready instead of spinning; done() is asked
        // again after each turn.
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// One X server serves the whole suite, because GTK is initialised once per process and stays tied
// to the display it opened. The tests therefore share that display, and most destroy the window
// they built before they return.
class Framework : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The order matters: gtk_init_check opens the display, so the server has to be up first. A
        // failed ASSERT leaves this function at once, and the steps after it are skipped.
        xvfb_ = new kotest::XvfbDisplay();
        ASSERT_TRUE(xvfb_->Ready()) << xvfb_->Why();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        // Resources of the build tree, as the program finds them beside it.
        snprintf(g_szExePath, sizeof g_szExePath, "%s/", KO_TEST_BIN);
    }
    static void TearDownTestSuite()
    {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    static kotest::XvfbDisplay *xvfb_;
};
kotest::XvfbDisplay *Framework::xvfb_ = nullptr;

// A window that counts its ticks and decides whether a close only hides it.
class Probe : public CWindow {
public:
    Probe(int index) : CWindow(index, nullptr) {}
    // Stands in for a window's answer to a close request. Nonzero tells GTK the request was
    // handled, so the window survives, hidden here; 0 lets GTK go on and destroy it.
    int DoDelete() override
    {
        ++deletes;
        if (hideOnClose)
            gtk_widget_hide(m_window);
        return hideOnClose;
    }
    // Counts first, then hands over to the base class, whose part is needed: the accepted-close
    // test relies on it to end gtk_main and to clear the window and builder pointers.
    void DoDestroy() override
    {
        ++destroys;
        CWindow::DoDestroy();
    }
    // The return value decides whether the timer goes on. With stopAfter = 3 the first two calls
    // return 1, the third returns 0, and ticks stays at 3.
    int DoTimer() override
    {
        ++ticks;
        return ticks < stopAfter ? 1 : 0;
    }
    // By default a close only hides the window, and the timer has 1000 ticks to go, more than a
    // test that ignores it cares about.
    int deletes = 0, destroys = 0, hideOnClose = 1, stopAfter = 1000;
    std::atomic<int> ticks{0};
};

TEST_F(Framework, EveryLayoutBuildsWithTheWidgetsTheWindowsAddress)
{
    // The position in the outer list is the layout index passed to Create. The last entry is
    // empty: for layout 4 only the window itself is checked.
    const std::vector<std::vector<const char *>> ids = {
        {"IMAGE_LOGO", "FRAM_MAIN", "FRAM_LABEL", "SCROLLED_WINDOW", "TREEVIEW_DEV_INFO",
         "BUTTON_BOX", "BUTTON_VERIFY_USER_PASSWORD", "BUTTON_CHANGE_USER_PASSWORD",
         "BUTTON_VIEW_USBKEY_INFO", "BUTTON_VIEW_CERTIFICATE", "BUTTON_CHANGE_LABEL",
         "BUTTON_INITIALIZE_USBKEY", "BUTTON_DELETE_CERTIFICATE", "BUTTON_UNLOCK_USER_PIN",
         "BUTTON_CHANGE_SO_PIN", "BUTTON_FINGERPRINT_MANAGER"},
        {"SYS_VERSION_LABEL", "MANAGER_TOOL_VERSION_LABEL", "USBKEY_STATUS_LABEL",
         "USBKEY_MODEL_NUM_LABEL", "USBKEY_SERIAL_NUM_LABEL", "PIN_REMAINDER_LABEL",
         "SYS_VERSION_TEXT", "MANAGER_TOOL_VERSION_TEXT", "USBKEY_STATUS_TEXT",
         "USBKEY_MODEL_NUM_TEXT", "USBKEY_SERIAL_NUM_TEXT", "PIN_REMAINDER_TEXT"},
        {"FP_MANAGER_FRAM_INFO_LABEL",
         "BUTTON_FP1",
         "BUTTON_FP2",
         "BUTTON_FP3",
         "BUTTON_FP4",
         "BUTTON_FP5",
         "BUTTON_FP6",
         "BUTTON_FP7",
         "BUTTON_FP8",
         "BUTTON_FP9",
         "BUTTON_FP10",
         "LEFT_HAND_IMAGE",
         "RIGHT_HAND_IMAGE",
         "FP_MANAGER_FRAM_OPERATION_LABEL",
         "USER_TYPE_COMBOBX",
         "MAX_RETRY_LABEL",
         "REMAINDE_TIMES_LABEL",
         "MAX_RETRY_TEXT",
         "REMAINDE_TIMES_TEXT",
         "BUTTON_DEL_ALL_FINGER_PRINT",
         "BUTTON_VERIFY_FINGER_PRINT",
         "BUTTON_UNLOCK_FINGER_PRINT"},
        {"NOTE_BOOK", "TABLE_LABEL_COMMON", "CERT_LOGO", "SUBJECT_LABEL", "SUBJECT_LABEL_TEXT",
         "ISSURE_LABEL", "ISSURE_LABEL_TEXT", "VALIDITY_LABEL", "VALIDITY_LABEL_TEXT",
         "TABLE_LABEL_DETAIL", "TREE_VIEW_CERT_INFO", "SCROLLED_WINDOW_TABLE",
         "FRAM_TREE_VIEW_LABEL", "TEXT_VIEW_TEXT", "SCROLLED_WINDOW_TEXT", "FRAM_TEXT_VIEW_LABEL"},
        {},
    };
    // Fatal on purpose: the loop below indexes ids with the same counter, and ids has exactly five
    // entries.
    ASSERT_EQ(g_GtkGladeSetNum, 5);
    for (int i = 0; i < g_GtkGladeSetNum; ++i) {
        Probe w(i);
        // A layout that does not build ends the test here, since the lookups below need its
        // builder.
        ASSERT_EQ(w.Create(i, nullptr), 1) << i;
        EXPECT_TRUE(GTK_IS_WINDOW(w.GetWindow())) << i;
        for (const char *id : ids[i])
            EXPECT_NE(gtk_builder_get_object(w.GetBuilder(), id), nullptr) << i << " " << id;
        gtk_widget_destroy(w.GetWindow());
    }
    // The main window's ten buttons stand in the box in their order.
    Probe main(0);
    ASSERT_EQ(main.Create(0, nullptr), 1);
    // The list returned is the caller's to free, but the widgets in it still belong to the box, so
    // g_list_free alone is right and the children are not unreferenced.
    GList *kids = gtk_container_get_children(
        GTK_CONTAINER(gtk_builder_get_object(main.GetBuilder(), "BUTTON_BOX")));
    std::vector<std::string> order;
    // For a widget made by GtkBuilder the buildable name is its id in the layout, which lets the
    // order be compared as plain ids.
    for (GList *k = kids; k; k = k->next)
        order.push_back(gtk_buildable_get_name(GTK_BUILDABLE(k->data)));
    g_list_free(kids);
    EXPECT_EQ(order,
              (std::vector<std::string>{
                  "BUTTON_VERIFY_USER_PASSWORD", "BUTTON_CHANGE_USER_PASSWORD",
                  "BUTTON_VIEW_USBKEY_INFO", "BUTTON_VIEW_CERTIFICATE", "BUTTON_CHANGE_LABEL",
                  "BUTTON_INITIALIZE_USBKEY", "BUTTON_DELETE_CERTIFICATE", "BUTTON_UNLOCK_USER_PIN",
                  "BUTTON_CHANGE_SO_PIN", "BUTTON_FINGERPRINT_MANAGER"}));
    gtk_widget_destroy(main.GetWindow());
}

TEST_F(Framework, CreateRefusesBadIndexesAndBuildsOnce)
{
    // The two values next to the valid range 0 to 4, one on each side. A refused Create must leave
    // no builder behind, and DoModal on such a window must fail as well.
    for (int bad : {-1, 5}) {
        Probe w(bad);
        EXPECT_EQ(w.Create(bad, nullptr), 0) << bad;
        EXPECT_EQ(w.GetBuilder(), nullptr) << bad;
        EXPECT_EQ(w.IsBuilt(), 0u) << bad;
        EXPECT_EQ(w.DoModal(0), 0) << bad;
    }
    Probe w(1);
    ASSERT_EQ(w.Create(1, nullptr), 1);
    GtkBuilder *builder = w.GetBuilder();
    GtkWidget *window = w.GetWindow();
    // The second call reports success too, so only the unchanged builder and window pointers show
    // that nothing was built again.
    EXPECT_EQ(w.Create(1, nullptr), 1);
    EXPECT_EQ(w.GetBuilder(), builder);
    EXPECT_EQ(w.GetWindow(), window);
    gtk_widget_destroy(window);
}

TEST_F(Framework, ARefusedCloseHidesAndTheWindowShowsAgain)
{
    Probe w(1);
    // DoModal returns while the window is still open; the argument 1 makes it modal, as checked
    // below. Mapping takes some turns of the loop, hence the wait.
    ASSERT_EQ(w.DoModal(1), 1);
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(w.GetWindow()); }));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(w.GetWindow())));

    // A delete event made by hand stands for the user's close button, so no window manager is
    // needed.
    GdkEvent *close = gdk_event_new(GDK_DELETE);
    // gdk_event_free drops a reference on the event's window, so the event must be given one of
    // its own; without it the widget would lose its GdkWindow reference.
    close->any.window = GDK_WINDOW(g_object_ref(w.GetWindow()->window));
    // Dispatched directly, not queued, so the counters can be checked right after it.
    gtk_main_do_event(close);
    gdk_event_free(close);
    EXPECT_EQ(w.deletes, 1);
    EXPECT_EQ(w.destroys, 0);
    EXPECT_FALSE(gtk_widget_get_visible(w.GetWindow()));

    // The same window comes back: it was hidden and not destroyed, so the pointers behind
    // GetWindow are still good.
    ASSERT_EQ(w.DoModal(0), 1);
    EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(w.GetWindow()); }));
    gtk_widget_destroy(w.GetWindow());
}

TEST_F(Framework, AnAcceptedCloseDestroysAndEndsTheLoop)
{
    Probe w(1);
    w.hideOnClose = 0;
    ASSERT_EQ(w.Show(), 1);
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(w.GetWindow()); }));
    // The close is put off to an idle callback so that it arrives while gtk_main is running; the
    // quit it causes needs a running loop to end. The callback returns FALSE to run once, because
    // the widget it was given is gone afterwards.
    g_idle_add(
        [](gpointer p) -> gboolean {
            GtkWidget *win = static_cast<GtkWidget *>(p);
            GdkEvent *close = gdk_event_new(GDK_DELETE);
            close->any.window = GDK_WINDOW(g_object_ref(win->window));
            gtk_main_do_event(close);
            gdk_event_free(close);
            return FALSE;
        },
        w.GetWindow());
    gtk_main(); // ends only through the window's DoDestroy
    EXPECT_EQ(w.destroys, 1);
    // Both pointers are cleared when the window is destroyed, so this test has no widget left to
    // destroy at its end.
    EXPECT_EQ(w.GetWindow(), nullptr);
    EXPECT_EQ(w.GetBuilder(), nullptr);
}

TEST_F(Framework, TheTimerRunsWhileDoTimerSaysSo)
{
    Probe w(4);
    w.stopAfter = 3;
    ASSERT_EQ(w.Create(4, nullptr), 1);
    // Create alone starts the timer; the window is never shown here.
    ASSERT_TRUE(PumpUntil([&] { return w.ticks >= 3; }));
    // Stopped: a few more loop turns add no tick.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
    // FALSE keeps each turn from blocking: with the timer stopped there may be no source left to
    // wake a sleeping loop.
    while (std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(w.ticks, 3);
}

TEST_F(Framework, TreeRowsNeedTheirIconAndTextsHonourTheBufferSize)
{
    Probe w(0);
    ASSERT_EQ(w.Create(0, nullptr), 1);
    CTreeView tree;
    ASSERT_EQ(tree.Create(w.GetBuilder(), "TREEVIEW_DEV_INFO", nullptr), 1);
    GtkTreeIter key, cert, row;
    // The failed insertion must leave the tree as it was; GetFirstIter finding no row proves that.
    EXPECT_EQ(tree.InsertItem(nullptr, &key, "res/NO_SUCH.ico", "key", 1, 1), 0);
    EXPECT_EQ(tree.GetFirstIter(&row), 0) << "a row without its icon was added";
    // The last two arguments are read back below from columns 2 and 3: 7 as the id and 1 as the
    // kind.
    ASSERT_EQ(tree.InsertItem(nullptr, &key, "res/DEV.ico", "KEY-0001", 7, 1), 1);
    ASSERT_EQ(tree.InsertItem(&key, &cert, "res/CERT.ico", "alice", 3, 2), 1);

    ASSERT_EQ(tree.GetFirstIter(&row), 1);
    int id = 0, kind = 0;
    EXPECT_EQ(tree.GetIntegerData(&row, 2, &id), 1);
    EXPECT_EQ(tree.GetIntegerData(&row, 3, &kind), 1);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(kind, 1);
    char text[9];
    EXPECT_EQ(tree.GetTextData(&row, 1, text, sizeof text), 1); // 8 characters and the NUL
    EXPECT_STREQ(text, "KEY-0001");
    // With 8 bytes the 8 characters fit but the NUL does not, and the call fails instead of
    // cutting the text short.
    EXPECT_EQ(tree.GetTextData(&row, 1, text, sizeof text - 1), 0);

    GtkTreeIter child, parent;
    // Goes down to the child and back up; the parent's id 7 shows that the way back ends at the
    // key row.
    ASSERT_EQ(tree.GetChildernIter(&row, &child), 1);
    ASSERT_EQ(tree.GetParentIter(&parent, &child), 1);
    EXPECT_EQ(tree.GetIntegerData(&parent, 2, &id), 1);
    EXPECT_EQ(id, 7);
    // Nothing here expanded the row, so adding the child under it must have done so. The collapse
    // further down starts from this state.
    EXPECT_TRUE(gtk_tree_view_row_expanded(tree.View(), gtk_tree_path_new_first()));

    EXPECT_EQ(tree.SetSelectedItem(&child), 1);
    EXPECT_EQ(tree.GetSelectedItemText(text, sizeof text), 1);
    EXPECT_STREQ(text, "alice");
    EXPECT_EQ(CTreeView::SelectedRowIsLeaf(tree.View()), 1);
    EXPECT_EQ(tree.SetSelectedItem(&row), 1);
    EXPECT_EQ(CTreeView::SelectedRowIsLeaf(tree.View()), 0);
    CTreeView::ExpandOrCollapseSelectedRow(tree.View());
    EXPECT_FALSE(gtk_tree_view_row_expanded(tree.View(), gtk_tree_path_new_first()));
    // The certificate is a child and not a sibling, so the key row has no next row.
    EXPECT_EQ(tree.GetNextIter(&row), 0);

    EXPECT_EQ(tree.DeleteAllItems(), 1);
    EXPECT_EQ(tree.GetFirstIter(&row), 0);
    gtk_widget_destroy(w.GetWindow());
}

TEST_F(Framework, ResourcePathsTooLongFail)
{
    Probe w(2);
    ASSERT_EQ(w.Create(2, nullptr), 1);
    EXPECT_EQ(w.SetImageFromFile("LEFT_HAND_IMAGE", "res/LeftHand.png"), 1);
    // This many characters already leave no byte for the NUL in a path of KO_EXE_PATH_SIZE, before
    // any directory is put in front.
    const std::string longName(KO_EXE_PATH_SIZE, 'a');
    EXPECT_EQ(w.SetImageFromFile("LEFT_HAND_IMAGE", longName.c_str()), 0);
    EXPECT_EQ(w.SetButtonImage("BUTTON_FP1", longName.c_str()), 0);
    EXPECT_EQ(w.SetWindoIcon(longName.c_str()), 0);
    // A refused name does no lasting harm: the same button still takes a valid image.
    EXPECT_EQ(w.SetButtonImage("BUTTON_FP1", "res/FP_NONE.bmp"), 1);
    EXPECT_EQ(w.SetLabelText("NO_SUCH_WIDGET", "x"), 0);
    gtk_widget_destroy(w.GetWindow());
}

TEST_F(Framework, ComboBoxItemsAndTheirIds)
{
    Probe w(2);
    ASSERT_EQ(w.Create(2, nullptr), 1);
    CComboBox combo;
    ASSERT_EQ(combo.Create(w.GetBuilder(), "USER_TYPE_COMBOBX"), 1);
    int id = -1;
    EXPECT_EQ(combo.GetSelectedItemId(&id), 0); // nothing chosen yet
    ASSERT_EQ(combo.InsertItem("admin", 0), 1);
    ASSERT_EQ(combo.InsertItem("user", 1), 1);
    // No item was chosen explicitly, yet an id comes back: the first item inserted is the selected
    // one.
    EXPECT_EQ(combo.GetSelectedItemId(&id), 1);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(combo.SetSelectItem(1), 1);
    EXPECT_EQ(combo.GetSelectedItemId(&id), 1);
    EXPECT_EQ(id, 1);
    gtk_widget_destroy(w.GetWindow());
}

TEST_F(Framework, AHideFromAnotherThreadHappensOnTheGtkThread)
{
    Probe w(1);
    ASSERT_EQ(w.Show(), 1);
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(w.GetWindow()); }));
    // The thread only asks for the hide. This thread runs no GTK loop until PumpUntil, so after
    // the join the window must still be visible, and the hide takes effect once the loop turns.
    std::thread other([&] { w.SetWindowShow(0, 1); });
    other.join();
    EXPECT_TRUE(gtk_widget_get_visible(w.GetWindow())) << "a widget changed off the GTK thread";
    EXPECT_TRUE(PumpUntil([&] { return !gtk_widget_get_visible(w.GetWindow()); }));
    gtk_widget_destroy(w.GetWindow());
}

TEST_F(Framework, WideNamesConvert)
{
    char out[64] = {};
    // The expected bytes are UTF-8, so a UTF-8 locale is set first. It is process-wide and stays
    // set after this test.
    setlocale(LC_ALL, "C.UTF-8");
    // Eight wide characters, six ASCII and two Chinese ones of three bytes each, become 12 bytes
    // and a NUL.
    EXPECT_EQ(CWindow::WcharToChar(L"KoKey \u5bc6\u94a5", 8, out), 1);
    EXPECT_STREQ(out, "KoKey \xe5\xaf\x86\xe9\x92\xa5");
    EXPECT_EQ(CWindow::WcharToChar(nullptr, 8, out), 0);
    EXPECT_EQ(CWindow::WcharToChar(L"x", 1, nullptr), 0);
}

} // namespace
