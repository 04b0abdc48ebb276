/* KoPromptUI: the prompt server with its GTK dialogs. No GTK main loop runs
 * here: every dialog runs its own loop on the thread that shows it. */
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include "../gtk_dialogs.h"
#include "ko/prompt_server.h"

int main(int argc, char **argv)
{
    XInitThreads();
#if !GLIB_CHECK_VERSION(2, 32, 0)
    g_thread_init(nullptr);
#endif
    gdk_threads_init();
    // Without a display the sessions are still served; dialogs then fail.
    const bool shown = gtk_init_check(&argc, &argv);
    return PromptServerRun(argc, argv, shown ? CreateGtkDialog : nullptr);
}
