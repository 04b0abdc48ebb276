/* KoPromptUI: the prompt server with its GTK dialogs. No GTK main loop runs
 * here: every dialog runs its own loop on the thread that shows it. */
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <thread>

#include "../display_watch.h"
#include "../gtk_dialogs.h"
#include "ko/prompt_server.h"
#include "ko/runtime.h"
#include "ko/slot.h"

namespace {

/* The X server went away: no dialog can be shown any more, so the program
 * ends at once (without the exit handlers, which would run while the other
 * threads still use what they destroy) and the next client starts a server
 * on its own display. */
int OnXServerGone(Display *)
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "UI server lost its display, quit");
    _exit(static_cast<int>(KO_R_SLOT_UI_FAILED & 0xFF));
}

/* No GTK loop reads the display while no dialog is shown, so an X server
 * that goes away between dialogs would go unnoticed until the next one: its
 * connection is watched for the hang-up. A watch that cannot go on leaves
 * that to the next dialog. */
void WatchDisplayThread(int fd)
{
    if (WatchDisplay(fd) == DisplayWatchEnd::Gone)
        OnXServerGone(nullptr);
}

/* A round trip to the X server; one that went away ends the program above. */
bool ScreenAnswers()
{
    gdk_threads_enter();
    gdk_display_sync(gdk_display_get_default());
    gdk_threads_leave();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    XInitThreads();
#if !GLIB_CHECK_VERSION(2, 32, 0)
    g_thread_init(nullptr);
#endif
    gdk_threads_init();
    // Without a display nothing is served: see PromptServerRun.
    const bool shown = gtk_init_check(&argc, &argv);
    if (shown) {
        XSetIOErrorHandler(OnXServerGone);
        const int fd = ConnectionNumber(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()));
        try {
            std::thread(WatchDisplayThread, fd).detach();
        } catch (...) {
            // Without the watch the next dialog still finds the display gone.
            KoLogEx(KO_LOG_WARN, __FILE__, __LINE__, "UI server does not watch its display");
        }
    }
    return PromptServerRun(argc, argv, shown ? CreateGtkDialog : nullptr, ScreenAnswers);
}
