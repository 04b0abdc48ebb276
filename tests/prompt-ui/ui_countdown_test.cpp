// The press-the-key window built by its own code in this process, on an X
// server of the test's own: the label of the longest count the window can
// show (ten digits) is as wide as its text, last character and all; the
// window is kept as a screenshot artifact.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "gtk_dialogs.h"
#include "ui_test_support.h"
#include "xvfb_display.h"

namespace {

// What the countdown label shows and has room for, read when its window
// first maps.
struct CountdownFit {
    std::string text;
    int textWidth = 0; // the text's pixels plus the label's padding
    int allocated = 0;
};

GtkWidget *WidgetNamed(GtkWidget *w, const char *name)
{
    if (GTK_IS_BUILDABLE(w) && g_strcmp0(gtk_buildable_get_name(GTK_BUILDABLE(w)), name) == 0)
        return w;
    if (!GTK_IS_CONTAINER(w))
        return nullptr;
    GList *children = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget *found = nullptr;
    for (GList *c = children; c && !found; c = c->next)
        found = WidgetNamed(GTK_WIDGET(c->data), name);
    g_list_free(children);
    return found;
}

// Runs on the dialog's thread, under the GDK lock, for every window mapped.
gboolean OnMapped(GSignalInvocationHint *, guint, const GValue *params, gpointer data)
{
    GtkWidget *w = GTK_WIDGET(g_value_get_object(params));
    GtkWidget *label = GTK_IS_WINDOW(w) ? WidgetNamed(w, "confirm_remaincounts") : nullptr;
    if (!label)
        return TRUE;
    CountdownFit fit;
    fit.text = gtk_label_get_text(GTK_LABEL(label));
    int xpad = 0;
    gtk_misc_get_padding(GTK_MISC(label), &xpad, nullptr);
    pango_layout_get_pixel_size(gtk_label_get_layout(GTK_LABEL(label)), &fit.textWidth, nullptr);
    fit.textWidth += 2 * xpad;
    GtkAllocation a;
    gtk_widget_get_allocation(label, &a);
    fit.allocated = a.width;
    static_cast<std::promise<CountdownFit> *>(data)->set_value(fit);
    return FALSE; // once
}

class ConfirmCountdown : public ::testing::Test {
protected:
    // GTK is set up once for the process; each run of the suite opens its
    // own X server's display and closes it before that server ends, so that
    // no loop later reads a connection to a server that has gone.
    static void SetUpTestSuite()
    {
        xvfb_ = new kotest::XvfbDisplay();
        ASSERT_TRUE(xvfb_->Ready()) << xvfb_->Why();
        static const bool gtkReady = [] {
            g_set_prgname("KoPromptUI"); // the window's class, as the program's
            gdk_threads_init();
            if (!gtk_parse_args(nullptr, nullptr))
                return false;
            g_type_class_ref(GTK_TYPE_WINDOW); // its signals, for the hook below
            return true;
        }();
        ASSERT_TRUE(gtkReady);
        display_ = gdk_display_open(getenv("DISPLAY"));
        ASSERT_NE(display_, nullptr);
        gdk_display_manager_set_default_display(gdk_display_manager_get(), display_);
    }
    static void TearDownTestSuite()
    {
        if (display_)
            gdk_display_close(display_);
        display_ = nullptr;
        delete xvfb_;
        xvfb_ = nullptr;
    }
    static kotest::XvfbDisplay *xvfb_;
    static GdkDisplay *display_;
};
kotest::XvfbDisplay *ConfirmCountdown::xvfb_ = nullptr;
GdkDisplay *ConfirmCountdown::display_ = nullptr;

TEST_F(ConfirmCountdown, TheLongestCountFitsItsLabel)
{
    tagBlkUiParam b = kotest::AsyncRequest(UI_KIND_CONFIRM);
    b.unUiData.blkConfirmTip.enCTT = 7;
    b.unUiData.blkConfirmTip.u4Countdown = 0xFFFFFFFF; // shown as the largest int
    std::unique_ptr<GUIBase> dialog(CreateConfirmDialog(&b, std::make_unique<CConfig>()));
    ASSERT_NE(dialog, nullptr);
    std::promise<CountdownFit> mapped;
    std::future<CountdownFit> fit = mapped.get_future();
    const guint signal = g_signal_lookup("map-event", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(signal, 0, OnMapped, &mapped, nullptr);
    kotest::WindowWatch watch;
    std::thread shown([&] { dialog->run(); });
    // The bound only keeps a broken build from hanging the suite.
    const bool seen = fit.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    if (seen) {
        const CountdownFit f = fit.get();
        SCOPED_TRACE(f.text);
        EXPECT_EQ(std::count_if(f.text.begin(), f.text.end(),
                                [](char c) { return c >= '0' && c <= '9'; }),
                  10);
        EXPECT_LE(f.textWidth, f.allocated);
        const std::string id = std::to_string(watch.WaitShown([] { return false; }));
        EXPECT_TRUE(watch.WaitDrawn(id));
        kotest::Capture(id, std::string(KO_TEST_ARTIFACTS) + "/confirm_longest_count.ppm");
    }
    EXPECT_TRUE(seen) << "the window was not shown";
    dialog->Stop();
    shown.join();
    if (!seen)
        g_signal_remove_emission_hook(signal, hook);
}

} // namespace
