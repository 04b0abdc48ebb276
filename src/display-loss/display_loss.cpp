#include "display_loss.h"

#include <X11/Xlib.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "ko/runtime.h"

namespace {

/* Written once at start, read when the display goes. */
const char *g_who = "program";

int OnXServerGone(Display *) { EndForLostDisplay(); }

/* Set by the thread that ends the program. Several find the display gone at
 * the same moment (the prompt server's watch on the connection and a dialog
 * reading it), and each would log it. */
std::atomic<bool> g_ending{false};
thread_local bool t_ending = false;

/* Returns in the one thread that goes on to log and end the program. Any
 * other waits for that end: it may neither log again nor end the program
 * before the record is written. The ending thread itself, should it come
 * back here, ends at once rather than wait for itself. */
void OneThreadEnds()
{
    if (t_ending)
        _exit(kDisplayLostStatus);
    if (g_ending.exchange(true)) {
        for (;;)
            pause();
    }
    t_ending = true;
}

} // namespace

void TellNoDisplay(const char *program, const char *named)
{
    const char *name = XDisplayName(named);
    if (name && *name)
        fprintf(stderr, "%s: cannot open display %s\n", program, name);
    else
        fprintf(stderr, "%s: no DISPLAY set\n", program);
}

void EndOnDisplayLoss(const char *who)
{
    if (who)
        g_who = who;
    XSetIOErrorHandler(OnXServerGone);
}

void EndForLostDisplay()
{
    OneThreadEnds();
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "%s lost its display, quit", g_who);
    // Without the exit handlers: see the header.
    KoCommonLibBeforeQuickExit();
    _exit(kDisplayLostStatus);
}

void EndForUnopenedDisplay()
{
    OneThreadEnds();
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "%s could not open its display, quit", g_who);
    KoCommonLibBeforeQuickExit();
    _exit(kDisplayLostStatus);
}
