#include "display_loss.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include "ko/runtime.h"

namespace {

/* Written once at start, read when the display goes. */
const char *g_who = "program";

int OnXServerGone(Display *) { EndForLostDisplay(); }

} // namespace

void EndOnDisplayLoss(const char *who)
{
    if (who)
        g_who = who;
    XSetIOErrorHandler(OnXServerGone);
}

void EndForLostDisplay()
{
    KoLogEx(KO_LOG_ERROR, __FILE__, __LINE__, "%s lost its display, quit", g_who);
    // Without the exit handlers: see the header.
    KoCommonLibBeforeQuickExit();
    _exit(kDisplayLostStatus);
}
