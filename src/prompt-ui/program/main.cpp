/* KoPromptUI: the prompt server with its GTK dialogs. No GTK main loop runs
 * here: every dialog runs its own loop on the thread that shows it. */
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "../display_watch.h"
#include "../gtk_dialogs.h"
#include "display_loss.h"
#include "ko/prompt_server.h"
#include "ko/runtime.h"
#include "ko/slot.h"

namespace {

static_assert(kDisplayLostStatus == UI_SERVER_EXIT_NO_DISPLAY,
              "a server that loses its display ends as one that never had one");

/* No GTK loop reads the display while no dialog is shown, so an X server
 * that goes away between dialogs would go unnoticed until the next one: its
 * connection is watched for the hang-up. A watch that cannot go on leaves
 * that to the next dialog. */
void WatchDisplayThread(int fd)
{
    if (WatchDisplay(fd) == DisplayWatchEnd::Gone)
        EndForLostDisplay();
}

/* A round trip to the X server; one that went away ends the program (see
 * EndOnDisplayLoss). */
bool ScreenAnswers()
{
    gdk_threads_enter();
    gdk_display_sync(gdk_display_get_default());
    gdk_threads_leave();
    return true;
}

/* The pipe on which this server tells the client that started it how far
 * it got, or -1: the client counts its attempts to reach it only while it
 * waits for its display, what comes before and after (loading and setting
 * up, on a busy machine) going at the machine's pace. Taken only where the
 * environment names the descriptor a starter gives, and only as the pipe it
 * is; neither is left to what this program starts. */
int StarterPipe()
{
    const char *named = getenv(UI_SERVER_STARTED_FD_ENV);
    if (!named)
        return -1;
    char expected[16];
    snprintf(expected, sizeof expected, "%d", UI_SERVER_STARTED_FD);
    const bool given = strcmp(named, expected) == 0;
    unsetenv(UI_SERVER_STARTED_FD_ENV);
    struct stat st;
    if (!given || fstat(UI_SERVER_STARTED_FD, &st) != 0 || !S_ISFIFO(st.st_mode))
        return -1;
    fcntl(UI_SERVER_STARTED_FD, F_SETFD, FD_CLOEXEC);
    return UI_SERVER_STARTED_FD;
}

void TellStarter(int pipe, char word)
{
    if (pipe >= 0)
        (void)!write(pipe, &word, 1);
}

} // namespace

int main(int argc, char **argv)
{
    const int starter = StarterPipe();
    TellStarter(starter, UI_SERVER_WORD_RUNS);
    XInitThreads();
#if !GLIB_CHECK_VERSION(2, 32, 0)
    g_thread_init(nullptr);
#endif
    gdk_threads_init();
    // Without a display nothing is served: see PromptServerRun.
    const bool shown = gtk_init_check(&argc, &argv);
    TellStarter(starter, UI_SERVER_WORD_DISPLAY);
    if (starter >= 0)
        close(starter);
    if (!shown) {
        // Said as the key manager says it, for whoever runs it by hand.
        TellNoDisplay("KoPromptUI", gdk_get_display_arg_name());
    } else {
        // No dialog can be shown without it: the next client starts a
        // server on its own display.
        EndOnDisplayLoss("UI server");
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
